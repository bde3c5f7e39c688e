#include "imaging/grid.h"
