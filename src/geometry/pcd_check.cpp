/*
 * Vets a PCD file before Open3D's reader sees it, by rebuilding the field table that reader would
 * build. The header is walked line by line into a list of fields with byte and token offsets. That
 * table is then checked as a whole, and finally the data is held against the declared point count.
 * Order matters in the header: SIZE, TYPE and COUNT need FIELDS first, HEIGHT needs WIDTH, and the
 * DATA line ends the walk. Plain binary data is checked by size alone, a compressed block by its
 * two size words without unpacking, and ASCII data token by token.
 */
#include "geometry/pcd_check.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/regular_file.h"

namespace lsc::pc_point {

namespace {

// The reader takes lines with a fixed buffer: anything longer is split into
// pieces that it would take for lines of their own.
constexpr std::size_t kMaxLine = 1022;
// LZF cannot expand a block by more than this factor (a three-byte back
// reference stands for at most 264 bytes); more is a lying header.
constexpr std::uint64_t kMaxLzfRatio = 100;

// Stage and file stay empty because the byte check knows neither; check_pcd_file catches the error
// and fills them in around the reason.
[[noreturn]] void fail(const std::string& reason) { throw LscError("", "", reason); }

// One entry of the FIELDS line. The defaults, a single 4-byte float, are what stays in force when
// the header has no SIZE, TYPE or COUNT line.
struct Field {
    std::string name;
    std::int64_t size = 4;
    char type = 'F';
    std::int64_t count = 1;
    std::int64_t offset = 0;        // bytes, as the reader computes it
    std::int64_t count_offset = 0;  // tokens, as the reader computes it
};

// Counting '\r' as a delimiter keeps it off the last token of a CRLF line, and makes an empty CRLF
// line split into nothing.
bool is_delim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The pieces are views into the caller's bytes and live only as long as those do. No piece is ever
// empty, which the callers rely on when they look at a token's first character.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_delim(line[i])) ++i;
        const std::size_t b = i;
        while (i < line.size() && !is_delim(line[i])) ++i;
        // Nothing is left to take when the line ends in delimiters.
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

// A plain decimal integer (optional sign) in [lo, hi].
bool parse_int(std::string_view t, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    // Eighteen characters hold at most eighteen digits, a value below 10^18, so the sum below
    // cannot overflow 64 bits.
    if (t.empty() || t.size() > 18) return false;
    std::size_t i = 0;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    // A sign with no digit after it is not a number.
    if (i == t.size()) return false;
    std::int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    if (neg) v = -v;
    if (v < lo || v > hi) return false;
    // Written only on success; after a refusal the caller's variable keeps its old value.
    out = v;
    return true;
}

// The fields whose types and values are checked. Others, such as rgb or intensity, only have to
// fit the layout.
bool is_coordinate_field(const std::string& n) {
    return n == "x" || n == "y" || n == "z" || n == "normal_x" || n == "normal_y" ||
           n == "normal_z";
}

// Whether the reader decodes a binary value of this type and size (others it
// silently takes for zero).
bool binary_decodable(char type, std::int64_t size) {
    // An 8-byte float passes the SIZE line but is refused here, so x, y and z stored as binary
    // doubles do not get through.
    if (type == 'F') return size == 4;
    if (type == 'I' || type == 'U') return size == 1 || size == 2 || size == 4;
    return false;
}

// Whether the whole token is a number of the field's type, as the reader parses it.
bool ascii_number(std::string_view token, char type) {
    // The C parsers need a terminating NUL, while the view runs straight on into the rest of the
    // line.
    const std::string t(token);
    char* end = nullptr;
    errno = 0;
    if (type == 'F') {
        // This also takes "nan" and "inf", so points with such values pass the check.
        std::strtod(t.c_str(), &end);
    } else if (type == 'I') {
        // Base 0 reads prefixes: "0x10" is 16 and "010" is 8, while "08" stops at the 8 and is
        // refused below.
        std::strtol(t.c_str(), &end, 0);
    } else if (type == 'U') {
        std::strtoul(t.c_str(), &end, 0);
    } else {
        return false;
    }
    // The first test catches a token with no number at all, the second one with something after
    // it, such as "1.5abc".
    return end != t.c_str() && *end == '\0';
}

// Makes file content fit for a one-line message: at most 40 characters, with control and non-ASCII
// bytes shown as '?'. A token of 50 characters gives its first 40 and then "...".
std::string quote(std::string_view s) {
    std::string out(s.substr(0, 40));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    return "\"" + out + (s.size() > 40 ? "...\"" : "\"");
}

// Put together byte by byte, so neither the alignment of p nor the machine's byte order matters.
// Four bytes must be readable at p.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

PcdLayout check_pcd_bytes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) fail("the file is empty");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<Field> fields;
    bool have_fields = false, have_size = false, have_data = false;
    bool have_width = false, have_points_value = false;
    std::int64_t width = 0, points = 0;
    std::int64_t point_size = 0, element_count = 0;
    PcdLayout layout;

    std::size_t pos = 0;
    int line_no = 0;
    while (pos < size && !have_data) {
        std::size_t nl = text.find('\n', pos);
        // The end lies past the newline, or at the end of the file when the last line has none.
        // After the DATA line, pos is therefore the first byte of data.
        const std::size_t end = nl == std::string_view::npos ? size : nl + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        ++line_no;
        const std::string where = "header line " + std::to_string(line_no);
        if (line.size() > kMaxLine) fail(where + " is longer than " + std::to_string(kMaxLine) + " characters");
        // Stops early on binary content that merely happens to contain newlines.
        if (line.find('\0') != std::string_view::npos) fail(where + " holds a NUL byte: not a PCD header");
        const auto st = split(line);
        // Must come before the first token is looked at, since a blank line has none.
        if (st.empty()) continue;
        const std::string_view kind = st[0];
        // Entries are recognised by prefix, so a longer word beginning with a key counts as that
        // key.
        auto starts = [&](std::string_view key) { return kind.substr(0, key.size()) == key; };
        const std::size_t n_values = st.size() - 1;
        if (kind[0] == '#' || starts("VERSION") || starts("VIEWPOINT")) continue;
        if (starts("FIELDS") || starts("COLUMNS")) {
            if (n_values == 0) fail(where + ": FIELDS names no field");
            // Starts the table afresh with 4-byte fields: x, y, z get offsets 0, 4, 8 and a point
            // size of 12, which SIZE and COUNT lines then replace.
            fields.assign(n_values, Field{});
            for (std::size_t i = 0; i < n_values; ++i) {
                fields[i].name = std::string(st[i + 1]);
                fields[i].offset = 4 * static_cast<std::int64_t>(i);
                fields[i].count_offset = static_cast<std::int64_t>(i);
            }
            element_count = static_cast<std::int64_t>(n_values);
            point_size = 4 * element_count;
            have_fields = true;
        } else if (starts("SIZE") || starts("TYPE") || starts("COUNT")) {
            const std::string key = starts("SIZE") ? "SIZE" : starts("TYPE") ? "TYPE" : "COUNT";
            if (!have_fields) fail(where + ": " + key + " comes before FIELDS");
            // Equal numbers are what let the loops below index the tokens and the fields together.
            if (n_values != fields.size()) {
                fail(where + ": " + key + " has " + std::to_string(n_values) + " values for " +
                     std::to_string(fields.size()) + " fields");
            }
            if (key == "TYPE") {
                // Only the first letter counts. Types do not move offsets, and an unknown one is
                // refused later, and only on a coordinate or normal field.
                for (std::size_t i = 0; i < n_values; ++i) fields[i].type = st[i + 1][0];
                continue;
            }
            std::int64_t offset = 0, count_offset = 0;
            for (std::size_t i = 0; i < n_values; ++i) {
                std::int64_t v = 0;
                // SIZE must lie in 1 to 8 and COUNT in 1 to 65536, so no field can take up zero
                // bytes.
                if (!parse_int(st[i + 1], 1, key == "SIZE" ? 8 : 1 << 16, v)) {
                    fail(where + ": bad " + key + " value " + quote(st[i + 1]));
                }
                if (key == "SIZE") {
                    fields[i].size = v;
                    fields[i].offset = offset;
                    offset += v;  // the reader ignores counts here
                } else {
                    fields[i].count = v;
                    fields[i].count_offset = count_offset;
                    fields[i].offset = offset;
                    count_offset += v;
                    // With sizes 4 4 4 4 and counts 1 1 1 33, the byte offsets are 0, 4, 8, 12 and
                    // the token offsets 0, 1, 2, 3; a point then has 144 bytes and 36 tokens.
                    offset += v * fields[i].size;
                }
            }
            point_size = offset;
            if (key == "SIZE") {
                have_size = true;
            } else {
                element_count = count_offset;
            }
        } else if (starts("WIDTH")) {
            if (n_values < 1 || !parse_int(st[1], 0, INT_MAX, width)) {
                fail(where + ": bad WIDTH");
            }
            have_width = true;
        } else if (starts("HEIGHT")) {
            std::int64_t height = 0;
            if (n_values < 1 || !parse_int(st[1], 0, INT_MAX, height)) fail(where + ": bad HEIGHT");
            if (!have_width) fail(where + ": HEIGHT comes before WIDTH");
            // Both factors are at most INT_MAX, so the 64-bit product cannot overflow before it is
            // compared.
            if (width * height > INT_MAX) fail(where + ": WIDTH x HEIGHT is too large");
            // HEIGHT and POINTS write the same variable and the later line wins: WIDTH 100 and
            // HEIGHT 2 give 200, and a following POINTS 150 makes it 150.
            points = width * height;
            have_points_value = true;
        } else if (starts("POINTS")) {
            if (n_values < 1 || !parse_int(st[1], 0, INT_MAX, points)) fail(where + ": bad POINTS");
            have_points_value = true;
        } else if (starts("DATA")) {
            layout.data = PcdLayout::Data::Ascii;
            if (n_values >= 1) {
                // The longer word is tested first, because "binary_compressed" also begins with
                // "binary".
                if (st[1].substr(0, 17) == "binary_compressed") {
                    layout.data = PcdLayout::Data::BinaryCompressed;
                } else if (st[1].substr(0, 6) == "binary") {
                    layout.data = PcdLayout::Data::Binary;
                } else if (st[1].substr(0, 5) != "ascii") {
                    fail(where + ": unknown DATA kind " + quote(st[1]));
                }
            } else {
                fail(where + ": DATA without its kind");
            }
            have_data = true;
        }
        // Other entries are passed over, as the reader does.
    }

    if (!have_fields) fail("no FIELDS line: not a PCD file");
    if (!have_data) fail("the header has no DATA line");
    if (!have_points_value) fail("the header gives no point count (POINTS or WIDTH and HEIGHT)");
    // Zero is a valid number to the parser and is turned away here; from here on there is at least
    // one point.
    if (points <= 0) fail("the header declares no points");

    // The reader's offsets must be the true layout: a COUNT line before SIZE
    // leaves offsets that ignore the counts.
    std::int64_t offset = 0, count_offset = 0;
    // For fields a and x with COUNT 2 1 followed by SIZE 4 4, the SIZE line puts x at byte 4, but
    // the true offset computed here is 8, so the file is refused. With every count at 1 the order
    // of the two lines makes no difference.
    for (const Field& f : fields) {
        if (f.offset != offset || f.count_offset != count_offset) {
            fail("SIZE and COUNT disagree on the field layout (COUNT before SIZE?)");
        }
        offset += f.size * f.count;
        count_offset += f.count;
    }
    // Catches the case where only the last field has a count above 1: each offset is then right,
    // but the point size lacks the extra values.
    if (offset != point_size || count_offset != element_count) {
        fail("SIZE and COUNT disagree on the point size");
    }
    if (layout.data != PcdLayout::Data::Ascii && !have_size) {
        // Without SIZE the reader takes every field for 4 bytes; say so rather than guess.
        fail("binary data without a SIZE line");
    }

    bool has_x = false, has_y = false, has_z = false;
    int normals = 0;
    for (const Field& f : fields) {
        has_x |= f.name == "x";
        has_y |= f.name == "y";
        has_z |= f.name == "z";
        if (f.name == "normal_x" || f.name == "normal_y" || f.name == "normal_z") ++normals;
        if (f.name == "rgb" || f.name == "rgba") layout.has_colors = true;
        if (!is_coordinate_field(f.name)) continue;
        if (f.type != 'F' && f.type != 'I' && f.type != 'U') {
            fail("field " + f.name + " has unknown TYPE " + quote(std::string(1, f.type)));
        }
        // ASCII values are parsed from text by type alone, so their SIZE does not matter.
        if (layout.data != PcdLayout::Data::Ascii && !binary_decodable(f.type, f.size)) {
            fail("field " + f.name + " is TYPE " + std::string(1, f.type) + " SIZE " +
                 std::to_string(f.size) + ", which binary PCD reading does not decode");
        }
    }
    if (!(has_x && has_y && has_z)) fail("the fields lack x, y or z");
    bool nx = false, ny = false, nz = false;
    for (const Field& f : fields) {
        nx |= f.name == "normal_x";
        ny |= f.name == "normal_y";
        nz |= f.name == "normal_z";
    }
    // Normals come whole or not at all; a lone normal_x is refused rather than ignored.
    if (normals > 0 && !(nx && ny && nz)) fail("the fields hold only some of normal_x, normal_y, normal_z");
    layout.has_normals = normals > 0;

    layout.points = points;
    layout.point_size = point_size;
    layout.data_offset = pos;
    // pos never exceeds size, so this cannot wrap; it is 0 when the DATA line ends the file.
    const std::uint64_t remaining = size - pos;
    // The line limit allows some 500 fields of at most 8 x 65536 bytes, so a point stays below
    // 2^28 bytes and the product below 2^59.
    const std::uint64_t need = static_cast<std::uint64_t>(points) * static_cast<std::uint64_t>(point_size);

    if (layout.data == PcdLayout::Data::Binary) {
        // Only a shortage is refused; bytes after the last point are allowed.
        if (need > remaining) {
            fail("the header declares " + std::to_string(points) + " points of " +
                 std::to_string(point_size) + " bytes but the file holds " +
                 std::to_string(remaining) + " bytes of data");
        }
    } else if (layout.data == PcdLayout::Data::BinaryCompressed) {
        // Guards both the reading of the two words and the subtraction of 8 below.
        if (remaining < 8) fail("the compressed data block has no size words");
        const std::uint32_t compressed = le32(data + pos);
        const std::uint32_t uncompressed = le32(data + pos + 4);
        if (compressed > remaining - 8) {
            fail("the compressed block declares " + std::to_string(compressed) +
                 " bytes but the file holds " + std::to_string(remaining - 8));
        }
        // The word has 32 bits, so a cloud of 4 GiB or more can never match and is refused.
        if (uncompressed != need) {
            fail("the compressed block unpacks to " + std::to_string(uncompressed) +
                 " bytes, not the " + std::to_string(need) + " the header declares");
        }
        // A block of 1000 bytes may claim up to 101024; the constant 1024 leaves room for very
        // small blocks.
        if (need > kMaxLzfRatio * compressed + 1024) {
            fail("the compressed block is too small for " + std::to_string(need) + " bytes");
        }
    } else {
        // ASCII: the reader takes each line with enough values for one point and
        // passes over the others; every value it takes must be a number.
        std::vector<std::pair<std::int64_t, char>> used;  // token index, type
        for (const Field& f : fields) {
            // The token index is that of the field's first value: after a field with COUNT 3, x is
            // token 3.
            if (is_coordinate_field(f.name)) used.emplace_back(f.count_offset, f.type);
        }
        std::int64_t taken = 0;
        // Stops at the declared count, so text after the last point is not looked at.
        while (pos < size && taken < points) {
            std::size_t nl = text.find('\n', pos);
            const std::size_t end = nl == std::string_view::npos ? size : nl + 1;
            const std::string_view line = text.substr(pos, end - pos);
            pos = end;
            if (line.size() > kMaxLine) {
                fail("data line " + std::to_string(taken + 1) + " is longer than " +
                     std::to_string(kMaxLine) + " characters");
            }
            if (line.find('\0') != std::string_view::npos) fail("the ASCII data holds a NUL byte");
            const auto tokens = split(line);
            // Besides passing over short lines, this keeps the indices below in range, since each
            // is smaller than element_count.
            if (static_cast<std::int64_t>(tokens.size()) < element_count) continue;
            for (const auto& [index, type] : used) {
                if (!ascii_number(tokens[static_cast<std::size_t>(index)], type)) {
                    fail("point " + std::to_string(taken + 1) + " has the value " +
                         quote(tokens[static_cast<std::size_t>(index)]) + ", not a number");
                }
            }
            ++taken;
        }
        if (taken < points) {
            fail("the header declares " + std::to_string(points) + " points but the data holds " +
                 std::to_string(taken));
        }
    }
    return layout;
}

// Failures to open or read keep their own reason, while findings of the byte check get a prefix
// saying the file is not readable PCD.
PcdLayout check_pcd_file(const std::string& path, const std::string& stage) {
    const base::RegularFile file(path);  // never waits on a pipe or device
    if (!file.ok()) throw LscError(stage, path, file.error());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
    std::size_t done = 0;
    // A read may deliver less than asked. The buffer keeps the size taken at opening, so a file
    // that grows meanwhile is read only up to that size.
    while (done < bytes.size()) {
        const ::ssize_t got = ::read(file.fd(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw LscError(stage, path, std::string("cannot read the file: ") + std::strerror(errno));
        if (got == 0) break;  // shorter than it was: check what is there
        done += static_cast<std::size_t>(got);
    }
    // Drops the zero-filled tail after a short read, which would otherwise be checked as if it
    // were file data.
    bytes.resize(done);
    try {
        return check_pcd_bytes(bytes.data(), bytes.size());
    } catch (const LscError& e) {
        throw LscError(stage, path, "not a readable PCD file: " + e.reason());
    }
}

}  // namespace lsc::pc_point
