// ".npz" archives: written here (ZIP records around libdeflate streams), read
// with libzip.
//
// An archive is written into a hidden file next to the target and renamed into
// place on success, so a failed write never leaves a partial archive under the
// final name.
#include "imaging/npz.h"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>

#include "base/error.h"
#include "base/parallel.h"
#include "base/safe_write.h"
#include "imaging/word_deflate.h"

namespace lsc::pc_image {
namespace {

static_assert(std::endian::native == std::endian::little,
              "NPY members are written little-endian straight from memory");

const char* const kWriteStage = "Writing array archive";
const char* const kReadStage = "Reading array archive";
const char kMagic[] = "\x93NUMPY";  // six bytes plus the terminating zero
constexpr std::size_t kMagicLen = 6;

// Members are deflated in pieces of this many bytes, on all cores; a piece's
// compressed bytes are written as soon as the pieces before it are, and at most
// kPiecesAhead pieces are held compressed and unwritten.
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;
constexpr std::size_t kPiecesAhead = 6;

std::size_t element_count(const std::vector<std::size_t>& shape, const std::string& stage,
                          const std::string& path, const std::string& key) {
    std::size_t n = 1;
    for (std::size_t d : shape) {
        if (d != 0 && n > std::numeric_limits<std::size_t>::max() / 8 / d) {
            throw LscError(stage, path, "array \"" + key + "\" is too large");
        }
        n *= d;
    }
    return n;
}

std::string shape_text(const std::vector<std::size_t>& shape) {
    if (shape.empty()) return "()";
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    if (shape.size() == 1) out += ",";
    return out + ")";
}

// NPY 1.0: magic, version 1.0, little-endian uint16 header length, then the
// header dict padded with spaces and closed by '\n' so that the data starts
// at a multiple of 64 bytes.
std::string npy_header(const char* descr, const std::vector<std::size_t>& shape,
                       const std::string& path, const std::string& key) {
    const std::string dict = std::string("{'descr': '") + descr +
                             "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
    const std::size_t unpadded = kMagicLen + 2 + 2 + dict.size() + 1;
    const std::size_t pad = (64 - unpadded % 64) % 64;
    const std::size_t header_len = dict.size() + pad + 1;
    if (header_len > 0xFFFF) {
        throw LscError(kWriteStage, path, "array \"" + key + "\" has too many dimensions");
    }
    std::string out(kMagic, kMagicLen);
    out += '\x01';
    out += '\x00';
    out += static_cast<char>(header_len & 0xFF);
    out += static_cast<char>((header_len >> 8) & 0xFF);
    out += dict;
    out.append(pad, ' ');
    out += '\n';
    return out;
}

// ---------------------------------------------------------------------------
// Writing
//
// The archive is laid out here rather than by libzip so that members can be
// deflated in pieces on all cores (word_deflate.h) and written while the next
// pieces are compressed: per member a local header (its sums filled in once the
// member is written), the deflate stream, and at the end the central directory.
// The NPY header goes first as a stored deflate block, so the array itself is
// compressed straight from the caller's memory without being copied. Sizes and
// offsets that do not fit 32 bits move to ZIP64 fields.

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & kMax32));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// One member: its name, the stored block holding the NPY header, the array, and
// what is known once it is written (sums and offset).
struct PackedMember {
    std::string name;
    std::string prefix;
    const unsigned char* data = nullptr;
    const std::function<void(std::size_t, std::size_t, double*)>* generate = nullptr;
    std::uint64_t data_size = 0;
    std::size_t row_bytes = 0;
    bool zip64 = false;        // sizes in a ZIP64 field, decided before writing
    std::uint64_t size = 0;    // uncompressed: NPY header plus data
    std::uint64_t comp_size = 0;
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;  // of the local header in the file
};

PackedMember plan_member(const std::string& name, const std::string& header,
                         const unsigned char* data, std::uint64_t data_size, std::size_t row_bytes) {
    PackedMember m;
    m.name = name;
    m.data = data;
    m.data_size = data_size;
    m.row_bytes = row_bytes;
    m.size = header.size() + data_size;
    // Stored blocks, not final: BFINAL 0, BTYPE 00, LEN, NLEN, the bytes.
    for (std::size_t at = 0; at < header.size(); at += 0xFFFF) {
        const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(0xFFFF, header.size() - at));
        m.prefix += '\0';
        put16(m.prefix, len);
        put16(m.prefix, static_cast<std::uint16_t>(~len));
        m.prefix.append(header, at, len);
    }
    m.crc = libdeflate_crc32(0, header.data(), header.size());
    // The local header is written before the compressed size is known: it
    // takes the ZIP64 form whenever the largest possible size needs it.
    const std::uint64_t most = m.prefix.size() + deflate_words_bound(data_size) + 16;
    m.zip64 = m.size >= kMax32 || most >= kMax32;
    return m;
}

// MS-DOS date and time of the members, in local time like other archivers.
void dos_time(std::time_t t, std::uint16_t& time, std::uint16_t& date) {
    std::tm tm{};
    localtime_r(&t, &tm);
    if (tm.tm_year < 80) {
        time = 0;
        date = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

bool name_is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string local_header(const PackedMember& m, std::uint16_t time, std::uint16_t date) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, m.zip64 ? 45 : 20);                     // version needed
    put16(h, name_is_ascii(m.name) ? 0 : 1u << 11);  // UTF-8 name
    put16(h, 8);                                     // deflate
    put16(h, time);
    put16(h, date);
    put32(h, m.crc);
    put32(h, m.zip64 ? kMax32 : static_cast<std::uint32_t>(m.comp_size));
    put32(h, m.zip64 ? kMax32 : static_cast<std::uint32_t>(m.size));
    put16(h, static_cast<std::uint16_t>(m.name.size()));
    put16(h, m.zip64 ? 20 : 0);
    h += m.name;
    if (m.zip64) {
        put16(h, 0x0001);
        put16(h, 16);
        put64(h, m.size);
        put64(h, m.comp_size);
    }
    return h;
}

std::string central_entry(const PackedMember& m, std::uint16_t time, std::uint16_t date) {
    // Both sizes go to the ZIP64 field when the local header has them there.
    std::string extra;
    if (m.zip64) {
        put64(extra, m.size);
        put64(extra, m.comp_size);
    }
    if (m.offset >= kMax32) put64(extra, m.offset);
    const bool zip64 = !extra.empty();
    std::string h;
    put32(h, 0x02014b50);
    put16(h, (3u << 8) | 45);  // made by: Unix, 4.5
    put16(h, zip64 ? 45 : 20);
    put16(h, name_is_ascii(m.name) ? 0 : 1u << 11);
    put16(h, 8);
    put16(h, time);
    put16(h, date);
    put32(h, m.crc);
    put32(h, m.zip64 ? kMax32 : static_cast<std::uint32_t>(m.comp_size));
    put32(h, m.zip64 ? kMax32 : static_cast<std::uint32_t>(m.size));
    put16(h, static_cast<std::uint16_t>(m.name.size()));
    put16(h, zip64 ? static_cast<std::uint16_t>(extra.size() + 4) : 0);
    put16(h, 0);                // comment
    put16(h, 0);                // disk
    put16(h, 0);                // internal attributes
    put32(h, 0100644u << 16);   // external: regular file, rw-r--r--
    put32(h, m.offset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(m.offset));
    h += m.name;
    if (zip64) {
        put16(h, 0x0001);
        put16(h, static_cast<std::uint16_t>(extra.size()));
        h += extra;
    }
    return h;
}

std::string end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size) {
    std::string h;
    const bool zip64 = count >= 0xFFFF || cd_offset >= kMax32 || cd_size >= kMax32;
    if (zip64) {
        const std::uint64_t record_at = cd_offset + cd_size;
        put32(h, 0x06064b50);
        put64(h, 44);  // size of the rest of the record
        put16(h, (3u << 8) | 45);
        put16(h, 45);
        put32(h, 0);
        put32(h, 0);
        put64(h, count);
        put64(h, count);
        put64(h, cd_size);
        put64(h, cd_offset);
        put32(h, 0x07064b50);  // locator
        put32(h, 0);
        put64(h, record_at);
        put32(h, 1);
    }
    put32(h, 0x06054b50);
    put16(h, 0);
    put16(h, 0);
    put16(h, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    put16(h, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    put32(h, cd_size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_size));
    put32(h, cd_offset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_offset));
    put16(h, 0);
    return h;
}

std::string zip_open_message(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return msg;
}

struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// ---------------------------------------------------------------------------
// Reading

void read_exact(zip_file_t* file, void* out, std::uint64_t n, const std::string& path,
                const std::string& member) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
        const zip_int64_t got = zip_fread(file, dst, n);
        if (got < 0) {
            throw LscError(kReadStage, path,
                           "member \"" + member + "\": " + zip_file_strerror(file));
        }
        if (got == 0) throw LscError(kReadStage, path, "member \"" + member + "\" is truncated");
        dst += got;
        n -= static_cast<std::uint64_t>(got);
    }
}

// Value text following 'name': in an NPY header dict.
std::size_t find_value(const std::string& dict, const std::string& name) {
    std::size_t at = dict.find("'" + name + "'");
    if (at == std::string::npos) at = dict.find("\"" + name + "\"");
    if (at == std::string::npos) return std::string::npos;
    at = dict.find(':', at + name.size() + 2);
    if (at == std::string::npos) return std::string::npos;
    ++at;
    while (at < dict.size() && dict[at] == ' ') ++at;
    return at;
}

struct ParsedHeader {
    std::string descr;
    bool fortran_order = false;
    std::vector<std::size_t> shape;
};

ParsedHeader parse_header(const std::string& dict, const std::string& path,
                          const std::string& member) {
    auto bad = [&](const std::string& what) {
        return LscError(kReadStage, path, "member \"" + member + "\": " + what);
    };
    ParsedHeader h;

    std::size_t at = find_value(dict, "descr");
    if (at == std::string::npos || at >= dict.size() || (dict[at] != '\'' && dict[at] != '"')) {
        throw bad("NPY header has no element type");
    }
    const std::size_t end = dict.find(dict[at], at + 1);
    if (end == std::string::npos) throw bad("NPY header is malformed");
    h.descr = dict.substr(at + 1, end - at - 1);

    at = find_value(dict, "fortran_order");
    if (at == std::string::npos) throw bad("NPY header has no storage order");
    if (dict.compare(at, 4, "True") == 0) {
        h.fortran_order = true;
    } else if (dict.compare(at, 5, "False") != 0) {
        throw bad("NPY header is malformed");
    }

    at = find_value(dict, "shape");
    if (at == std::string::npos || at >= dict.size() || dict[at] != '(') {
        throw bad("NPY header has no shape");
    }
    const std::size_t close = dict.find(')', at);
    if (close == std::string::npos) throw bad("NPY header is malformed");
    const std::string inner = dict.substr(at + 1, close - at - 1);
    std::size_t i = 0;
    while (i < inner.size()) {
        while (i < inner.size() && (inner[i] == ' ' || inner[i] == ',')) ++i;
        if (i >= inner.size()) break;
        std::size_t j = i;
        while (j < inner.size() && inner[j] >= '0' && inner[j] <= '9') ++j;
        if (j == i || j - i > 18) throw bad("NPY header has an invalid shape");
        h.shape.push_back(static_cast<std::size_t>(std::stoull(inner.substr(i, j - i))));
        i = j;
    }
    return h;
}

NpyArray read_member(zip_t* za, zip_uint64_t index, const std::string& path) {
    const char* raw_name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) throw LscError(kReadStage, path, zip_strerror(za));
    const std::string name = raw_name;
    const std::string suffix = ".npy";
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        throw LscError(kReadStage, path, "member \"" + name + "\" is not an NPY array");
    }
    zip_stat_t st;
    if (zip_stat_index(za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        throw LscError(kReadStage, path, "member \"" + name + "\": " + zip_strerror(za));
    }
    ZipFilePtr file(zip_fopen_index(za, index, 0));
    if (!file) throw LscError(kReadStage, path, "member \"" + name + "\": " + zip_strerror(za));

    unsigned char prefix[kMagicLen + 2];
    read_exact(file.get(), prefix, sizeof prefix, path, name);
    if (std::memcmp(prefix, kMagic, kMagicLen) != 0) {
        throw LscError(kReadStage, path, "member \"" + name + "\" is not an NPY array");
    }
    const int major = prefix[kMagicLen];
    std::uint64_t header_len = 0;
    std::uint64_t consumed = sizeof prefix;
    if (major == 1) {
        unsigned char len[2];
        read_exact(file.get(), len, 2, path, name);
        header_len = len[0] | (std::uint64_t{len[1]} << 8);
        consumed += 2;
    } else if (major == 2 || major == 3) {
        unsigned char len[4];
        read_exact(file.get(), len, 4, path, name);
        header_len = len[0] | (std::uint64_t{len[1]} << 8) | (std::uint64_t{len[2]} << 16) |
                     (std::uint64_t{len[3]} << 24);
        consumed += 4;
    } else {
        throw LscError(kReadStage, path,
                       "member \"" + name + "\" has unsupported NPY version " +
                           std::to_string(major));
    }
    if (header_len > st.size) {
        throw LscError(kReadStage, path, "member \"" + name + "\" is truncated");
    }
    std::string dict(header_len, '\0');
    read_exact(file.get(), dict.data(), header_len, path, name);
    consumed += header_len;

    const ParsedHeader h = parse_header(dict, path, name);
    if (h.fortran_order) {
        throw LscError(kReadStage, path, "member \"" + name + "\" is stored in Fortran order");
    }
    NpyArray out;
    out.key = name.substr(0, name.size() - suffix.size());
    out.shape = h.shape;
    const std::size_t count = element_count(h.shape, kReadStage, path, out.key);
    if (consumed + std::uint64_t{count} * 8 != st.size) {
        throw LscError(kReadStage, path,
                       "member \"" + name + "\" holds " + std::to_string(st.size - consumed) +
                           " data bytes, its shape " + shape_text(h.shape) + " needs " +
                           std::to_string(count * 8));
    }
    if (h.descr == "<f8") {
        std::vector<double> values(count);
        read_exact(file.get(), values.data(), count * 8, path, name);
        out.values = std::move(values);
    } else if (h.descr == "<i8") {
        std::vector<std::int64_t> values(count);
        read_exact(file.get(), values.data(), count * 8, path, name);
        out.values = std::move(values);
    } else {
        throw LscError(kReadStage, path,
                       "member \"" + name + "\" has unsupported element type '" + h.descr + "'");
    }
    return out;
}

// Time stamp of the archive members: now, or SOURCE_DATE_EPOCH when it is set
// (seconds since 1970), so that runs of the same scans can give identical bytes.
std::time_t member_time() {
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        const long long v = std::strtoll(epoch, &end, 10);
        if (end != epoch && *end == '\0' && v >= 0) return static_cast<std::time_t>(v);
    }
    return std::time(nullptr);
}

// A piece of a member's deflate stream: which bytes of which member, and once
// compressed, its bytes and the CRC-32 of the array bytes it holds.
struct Piece {
    std::size_t member;
    std::uint64_t begin, end;
    bool first, last;  // of its member
};

struct DeflatedPiece {
    std::unique_ptr<unsigned char[]> bytes;  // uninitialised past size
    std::size_t size = 0;
    std::uint32_t crc = 0;
};

// Every member cut into pieces of kPieceBytes (an empty member is one empty piece).
std::vector<Piece> cut_into_pieces(const std::vector<PackedMember>& members) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::uint64_t n = members[i].data_size;
        std::uint64_t at = 0;
        do {
            const std::uint64_t end = std::min<std::uint64_t>(n, at + kPieceBytes);
            pieces.push_back({i, at, end, at == 0, end == n});
            at = end;
        } while (at < n);
    }
    return pieces;
}

DeflatedPiece deflate_piece(const Piece& p, const PackedMember& m) {
    DeflatedPiece d;
    const auto n = static_cast<std::size_t>(p.end - p.begin);
    d.bytes.reset(new unsigned char[deflate_words_bound(n)]);
    auto begin = static_cast<std::size_t>(p.begin);
    auto end = static_cast<std::size_t>(p.end);
    const unsigned char* data = m.data;
    std::vector<double> made;
    if (m.generate != nullptr) {
        // The piece's values and the row before them, which its matches may
        // reach back to: the encoder sees the same bytes at the same distances.
        const std::size_t from = begin - std::min(begin, std::max<std::size_t>(m.row_bytes, 8));
        base::size_large(made, (end - from) / 8);
        (*m.generate)(from / 8, made.size(), made.data());
        data = reinterpret_cast<const unsigned char*>(made.data());
        begin -= from;
        end -= from;
    }
    d.size = deflate_words(data, begin, end, m.row_bytes, p.last, d.bytes.get());
    // A null buffer resets the sum, as in zlib: an empty piece adds nothing.
    d.crc = n > 0 ? libdeflate_crc32(0, data + begin, n) : 0;
    return d;
}

}  // namespace

void write_npz_views(const std::string& path, const std::vector<NpyView>& members) {
    struct Checked {
        std::string header;
        const unsigned char* data;
        std::uint64_t size;
    };
    std::set<std::string> keys;
    std::vector<Checked> checked;
    checked.reserve(members.size());
    for (const NpyView& m : members) {
        if (m.key.empty()) throw LscError(kWriteStage, path, "an array has an empty key");
        if (!keys.insert(m.key).second) {
            throw LscError(kWriteStage, path, "key \"" + m.key + "\" appears twice");
        }
        const std::size_t count = element_count(m.shape, kWriteStage, path, m.key);
        if ((m.f8 != nullptr) + (m.i8 != nullptr) + (m.generate != nullptr) > 1) {
            throw LscError(kWriteStage, path, "array \"" + m.key + "\" has two element types");
        }
        if (m.f8 == nullptr && m.i8 == nullptr && !m.generate && count > 0) {
            throw LscError(kWriteStage, path, "array \"" + m.key + "\" has no data");
        }
        const bool is_int = m.i8 != nullptr;
        checked.push_back({npy_header(is_int ? "<i8" : "<f8", m.shape, path, m.key),
                           is_int ? reinterpret_cast<const unsigned char*>(m.i8)
                                  : reinterpret_cast<const unsigned char*>(m.f8),
                           std::uint64_t{count} * 8});
    }

    std::vector<PackedMember> packed;
    packed.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        packed.push_back(plan_member(members[i].key + ".npy", checked[i].header, checked[i].data,
                                     checked[i].size, members[i].row * 8));
        if (members[i].generate) packed.back().generate = &members[i].generate;
    }
    std::uint16_t time = 0, date = 0;
    dos_time(member_time(), time, date);

    // Pieces are compressed on all cores, a few ahead, and written in order by
    // the worker whose piece is next (make_in_order), while the other goes on
    // compressing; each member's local header is written again with its sums
    // once it is complete.
    // Small archives (a few values, or one piece) are not worth a thread.
    const std::vector<Piece> pieces = cut_into_pieces(packed);
    std::uint64_t data_bytes = 0;
    for (const PackedMember& m : packed) data_bytes += m.data_size;
    const unsigned workers = data_bytes <= kPieceBytes ? 1u : base::worker_count();
    base::PartFile file(path, kWriteStage);
    std::uint64_t body = 0;
    base::make_in_order<DeflatedPiece>(
        pieces.size(), workers, kPiecesAhead,
        [&](std::size_t k) { return deflate_piece(pieces[k], packed[pieces[k].member]); },
        [&](std::size_t k, DeflatedPiece d) {
            const Piece& p = pieces[k];
            PackedMember& m = packed[p.member];
            if (p.first) {
                m.offset = file.size();
                const std::string planned = local_header(m, time, date);
                file.write(planned.data(), planned.size());
                file.write(m.prefix.data(), m.prefix.size());
                body = 0;
            }
            file.write(d.bytes.get(), d.size);
            body += d.size;
            if (p.end > p.begin) {
                m.crc = static_cast<std::uint32_t>(
                    ::crc32_combine(m.crc, d.crc, static_cast<z_off_t>(p.end - p.begin)));
            }
            if (!p.last) return;
            m.comp_size = m.prefix.size() + body;
            if (!m.zip64 && m.comp_size >= kMax32) {
                throw LscError(
                    kWriteStage, path,
                    "array \"" + members[p.member].key + "\" compressed larger than planned");
            }
            const std::string local = local_header(m, time, date);
            file.write_at(m.offset, local.data(), local.size());
        });
    std::string central;
    for (const PackedMember& m : packed) central += central_entry(m, time, date);
    central += end_records(packed.size(), file.size(), central.size());
    file.write(central.data(), central.size());
    file.commit();
}

void write_npz(const std::string& path, const std::vector<NpyArray>& members) {
    std::vector<NpyView> views;
    views.reserve(members.size());
    for (const NpyArray& m : members) {
        NpyView v{m.key, m.shape};
        const std::size_t count = element_count(m.shape, kWriteStage, path, m.key);
        std::size_t held = 0;
        if (const auto* d = std::get_if<std::vector<double>>(&m.values)) {
            v.f8 = d->data();
            held = d->size();
        } else {
            const auto& n = std::get<std::vector<std::int64_t>>(m.values);
            v.i8 = n.data();
            held = n.size();
            if (v.i8 == nullptr && count == 0) {
                static const std::int64_t none = 0;
                v.i8 = &none;  // keep the integer type of an empty array
            }
        }
        if (held != count) {
            throw LscError(kWriteStage, path,
                           "array \"" + m.key + "\" holds " + std::to_string(held) +
                               " values, its shape " + shape_text(m.shape) + " needs " +
                               std::to_string(count));
        }
        views.push_back(std::move(v));
    }
    write_npz_views(path, views);
}

std::vector<NpyArray> read_npz(const std::string& path) {
    int code = 0;
    ZipPtr za(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!za) throw LscError(kReadStage, path, "cannot open the file: " + zip_open_message(code));
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    if (n < 0) throw LscError(kReadStage, path, zip_strerror(za.get()));
    std::vector<NpyArray> out;
    out.reserve(static_cast<std::size_t>(n));
    for (zip_int64_t i = 0; i < n; ++i) {
        out.push_back(read_member(za.get(), static_cast<zip_uint64_t>(i), path));
    }
    return out;
}

namespace {
void check_size(std::size_t held, std::size_t needed, const std::string& key) {
    if (held != needed) {
        throw LscError(kWriteStage, "",
                       "raster \"" + key + "\" holds " + std::to_string(held) +
                           " values where its size needs " + std::to_string(needed));
    }
}
}  // namespace

NpyView npy_view(const std::string& key, const Grid& grid) {
    check_size(grid.data.size(), grid.H * grid.W, key);
    return NpyView{key, {grid.H, grid.W}, grid.data.data(), nullptr, grid.W};
}

NpyView npy_view(const std::string& key, const Grid3& grid) {
    check_size(grid.data.size(), grid.H * grid.W * 3, key);
    return NpyView{key, {grid.H, grid.W, 3}, grid.data.data(), nullptr, 3 * grid.W};
}

NpyView npy_view(const std::string& key, const CoordMap& map) {
    check_size(map.data.size(), 2 * map.H * map.W, key);
    return NpyView{key, {2, map.H, map.W}, map.data.data(), nullptr, map.W};
}

NpyView coordinate_map_view(const std::string& key, const SampleGrid& grid) {
    NpyView v{key, {2, grid.H, grid.W}, nullptr, nullptr, grid.W};
    v.generate = [grid](std::size_t first, std::size_t count, double* out) {
        // Row by row from the first value's layer, row and column.
        const std::size_t cells = grid.H * grid.W;
        if (count == 0 || cells == 0) return;
        bool x_layer = first < cells;
        std::size_t r = (first % cells) / grid.W, c = (first % cells) % grid.W;
        for (double* const end = out + count; out < end;) {
            const std::size_t run = std::min<std::size_t>(grid.W - c, end - out);
            if (x_layer) {
                for (std::size_t k = 0; k < run; ++k) *out++ = grid.x(c + k);
            } else {
                out = std::fill_n(out, run, grid.y(r));
            }
            c = 0;
            if (++r == grid.H) r = 0, x_layer = false;
        }
    };
    return v;
}

}  // namespace lsc::pc_image
