#include "geometry/pc_mesh.h"
