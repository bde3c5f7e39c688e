// The point file library seen from geometry: the real coordinates of every
// record of a LAS/LAZ file, read whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lsc::pc_point::detail {

/// x y z of every point record in record order (3 values per point). Throws
/// las::FormatError for a file that is not readable LAS/LAZ and
/// std::runtime_error when the file cannot be opened.
std::vector<double> las_coordinates(const std::string& path);

}  // namespace lsc::pc_point::detail
