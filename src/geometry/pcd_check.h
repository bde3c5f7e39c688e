// Guards around Open3D's PCD reader.
//
// The reader trusts its input: it sizes the cloud from the POINTS line before
// reading a byte of data, leaves points it could not fill with whatever memory
// held, decodes some field types as zero, and reads a compressed block of any
// declared size. The check here walks a PCD file the way that reader will see
// it and refuses anything it would crash on or misread, so that a broken file
// costs one scan with a clear message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lsc::pc_point {

/// What a checked PCD file holds, as the reader will take it.
struct PcdLayout {
    enum class Data { Ascii, Binary, BinaryCompressed };
    Data data = Data::Ascii;
    std::int64_t points = 0;     ///< declared point count
    std::int64_t point_size = 0; ///< bytes per point (binary)
    std::size_t data_offset = 0; ///< first byte after the DATA line
    bool has_normals = false;
    bool has_colors = false;
};

/// Checks PCD bytes (the whole file). Returns the layout or throws LscError
/// with an empty stage and file and the reason as its message.
PcdLayout check_pcd_bytes(const std::uint8_t* data, std::size_t size);

/// Reads `path` whole and checks it (see check_pcd_bytes). Throws LscError
/// naming `stage` and the file.
PcdLayout check_pcd_file(const std::string& path, const std::string& stage);

}  // namespace lsc::pc_point
