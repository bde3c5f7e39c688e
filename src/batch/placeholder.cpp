#include "batch/run_request.h"
