#include "las/laz.h"

#include "las/las_error.h"

namespace lsc::las {

void decode_laz_records(const LazSource&, std::uint8_t*) {
    throw FormatError("LAZ decoding is not available in this build");
}

void decode_laz_xyz(const LazSource&, std::int32_t*) {
    throw FormatError("LAZ decoding is not available in this build");
}

}  // namespace lsc::las
