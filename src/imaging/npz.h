// Writer (and reader, for checks) of ".npz" array archives: a ZIP of
// deflate-compressed NPY members named key + ".npy".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "imaging/grid.h"

namespace lsc::pc_image {

/// One member of an archive: little-endian float64 data of the given C-order
/// shape, or (for scalars such as "rotation") a single int64 with shape ().
struct NpyArray {
    std::string key;
    std::vector<std::size_t> shape;
    std::variant<std::vector<double>, std::vector<std::int64_t>> values;
};

/// Writes the members in order into path (replacing it). Throws LscError on failure.
void write_npz(const std::string& path, const std::vector<NpyArray>& members);

/// Reads an archive written by write_npz (f8 and i8 members, C order).
std::vector<NpyArray> read_npz(const std::string& path);

/// A member that refers to data owned elsewhere (no copy is made): exactly one
/// of f8 / i8 is set and points to product(shape) values, which must stay alive
/// until write_npz_views returns.
struct NpyView {
    std::string key;
    std::vector<std::size_t> shape;
    const double* f8 = nullptr;
    const std::int64_t* i8 = nullptr;
    /// Values in one raster row, where rows repeating the row above compress
    /// to almost nothing (0: not a raster).
    std::size_t row = 0;
    /// Values made on demand, in place of f8: generate(first, count, out)
    /// writes values first .. first + count - 1 (in C order) into out. For
    /// arrays cheaper to compute than to hold.
    std::function<void(std::size_t, std::size_t, double*)> generate = nullptr;
};

/// As write_npz, for members that refer to existing buffers (large rasters).
void write_npz_views(const std::string& path, const std::vector<NpyView>& members);

/// Views of the shared raster types: H x W, H x W x 3 and 2 x H x W.
NpyView npy_view(const std::string& key, const Grid& grid);
NpyView npy_view(const std::string& key, const Grid3& grid);
NpyView npy_view(const std::string& key, const CoordMap& map);

/// The coordinate map of a sample grid (2 x H x W: each cell's x, then each
/// cell's y), made while it is written instead of held.
NpyView coordinate_map_view(const std::string& key, const SampleGrid& grid);

}  // namespace lsc::pc_image
