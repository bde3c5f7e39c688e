/*
 * Vets PLY, STL and OBJ files before a separate mesh reader parses them, then vets and tidies the
 * mesh that reader returns. A path first passes the file-system checks, which also supply its
 * size; its extension then picks a checker, which maps the bytes and scans them. PLY gets the
 * deepest scan: header, then declared sizes against real ones, then the values, with each step
 * relying on the one before. Problems are reported by throwing through one helper, so a normal
 * return means acceptance. After reading, validate_mesh has to pass before the two non-finite
 * clean-up functions run, because they use triangle indices as subscripts without testing them.
 */
#include "geometry/mesh_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "base/count_text.h"
#include "base/error.h"
#include "base/regular_file.h"
#include "geometry/ply_format.h"

namespace lsc::pc_mesh {

namespace {

namespace fs = std::filesystem;

// Every refusal in these checks goes through here, so callers receive one exception type carrying
// the stage, the path and a reason. Because it never returns, the code after a call may rely on
// the tested condition without an else branch.
[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw LscError(kReadingMeshStage, path, reason);
}

// Takes its argument by value and folds it in place. The lambda receives unsigned char because
// std::tolower is undefined for negative values, which a plain char can hold for bytes above 0x7f.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/// The whole file, mapped read-only. The reader reads it again afterwards, from
/// the page cache.
class MappedFile {
public:
    // Needs a size above zero, since mmap refuses a zero length; check_mesh_entry turns empty
    // files away before a size gets this far. If the constructor throws, the destructor does not
    // run, so munmap is never called on a failed mapping.
    MappedFile(const std::string& path, std::size_t size) : size_(size) {
        const base::RegularFile file(path);  // never waits on a pipe or device
        if (!file.ok()) fail(path, file.error());
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
        // Saved straight after mmap, since building the message below could overwrite errno.
        const int err = errno;
        if (p == MAP_FAILED) fail(path, std::string("cannot be read: ") + std::strerror(err));
        data_ = static_cast<const unsigned char*>(p);
    }
    // The mapping does not depend on the descriptor once mmap has returned, so unmapping is all
    // that is left to do here. Copying is deleted because two owners would unmap the same range
    // twice.
    ~MappedFile() { ::munmap(const_cast<unsigned char*>(data_), size_); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // The view borrows the mapping and dangles once this object is destroyed, so the object has to
    // outlive every scan made through it.
    std::string_view view() const {
        return {reinterpret_cast<const char*>(data_), size_};
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// PLY

using ply::PlyElement;
using ply::PlyFormat;
using ply::PlyHeader;
using ply::PlyProperty;
using ply::PlyType;

// Looks the name up by exact, case-sensitive match; both the old names and the sized ones map to
// the same description. On an unknown name it returns false and leaves type untouched.
bool ply_type(const std::string& name, PlyType& type) {
    struct Entry {
        const char* name;
        PlyType type;
    };
    // The three values are the size in bytes, whether the type is signed, and whether it is
    // floating point. load_integer and the row size sums depend on these sizes being the widths
    // used in a binary body.
    static const Entry table[] = {
        {"char", {1, true, false}},    {"int8", {1, true, false}},
        {"uchar", {1, false, false}},  {"uint8", {1, false, false}},
        {"short", {2, true, false}},   {"int16", {2, true, false}},
        {"ushort", {2, false, false}}, {"uint16", {2, false, false}},
        {"int", {4, true, false}},     {"int32", {4, true, false}},
        {"uint", {4, false, false}},   {"uint32", {4, false, false}},
        {"float", {4, true, true}},    {"float32", {4, true, true}},
        {"double", {8, true, true}},   {"float64", {8, true, true}},
    };
    for (const Entry& e : table) {
        if (name == e.name) {
            type = e.type;
            return true;
        }
    }
    return false;
}

// Runs of whitespace count as one separator and leading or trailing blanks yield no empty words,
// so a blank line gives an empty vector. Callers must test for that before they look at the first
// word.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Trailing blanks leave start at the end of the line with nothing after it; the test keeps
        // that from becoming an empty word.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Makes file content fit for an error message: unprintable bytes become '?', and text beyond 40
// characters is cut. A word of 45 characters shows its first 40 followed by "...", all inside
// quotes.
std::string shown(std::string_view text) {
    constexpr std::size_t kMax = 40;
    std::string out;
    for (char c : text.substr(0, kMax)) {
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    if (text.size() > kMax) out += "...";
    return "'" + out + "'";
}

// Largest element count the reader can hold (it counts in a signed 32-bit int).
constexpr std::uint64_t kMaxPlyCount = std::numeric_limits<std::int32_t>::max();
// Longest comment text and header word the reader can hold, plus one.
constexpr std::size_t kMaxPlyComment = 1024;
constexpr std::size_t kMaxPlyWord = 256;
// Headers are short; this bounds the scan for "end_header" in a file that lacks it.
constexpr std::size_t kMaxPlyHeader = 1 << 20;

/// A byte the reader does not read as the header's text: control characters other
/// than tab, CR and LF. The reader ends a word at a NUL, for instance, where a
/// line-by-line reading would not.
bool is_control_byte(char c) {
    // The unsigned copy matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, pass the test for being below 0x20, and be refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7f;
}

// The reader takes the header word by word, not line by line. The rules below
// keep the two readings the same for every header this check accepts: each line
// holds exactly its keyword's words, "comment" and "obj_info" take the rest of
// their line (and the whole next line when the keyword ends the line, as the
// reader then reads that one as the comment), and the body begins exactly where
// the reader begins it.
PlyHeader parse_ply_header(const std::string& path, std::string_view file) {
    PlyHeader header;
    // This search runs first so that a file of another kind gets a clear message instead of a
    // complaint about some line in it. It finds the text anywhere, even inside a comment, so the
    // loop below still has to meet a real end_header line.
    if (file.substr(0, kMaxPlyHeader).find("end_header") == std::string_view::npos) {
        if (file.substr(0, 3) != "ply") fail(path, "not a PLY file (it does not begin with 'ply')");
        fail(path, "the PLY header has no end_header line (truncated or not a PLY file)");
    }
    bool have_format = false;
    bool ended = false;
    bool crlf = false;          // the first line ends in CR LF
    bool comment_text = false;  // this line is the text of a bare comment keyword
    std::size_t pos = 0;
    std::size_t line_no = 0;
    const std::size_t limit = std::min(file.size(), kMaxPlyHeader);
    while (pos < limit) {
        std::size_t eol = file.find('\n', pos);
        // A last line without LF, or one running past the header bound, is cut at the limit. The
        // loop then ends after it, since pos reaches the limit as well.
        if (eol == std::string_view::npos || eol >= limit) {
            eol = limit;
        }
        const std::string_view raw = file.substr(pos, eol - pos);
        std::string_view line = raw;
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.remove_suffix(1);
        // Kept apart from the line text because two rules need it: a bare comment keyword swallows
        // the next line only if there is one, and end_header must be properly ended.
        const bool has_lf = eol < file.size() && file[eol] == '\n';
        // Already points past the line ending before the line is examined, so when end_header
        // stops the loop, pos is the offset of the first body byte.
        pos = eol < file.size() ? eol + 1 : eol;
        ++line_no;

        if (line_no == 1) {
            if (line != "ply") fail(path, "not a PLY file (it does not begin with 'ply')");
            crlf = cr;
            continue;
        }
        // Runs before comments are set aside, so comment text has to obey it too.
        if (std::any_of(line.begin(), line.end(), is_control_byte)) {
            fail(path, "the PLY header holds a control character in line " +
                           std::to_string(line_no) + " " + shown(line));
        }
        // The reader keeps comments in buffers of 1024 bytes and words in buffers
        // of 256, and quotes a longer one in an error message of fixed size, past
        // its end.
        const auto long_comment = [&](std::size_t length) {
            if (length >= kMaxPlyComment) {
                fail(path, "the PLY header's comment in line " + std::to_string(line_no) +
                               " has " + std::to_string(length) +
                               " characters, more than a mesh reader can hold (" +
                               std::to_string(kMaxPlyComment - 1) + ")");
            }
        };
        // The previous line was a bare comment keyword, so this whole line is its text, even if it
        // looks like a property or end_header line. It is measured with its CR, if there is one,
        // and otherwise ignored.
        if (comment_text) {
            long_comment(raw.size());
            comment_text = false;
            continue;
        }
        const std::vector<std::string> w = split_words(line);
        if (w.empty()) continue;
        const std::string& key = w[0];
        // Anything but the format line in second place is accepted but noted in the plain flag;
        // the same flag is cleared below for a repeated format line or another version.
        if (line_no == 2 && key != "format") header.plain = false;
        if (key == "comment" || key == "obj_info") {
            // True only if nothing follows the keyword but the LF. For "comment" with CR LF the
            // raw line ends in the CR, so the comparison fails: the CR is then the separator after
            // the keyword, and the next line is an ordinary one.
            comment_text = has_lf && w.size() == 1 && raw.size() >= key.size() &&
                           raw.substr(raw.size() - key.size()) == key;
            // The text runs from the byte after the keyword's first separator.
            const std::size_t text = raw.find(key) + key.size() + 1;
            // For "comment made by x" the keyword starts at 0 and has 7 characters, so the text
            // starts at 8 and 17 - 8 = 9 characters count. A line that ends with the keyword has
            // its text start beyond the end, hence the guard against wrapping below zero.
            long_comment(raw.size() > text ? raw.size() - text : 0);
            continue;
        }
        // Reached only by lines that are not comments, so a long word inside a comment is judged
        // by the comment limit alone. A word of 255 characters passes; one of 256 does not.
        for (const std::string& word : w) {
            if (word.size() >= kMaxPlyWord) {
                fail(path, "the PLY header holds a word of " + std::to_string(word.size()) +
                               " characters in line " + std::to_string(line_no) + " " +
                               shown(word) + ", more than a mesh reader can hold (" +
                               std::to_string(kMaxPlyWord - 1) + ")");
            }
        }
        if (key == "end_header") {
            // The reader's body begins one byte after the keyword, two when the
            // first line ended in CR LF: that must be this line's own ending.
            const bool bare = line.size() >= key.size() &&
                              line.substr(line.size() - key.size()) == key && w.size() == 1;
            if (!bare) fail(path, "the PLY end_header line holds more than end_header " + shown(line));
            // If the first line ends in CR LF and this one in a bare LF, the two readings would
            // place the body one byte apart and shift every binary value, so mixed endings are
            // refused here.
            if (!has_lf || cr != crlf) {
                fail(path, "the PLY end_header line does not end like the first line (" +
                               std::string(crlf ? "CR LF" : "LF") +
                               "), so where the data begins is unclear");
            }
            ended = true;
            break;
        }
        if (key == "format") {
            if (w.size() != 3) fail(path, "malformed PLY format line " + shown(line));
            // A second format line is not an error: it clears the plain flag and its format
            // replaces the earlier one.
            if (have_format || w[2] != "1.0") header.plain = false;
            if (w[1] == "ascii") {
                header.format = PlyFormat::Ascii;
            } else if (w[1] == "binary_little_endian") {
                header.format = PlyFormat::BinaryLittle;
            } else if (w[1] == "binary_big_endian") {
                header.format = PlyFormat::BinaryBig;
            } else {
                fail(path, "unknown PLY format " + shown(w[1]));
            }
            have_format = true;
        } else if (key == "element") {
            if (w.size() != 3) fail(path, "malformed PLY element line " + shown(line));
            PlyElement element;
            element.name = w[1];
            const std::string& count = w[2];
            const auto [end, ec] =
                std::from_chars(count.data(), count.data() + count.size(), element.count);
            if (ec == std::errc::result_out_of_range) {
                fail(path, "the PLY header declares " + count + " " + element.name +
                               " elements, more than a mesh reader can hold");
            }
            // from_chars stops at the first character it cannot use and still reports success, so
            // "12x" parses as 12; comparing the end pointer is what refuses it.
            if (ec != std::errc() || end != count.data() + count.size()) {
                fail(path, "malformed PLY element count " + shown(count));
            }
            // The number may fit its own type and still be too big for the reader: 2147483647 is
            // accepted and 2147483648 is refused.
            if (element.count > kMaxPlyCount) {
                fail(path, "the PLY header declares " + count + " " + element.name +
                               " elements, more than a mesh reader can hold");
            }
            header.elements.push_back(std::move(element));
        } else if (key == "property") {
            // A property belongs to the element declared last, so without one there would be no
            // back() to attach it to.
            if (header.elements.empty()) fail(path, "PLY property line before any element");
            PlyProperty prop;
            if (w.size() == 5 && w[1] == "list") {
                prop.is_list = true;
                if (!ply_type(w[2], prop.count_type) || !ply_type(w[3], prop.value_type)) {
                    fail(path, "unknown PLY property type in " + shown(line));
                }
                // load_integer and the list length tests treat the length as a whole number, so a
                // floating-point length type has to stop here.
                if (prop.count_type.is_float) {
                    fail(path, "PLY list length type must be an integer type in " +
                                   shown(line));
                }
                prop.name = w[4];
            } else if (w.size() == 3) {
                if (!ply_type(w[1], prop.value_type)) {
                    fail(path, "unknown PLY property type in " + shown(line));
                }
                prop.name = w[2];
            } else {
                fail(path, "malformed PLY property line " + shown(line));
            }
            // The index checks in both walks apply to list properties only. A scalar with one of
            // these names would pass through them as an ordinary value.
            if (!prop.is_list && header.elements.back().name == "face" &&
                (prop.name == "vertex_indices" || prop.name == "vertex_index")) {
                fail(path, "PLY face indices must be a list property in " + shown(line));
            }
            // Declaration order is kept because the body stores its values in that order and both
            // walks follow it.
            header.elements.back().properties.push_back(std::move(prop));
        } else {
            fail(path, "unexpected PLY header line " + shown(line));
        }
    }
    // Possible even though the early search succeeded, for example when the text "end_header"
    // occurs only inside a comment.
    if (!ended) fail(path, "the PLY header has no end_header line");
    if (!have_format) fail(path, "the PLY header has no format line");
    header.body_offset = pos;
    return header;
}

// Shared by both walks so that binary and ASCII files have the same lists checked as face indices.
// Other lists are stepped over or parsed, but their values are not compared with the vertex count.
bool is_face_index_list(const PlyElement& element, const PlyProperty& prop) {
    return prop.is_list && element.name == "face" &&
           (prop.name == "vertex_indices" || prop.name == "vertex_index");
}

// The first element named "vertex" decides. Without one the count is 0, so any face index is then
// out of range and refused.
std::uint64_t vertex_count(const PlyHeader& header) {
    for (const PlyElement& e : header.elements) {
        if (e.name == "vertex") return e.count;
    }
    return 0;
}

/// The least number of body bytes the declared elements can take.
void check_ply_sizes(const std::string& path, const PlyHeader& header,
                     std::uint64_t body_bytes) {
    // Counts are below 2^31 and rows below 2^13 bytes, so nothing overflows.
    std::uint64_t needed = 0;
    for (const PlyElement& e : header.elements) {
        std::uint64_t row = 0;
        for (const PlyProperty& p : e.properties) {
            if (header.format == PlyFormat::Ascii) {
                row += 2;  // one character and one separator per value at least
            } else {
                // A list may be empty, so only its length field is sure to take space. For a face
                // with a uchar length and int indices that is 1 byte per row here; walk_binary
                // accounts for the items.
                row += static_cast<std::uint64_t>(p.is_list ? p.count_type.size
                                                            : p.value_type.size);
            }
        }
        const std::uint64_t element_bytes = e.count * row;
        needed += element_bytes;
        // An ASCII file may omit the separator after its very last value.
        const std::uint64_t slack = header.format == PlyFormat::Ascii ? 1 : 0;
        // The sum covers all elements so far, and the test sits inside the loop so that the
        // message names the element at which the bytes run out. In ASCII, two rows of three values
        // need 2 x 6 = 12 bytes, yet "0 0 0", a line break and "0 0 0" take 11; the slack of 1
        // lets that pass.
        if (needed > body_bytes + slack) {
            fail(path, "the PLY header declares " + std::to_string(e.count) + " " + e.name +
                           " elements, which need at least " + std::to_string(needed) +
                           " bytes, but only " + std::to_string(body_bytes) +
                           " bytes follow the header (truncated or corrupt file)");
        }
    }
}

// Only for integer types of 1, 2 or 4 bytes; any other size would fall into the 4-byte case. The
// caller must have made sure that those bytes lie inside the file. The result is 64 bits wide so
// that a large unsigned value stays positive: the byte 0xFF gives 255 as uchar and -1 as char.
std::int64_t load_integer(const unsigned char* p, const PlyType& type, bool swap) {
    unsigned char b[8];
    // Copying into a local buffer avoids unaligned reads, since values in a PLY body follow each
    // other without padding, and lets the bytes be reversed without touching the read-only
    // mapping. Big-endian 00 00 01 00 becomes 00 01 00 00 on a little-endian host and loads as
    // 256.
    std::memcpy(b, p, static_cast<std::size_t>(type.size));
    if (swap) std::reverse(b, b + type.size);
    switch (type.size) {
        case 1:
            return type.is_signed ? static_cast<std::int64_t>(static_cast<std::int8_t>(b[0]))
                                  : static_cast<std::int64_t>(b[0]);
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, b, 2);
            return type.is_signed ? static_cast<std::int64_t>(static_cast<std::int16_t>(v))
                                  : static_cast<std::int64_t>(v);
        }
        default: {
            std::uint32_t v;
            std::memcpy(&v, b, 4);
            return type.is_signed ? static_cast<std::int64_t>(static_cast<std::int32_t>(v))
                                  : static_cast<std::int64_t>(v);
        }
    }
}

// Names a row in error messages, counting from 0 as PLY indices do.
std::string element_ref(const PlyElement& e, std::uint64_t row) {
    return e.name + " " + std::to_string(row);
}

void check_face(const std::string& path, const PlyElement& e, std::uint64_t row,
                std::int64_t n) {
    if (n < 3) {
        fail(path, element_ref(e, row) + " has " + std::to_string(n) +
                       " vertex indices; a face needs at least 3");
    }
}

void check_index(const std::string& path, const PlyElement& e, std::uint64_t row,
                 std::int64_t index, std::uint64_t n_vertices) {
    // Testing the sign first makes the cast sound, as a negative index would turn into a huge
    // unsigned one. With 4 declared vertices, 0 to 3 pass and 4 is refused.
    if (index < 0 || static_cast<std::uint64_t>(index) >= n_vertices) {
        fail(path, element_ref(e, row) + " refers to vertex " + std::to_string(index) +
                       ", but the file declares " + std::to_string(n_vertices) + " vertices");
    }
}

// Steps through the body by offset. Values are loaded only for list lengths and face indices;
// everything else just moves pos forward. Expects check_ply_sizes to have run on the same header.
void walk_binary(const std::string& path, const PlyHeader& header, std::string_view file) {
    const bool file_big = header.format == PlyFormat::BinaryBig;
    const bool host_big = std::endian::native == std::endian::big;
    // Bytes need reversing exactly when the file and the host differ in byte order.
    const bool swap = file_big != host_big;
    const std::uint64_t n_vertices = vertex_count(header);
    const auto* const begin = reinterpret_cast<const unsigned char*>(file.data());
    std::uint64_t pos = header.body_offset;
    const std::uint64_t size = file.size();

    for (const PlyElement& e : header.elements) {
        // Without lists every row has the same size, so the whole element is skipped in one step:
        // 1000 vertices of three floats move pos by 12 x 1000 bytes. Rows with a list vary in
        // length and have to be visited one by one.
        if (!e.has_list()) {
            std::uint64_t row = 0;
            for (const PlyProperty& p : e.properties) row += p.value_type.size;
            pos += row * e.count;  // fits: checked against the file size already
            continue;
        }
        for (std::uint64_t r = 0; r < e.count; ++r) {
            for (const PlyProperty& p : e.properties) {
                if (!p.is_list) {
                    pos += static_cast<std::uint64_t>(p.value_type.size);
                    if (pos > size) {
                        fail(path, "the file ends inside " + element_ref(e, r) +
                                       " (truncated file)");
                    }
                    continue;
                }
                // The length field must lie inside the file before it is loaded. This also ensures
                // that pos does not exceed size when the two are subtracted below.
                if (pos + static_cast<std::uint64_t>(p.count_type.size) > size) {
                    fail(path, "the file ends inside " + element_ref(e, r) + " (truncated file)");
                }
                const std::int64_t n = load_integer(begin + pos, p.count_type, swap);
                pos += static_cast<std::uint64_t>(p.count_type.size);
                if (n < 0) {
                    fail(path, element_ref(e, r) + " has a negative list length " +
                                   std::to_string(n));
                }
                const auto item = static_cast<std::uint64_t>(p.value_type.size);
                // Dividing the bytes left by the item size gives the number of whole items that
                // fit: with 10 bytes left and 4-byte items that is 2, so a list of 3 is refused.
                // Once this passes, every load in the index loop stays inside the mapping.
                if (static_cast<std::uint64_t>(n) > (size - pos) / item) {
                    fail(path, "the file ends inside " + element_ref(e, r) + " (truncated file)");
                }
                if (is_face_index_list(e, p)) {
                    check_face(path, e, r, n);
                    // Has to come before the loop, because load_integer cannot interpret
                    // floating-point bytes. A file with no faces never gets here, so its index
                    // type is not questioned.
                    if (p.value_type.is_float) {
                        fail(path, "PLY face indices must have an integer type");
                    }
                    for (std::int64_t k = 0; k < n; ++k) {
                        check_index(path, e, r,
                                    load_integer(begin + pos + static_cast<std::uint64_t>(k) * item,
                                                 p.value_type, swap),
                                    n_vertices);
                    }
                }
                pos += static_cast<std::uint64_t>(n) * item;
            }
        }
    }
}

/// Words of the ASCII body, split at any C whitespace.
using Tokens = ply::Words<ply::is_c_space>;

// std::from_chars does not accept a leading '+', so it is removed first. The whole word must be
// used up: "3.0" stops at the dot and fails, as does a number too large for 64 bits.
bool parse_ascii_integer(std::string_view w, std::int64_t& value) {
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
    return ec == std::errc() && end == w.data() + w.size();
}

bool parse_ascii_real(std::string_view w) {
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
    // Out-of-range values become infinities in the reader; they are handled later.
    return (ec == std::errc() || ec == std::errc::result_out_of_range) &&
           end == w.data() + w.size();
}

// Checks one word against its declared type and names the row if it does not fit. int_out may be
// null when the value is not needed; for a floating-point type it receives 0, so it is meaningful
// for integer types alone.
void check_ascii_value(const std::string& path, const PlyElement& e, std::uint64_t r,
                       const PlyType& type, std::string_view w, std::int64_t* int_out) {
    std::int64_t v = 0;
    const bool ok = type.is_float ? parse_ascii_real(w) : parse_ascii_integer(w, v);
    if (!ok) {
        fail(path, element_ref(e, r) + " holds " + shown(w) + ", which is not " +
                       (type.is_float ? "a number" : "a whole number"));
    }
    if (int_out != nullptr) *int_out = v;
}

// Takes the body as a stream of words and ignores line breaks, so a row may span several lines.
// Unlike the binary walk it parses every declared value, because a malformed word can turn up
// anywhere.
void walk_ascii(const std::string& path, const PlyHeader& header, std::string_view file) {
    const std::uint64_t n_vertices = vertex_count(header);
    Tokens tokens(file, header.body_offset);
    std::string_view w;
    for (const PlyElement& e : header.elements) {
        for (std::uint64_t r = 0; r < e.count; ++r) {
            for (const PlyProperty& p : e.properties) {
                // One word is fetched per property: for a scalar it is the value, for a list it is
                // the length, and the list items are fetched further down.
                if (!tokens.next(w)) {
                    fail(path, "the file ends inside " + element_ref(e, r) + " (truncated file)");
                }
                if (!p.is_list) {
                    check_ascii_value(path, e, r, p.value_type, w, nullptr);
                    continue;
                }
                std::int64_t n = 0;
                check_ascii_value(path, e, r, p.count_type, w, &n);
                if (n < 0) {
                    fail(path, element_ref(e, r) + " has a negative list length " +
                                   std::to_string(n));
                }
                const bool face = is_face_index_list(e, p);
                if (face) {
                    check_face(path, e, r, n);
                    // Rejected before the items are read, because check_ascii_value would hand
                    // back 0 for each floating-point index and the range check would then be
                    // looking at the wrong number.
                    if (p.value_type.is_float) {
                        fail(path, "PLY face indices must have an integer type");
                    }
                }
                for (std::int64_t k = 0; k < n; ++k) {
                    if (!tokens.next(w)) {
                        fail(path, "the file ends inside " + element_ref(e, r) +
                                       " (truncated file)");
                    }
                    std::int64_t index = 0;
                    check_ascii_value(path, e, r, p.value_type, w, &index);
                    if (face) check_index(path, e, r, index, n_vertices);
                }
            }
        }
    }
}

// The order matters: the header supplies the body offset and the counts, and the size comparison
// rejects impossible counts before a walk starts looping over them. The subtraction cannot wrap,
// as the header parser leaves the offset within the file.
void check_ply_data(const std::string& path, std::string_view file) {
    const PlyHeader header = parse_ply_header(path, file);
    check_ply_sizes(path, header, file.size() - header.body_offset);
    if (header.format == PlyFormat::Ascii) {
        walk_ascii(path, header, file);
    } else {
        walk_binary(path, header, file);
    }
}

void check_ply(const std::string& path, std::size_t size) {
    const MappedFile file(path, size);
    check_ply_data(path, file.view());
}

// ---------------------------------------------------------------------------
// STL

void check_stl(const std::string& path, std::size_t size) {
    const MappedFile file(path, size);
    const std::string_view text = file.view();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    const bool says_solid = text.substr(start, 5) == "solid";

    if (size >= 84) {
        std::uint32_t count = 0;
        std::memcpy(&count, file.data() + 80, 4);
        // The count is stored little-endian, so a big-endian host has to swap it.
        if constexpr (std::endian::native == std::endian::big) count = __builtin_bswap32(count);
        // Widened before multiplying: from 85899346 triangles on, the product no longer fits in 32
        // bits and could wrap to a size that happens to match.
        const std::uint64_t expected = 84 + 50 * static_cast<std::uint64_t>(count);
        // The exact size match is tried before the "solid" test, so a binary file whose header
        // starts with that word is still taken as binary. In a text file these four bytes are just
        // characters, which is why a mismatch alone does not refuse it.
        if (expected == size) return;  // binary STL of the declared size
        // Binary STL headers often begin with "solid" too; a text file has no NUL.
        const bool textual = text.substr(0, 4096).find('\0') == std::string_view::npos;
        if (says_solid && textual) return;  // ASCII STL
        fail(path, "binary STL declares " + std::to_string(count) + " triangles (84 + 50 x " +
                       std::to_string(count) + " = " + std::to_string(expected) +
                       " bytes) but the file has " + std::to_string(size) +
                       " bytes (truncated or corrupt file)");
    }
    // Under 84 bytes the file cannot be binary, but a very small ASCII file is still possible.
    if (says_solid) return;
    fail(path, "not an STL file: too short for a binary STL (" + std::to_string(size) +
                   " bytes, at least 84) and not an ASCII STL (no leading 'solid')");
}

// ---------------------------------------------------------------------------
// OBJ

/// One vertex of a face, line or point statement: a position index, then an
/// optional texture index and an optional normal index, each after a slash
/// ("7", "7/2", "7//3", "7/2/3", negative indices counting back). The reader
/// reads anything else by a guess: a reference without its position index
/// ("/2/3") gives the face fewer positions than texture and normal indices,
/// and the mesh it returns then uses indices that were never written.
bool is_obj_vertex_ref(std::string_view token) {
    // Accepts an optional minus and 1 to 10 digits. The digit limit keeps the sum below 10^10, far
    // from overflowing 64 bits, so the final comparison with 2147483647 can be trusted. Only the
    // form and the 32-bit size are tested, not whether such a vertex exists.
    const auto index = [](std::string_view part) {
        if (!part.empty() && part[0] == '-') part.remove_prefix(1);
        if (part.empty() || part.size() > 10) return false;
        std::uint64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    };
    std::size_t parts = 0;
    while (true) {
        const std::size_t slash = token.find('/');
        const std::string_view part = token.substr(0, slash);
        // The position index is required; the texture index may be left out.
        if (!(part.empty() && parts == 1) && !index(part)) return false;
        ++parts;
        if (slash == std::string_view::npos) break;
        // A slash after the third part would start a fourth, so "7/2/3/4" ends here.
        if (parts == 3) return false;
        token.remove_prefix(slash + 1);
    }
    return true;
}

// Checks the form of every reference in the statements it follows and the vertex count of faces;
// other lines, such as vertex positions, are skipped. A statement may cover several lines, so
// kind, refs and statement_line live outside the line loop.
void check_obj(const std::string& path, std::size_t size) {
    const MappedFile file(path, size);
    const std::string_view text = file.view();
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto is_line_end = [](char c) { return c == '\n' || c == '\r'; };
    std::size_t pos = 0;
    std::size_t line_no = 1;
    // The statement being read: the reader takes every line that begins with
    // 'f', 'l' or 'p' as one, whatever the rest of its keyword; a backslash at
    // the end of a line carries it on to the next.
    char kind = 0;
    std::size_t refs = 0;
    std::size_t statement_line = 0;
    const auto end_statement = [&] {
        // A face of one or two vertices is read as a triangle whose last indices
        // were never written.
        if (kind == 'f' && refs > 0 && refs < 3) {
            fail(path, "the face in line " + std::to_string(statement_line) + " has " +
                           std::to_string(refs) + " vertices; a face needs at least 3");
        }
        kind = 0;
    };
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !is_line_end(text[end])) ++end;
        const std::string_view line = text.substr(pos, end - pos);
        const std::size_t this_line = line_no;
        if (end < text.size()) {
            // CR LF is taken as one line ending. A CR on its own also ends the line, but does not
            // raise the line number used in messages.
            if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
            if (text[end] == '\n') ++line_no;
        }
        pos = end + 1;

        std::size_t i = 0;
        // The keyword is looked for only when no statement is open. On a continuation line the
        // first word is already a reference and must not be skipped.
        if (kind == 0) {
            while (i < line.size() && is_blank(line[i])) ++i;
            if (i == line.size() || (line[i] != 'f' && line[i] != 'l' && line[i] != 'p')) continue;
            kind = line[i];
            refs = 0;
            statement_line = this_line;
            while (i < line.size() && !is_blank(line[i])) ++i;  // the keyword
        }
        bool continued = false;
        while (i < line.size()) {
            while (i < line.size() && is_blank(line[i])) ++i;
            const std::size_t start = i;
            while (i < line.size() && !is_blank(line[i])) ++i;
            const std::string_view token = line.substr(start, i - start);
            if (token.empty()) break;
            // The backslash continues the statement only as a separate word at the very end of the
            // line. Attached to an index, or followed by a blank, it goes to the reference test
            // below and is refused there.
            if (token == "\\" && i >= line.size()) {
                continued = true;
                break;
            }
            if (!is_obj_vertex_ref(token)) {
                fail(path, "line " + std::to_string(this_line) + " refers to vertex " + shown(token) +
                               ", which is not a vertex index (v, v/vt, v//vn or v/vt/vn)");
            }
            ++refs;
        }
        // Leaves kind and refs as they are, so that "f 1 2 \" followed by "3" adds up to three
        // references and passes as one face.
        if (continued) continue;
        end_statement();
    }
    // Closes a statement whose last line ended in a backslash with nothing after it. If none is
    // open, kind is 0 and the call has no effect.
    end_statement();
}

}  // namespace

namespace ply {

// The functions in this namespace give other code the PLY checks on bytes it already holds; path
// serves only to label errors. The header returned here is what check_declared_sizes expects.
PlyHeader parse_header(const std::string& path, std::string_view file) {
    return parse_ply_header(path, file);
}

void check_declared_sizes(const std::string& path, const PlyHeader& header,
                          std::uint64_t body_bytes) {
    check_ply_sizes(path, header, body_bytes);
}

// Runs header, size and value checks in one call on the complete file contents, without mapping
// anything.
void check_data(const std::string& path, std::string_view file) { check_ply_data(path, file); }

}  // namespace ply

// Returns the size in bytes, which is above zero on every normal return. Works on the path alone
// and does not look at the contents.
std::uintmax_t check_mesh_entry(const std::string& path) {
    std::error_code ec;
    const fs::path p(path);
    // The error_code overloads keep the library from throwing its own exception, so failures reach
    // the caller as LscError with a readable reason. status follows links, so a link to a mesh
    // file is accepted.
    const fs::file_status st = fs::status(p, ec);
    if (!fs::exists(st)) {
        // symlink_status looks at the link itself, which tells a dangling link from a path where
        // nothing exists.
        if (fs::is_symlink(fs::symlink_status(p, ec))) {
            fail(path, "is a link to a file that does not exist");
        }
        fail(path, "does not exist");
    }
    if (fs::is_directory(st)) fail(path, "is a folder, not a mesh file");
    if (!fs::is_regular_file(st)) {
        struct stat raw {};
        // A second stat call is needed because the reason is worked out from the raw mode bits. If
        // that call fails, a general wording takes its place.
        fail(path, ::stat(path.c_str(), &raw) == 0 ? base::not_regular_reason(raw.st_mode)
                                                   : std::string("is not a regular file"));
    }
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) fail(path, "cannot be read: " + ec.message());
    if (size == 0) fail(path, "is empty (0 bytes)");
    return size;
}

// The entry check comes first so that a missing file or a folder gets its own message instead of
// one about the extension. The extension is lower-cased, so "PART.STL" is treated like "part.stl",
// and it alone selects the checker.
void check_mesh_file(const std::string& path) {
    const std::uintmax_t size = check_mesh_entry(path);
    const std::string ext = lower(fs::path(path).extension().string());
    if (ext == ".ply") {
        check_ply(path, static_cast<std::size_t>(size));
    } else if (ext == ".stl") {
        check_stl(path, static_cast<std::size_t>(size));
    } else if (ext == ".obj") {
        // The reader checks the indices' range itself; its result is validated after reading.
        check_obj(path, static_cast<std::size_t>(size));
    } else {
        fail(path, "is not a mesh file this tool reads (.obj, .stl, .ply)");
    }
}

bool is_finite_vertex(const Eigen::Vector3d& v) {
    return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

// Leaves the mesh unchanged and throws on the first problem found. A failed read is reported
// before anything else, since the contents of the mesh mean nothing then.
void validate_mesh(const TriangleMesh& mesh, const std::string& path,
                   bool reader_ok, const std::string& reader_messages) {
    if (!reader_ok) {
        std::string reason = "the mesh reader could not read the file";
        if (!reader_messages.empty()) reason += " (" + reader_messages + ")";
        fail(path, reason);
    }
    const std::size_t n_vertices = mesh.vertices_.size();
    const std::size_t n_triangles = mesh.triangles_.size();
    if (n_vertices == 0) fail(path, "the file holds no vertices");
    if (n_triangles == 0) {
        fail(path, "the file holds " + base::count_text(n_vertices, "vertex", "vertices") +
                       " but no triangles (a point set, not a surface mesh)");
    }
    for (std::size_t t = 0; t < n_triangles; ++t) {
        for (int k = 0; k < 3; ++k) {
            // Both bounds are tested for all three corners. The clean-up functions below rely on
            // this, as they index their vertex tables with these numbers directly.
            const int index = mesh.triangles_[t][k];
            if (index < 0 || static_cast<std::size_t>(index) >= n_vertices) {
                fail(path, "triangle " + std::to_string(t) + " refers to vertex " +
                               std::to_string(index) + ", but the mesh has " +
                               std::to_string(n_vertices) + " vertices");
            }
        }
    }
    // Empty means that the file had no colours, which is fine. Any other size must match the
    // vertices one to one, as the arrays are paired by position; normals follow the same rule.
    if (!mesh.vertex_colors_.empty() && mesh.vertex_colors_.size() != n_vertices) {
        fail(path, "the mesh has " + std::to_string(mesh.vertex_colors_.size()) +
                       " vertex colours for " + std::to_string(n_vertices) + " vertices");
    }
    if (!mesh.vertex_normals_.empty() && mesh.vertex_normals_.size() != n_vertices) {
        fail(path, "the mesh has " + std::to_string(mesh.vertex_normals_.size()) +
                       " vertex normals for " + std::to_string(n_vertices) + " vertices");
    }
}

// Removes triangles that touch a vertex with a NaN or infinite coordinate and returns how many
// went. The vertices stay, so the remaining indices keep their meaning. Expects indices already
// checked by validate_mesh.
std::size_t drop_non_finite_triangles(TriangleMesh& mesh) {
    const auto& v = mesh.vertices_;
    std::vector<bool> finite(v.size());
    bool all_finite = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
        finite[i] = is_finite_vertex(v[i]);
        all_finite = all_finite && finite[i];
    }
    // A mesh without bad vertices returns here untouched, with its triangle normals kept.
    if (all_finite) return 0;
    auto& tris = mesh.triangles_;
    const std::size_t before = tris.size();
    tris.erase(std::remove_if(tris.begin(), tris.end(),
                              [&](const Eigen::Vector3i& t) {
                                  return !finite[static_cast<std::size_t>(t[0])] ||
                                         !finite[static_cast<std::size_t>(t[1])] ||
                                         !finite[static_cast<std::size_t>(t[2])];
                              }),
               tris.end());
    // Normals are paired with triangles by position, so after an erase they would belong to the
    // wrong ones. They are cleared even if the bad vertices were not used by any triangle.
    mesh.triangle_normals_.clear();
    return before - tris.size();
}

// Goes a step further than drop_non_finite_triangles: it takes out the bad vertices too and
// renumbers the triangles. The result counts removed vertices, not triangles.
std::size_t remove_non_finite_vertices(TriangleMesh& mesh) {
    // Must come first. Afterwards no triangle uses a bad vertex, so the -1 entries in remap are
    // never written into one.
    drop_non_finite_triangles(mesh);
    const std::size_t n = mesh.vertices_.size();
    // Per-vertex arrays are moved along only if they have one entry per vertex; an absent array is
    // left alone instead of being indexed.
    const bool normals = mesh.vertex_normals_.size() == n;
    const bool colors = mesh.vertex_colors_.size() == n;
    std::vector<int> remap(n, -1);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_finite_vertex(mesh.vertices_[i])) continue;
        remap[i] = static_cast<int>(kept);
        // Compacts in place. kept never runs ahead of i, so a slot is overwritten only after its
        // old value has been read.
        mesh.vertices_[kept] = mesh.vertices_[i];
        if (normals) mesh.vertex_normals_[kept] = mesh.vertex_normals_[i];
        if (colors) mesh.vertex_colors_[kept] = mesh.vertex_colors_[i];
        ++kept;
    }
    if (kept == n) return 0;
    mesh.vertices_.resize(kept);
    if (normals) mesh.vertex_normals_.resize(kept);
    if (colors) mesh.vertex_colors_.resize(kept);
    for (Eigen::Vector3i& t : mesh.triangles_) {
        // With five vertices of which 1 and 3 are bad, remap is 0, -1, 1, -1, 2, so the triangle
        // (0, 2, 4) becomes (0, 1, 2).
        for (int k = 0; k < 3; ++k) t[k] = remap[static_cast<std::size_t>(t[k])];
    }
    return n - kept;
}

}  // namespace lsc::pc_mesh
