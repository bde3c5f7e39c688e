#include "las/las_error.h"

namespace lsc::las {

// Out of line, so the type's vtable lives in this library.
FormatError::~FormatError() = default;

}  // namespace lsc::las
