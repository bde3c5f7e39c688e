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

/// The C whitespace characters.
inline bool is_c_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
}

/// The characters the library's reader separates ASCII values by.
inline bool is_ply_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

/// The words of an ASCII body from byte `pos` on, separated by the bytes for
/// which `Space` holds.
template <bool (*Space)(char)>
class Words {
public:
    Words(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}
    bool next(std::string_view& word) {
        while (pos_ < text_.size() && Space(text_[pos_])) ++pos_;
        if (pos_ >= text_.size()) return false;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !Space(text_[pos_])) ++pos_;
        word = text_.substr(start, pos_ - start);
        return true;
    }
    /// The byte after the last word taken.
    std::size_t position() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_;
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
