// The PLY structure shared by the file checks and the PLY mesh reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lsc::pc_mesh::ply {

enum class PlyFormat { Ascii, BinaryLittle, BinaryBig };

struct PlyType {
    int size = 0;
    bool is_signed = false;
    bool is_float = false;
};

struct PlyProperty {
    std::string name;
    bool is_list = false;
    PlyType count_type;  // lists only
    PlyType value_type;
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
    bool has_list() const {
        return std::any_of(properties.begin(), properties.end(),
                           [](const PlyProperty& p) { return p.is_list; });
    }
};

struct PlyHeader {
    PlyFormat format = PlyFormat::Ascii;
    std::vector<PlyElement> elements;
    std::size_t body_offset = 0;
    /// The header is in the plainest form: the format line right after "ply", of
    /// version 1.0. Headers that pass the checks without being plain are left to
    /// the library's reader, which refuses some of them.
    bool plain = true;
};

/// Parses and checks the header of the PLY file held in `file`; throws
/// LscError(kReadingMeshStage, path, reason) as check_mesh_file does.
PlyHeader parse_header(const std::string& path, std::string_view file);

/// Checks the element sizes the header declares against the bytes after it.
void check_declared_sizes(const std::string& path, const PlyHeader& header,
                          std::uint64_t body_bytes);

/// The whole PLY check of check_mesh_file on a file held in memory.
void check_data(const std::string& path, std::string_view file);

}  // namespace lsc::pc_mesh::ply
