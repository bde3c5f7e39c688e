// Writer (and reader, for checks) of ".npz" array archives: a ZIP of
// deflate-compressed NPY members named key + ".npy".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

}  // namespace lsc::pc_image
