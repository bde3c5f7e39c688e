// ".npz" archives on libzip.
//
// Each member is streamed into the archive from a small callback source that
// serves the NPY header followed by the caller's buffer, so no array is copied
// while it is compressed. Because the source reports its size up front, libzip
// switches a member to ZIP64 records on its own once it can exceed 4 GiB.
// libzip writes the archive into a temporary file next to the target and
// renames it into place on success, so a failed write never leaves a partial
// archive under the final name.
#include "imaging/npz.h"
#include "imaging/writers.h"

#include <zip.h>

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

namespace lsc::pc_image {
namespace {

static_assert(std::endian::native == std::endian::little,
              "NPY members are written little-endian straight from memory");

const char* const kWriteStage = "Writing array archive";
const char* const kReadStage = "Reading array archive";
const char kMagic[] = "\x93NUMPY";  // six bytes plus the terminating zero
constexpr std::size_t kMagicLen = 6;

// Deflate level. On floating-point rasters the fastest level compresses as
// well as zlib's default (about 1.35 : 1 on depth maps, the default gaining
// under 0.2 %) at two thirds of the time; see bench/align_bench.cpp.
constexpr zip_uint32_t kDeflateLevel = 1;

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

// State of one member's callback source: header bytes, then the raw array.
struct MemberSource {
    std::string header;
    const unsigned char* data = nullptr;
    std::uint64_t data_size = 0;
    std::uint64_t pos = 0;
    std::time_t mtime = 0;
    zip_error_t error{};
};

zip_int64_t member_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* src = static_cast<MemberSource*>(state);
    const std::uint64_t total = src->header.size() + src->data_size;
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            src->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto* out = static_cast<unsigned char*>(data);
            std::uint64_t done = 0;
            while (done < len && src->pos < total) {
                std::uint64_t n;
                if (src->pos < src->header.size()) {
                    n = std::min<std::uint64_t>(len - done, src->header.size() - src->pos);
                    std::memcpy(out + done, src->header.data() + src->pos, n);
                } else {
                    const std::uint64_t off = src->pos - src->header.size();
                    n = std::min<std::uint64_t>(len - done, src->data_size - off);
                    std::memcpy(out + done, src->data + off, n);
                }
                done += n;
                src->pos += n;
            }
            return static_cast<zip_int64_t>(done);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = total;
            st->mtime = src->mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&src->error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;  // the state belongs to write_npz_views
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// libzip removes an archive that ends up without entries, so the empty
// archive (just the end-of-central-directory record) is written by hand.
void write_empty_archive(const std::string& path) {
    const std::string tmp = temp_path_beside(path);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        const char eocd[22] = {'P', 'K', 5, 6};
        out.write(eocd, sizeof eocd);
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
            throw LscError(kWriteStage, path, "cannot write the file: " + std::string(std::strerror(errno)));
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw LscError(kWriteStage, path, "cannot write the file: " + ec.message());
    }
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

}  // namespace

void write_npz_views(const std::string& path, const std::vector<NpyView>& members) {
    std::set<std::string> keys;
    std::vector<MemberSource> sources(members.size());
    const std::time_t now = member_time();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const NpyView& m = members[i];
        if (m.key.empty()) throw LscError(kWriteStage, path, "an array has an empty key");
        if (!keys.insert(m.key).second) {
            throw LscError(kWriteStage, path, "key \"" + m.key + "\" appears twice");
        }
        const std::size_t count = element_count(m.shape, kWriteStage, path, m.key);
        if (m.f8 != nullptr && m.i8 != nullptr) {
            throw LscError(kWriteStage, path, "array \"" + m.key + "\" has two element types");
        }
        if (m.f8 == nullptr && m.i8 == nullptr && count > 0) {
            throw LscError(kWriteStage, path, "array \"" + m.key + "\" has no data");
        }
        const bool is_int = m.i8 != nullptr;
        MemberSource& src = sources[i];
        src.header = npy_header(is_int ? "<i8" : "<f8", m.shape, path, m.key);
        src.data = is_int ? reinterpret_cast<const unsigned char*>(m.i8)
                          : reinterpret_cast<const unsigned char*>(m.f8);
        src.data_size = std::uint64_t{count} * 8;
        src.mtime = now;
        zip_error_init(&src.error);
    }
    struct ErrorFini {
        std::vector<MemberSource>& s;
        ~ErrorFini() {
            for (MemberSource& m : s) zip_error_fini(&m.error);
        }
    } fini{sources};

    if (members.empty()) {
        write_empty_archive(path);
        return;
    }

    int code = 0;
    ZipPtr za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!za) throw LscError(kWriteStage, path, "cannot open the file: " + zip_open_message(code));

    for (std::size_t i = 0; i < members.size(); ++i) {
        zip_source_t* src = zip_source_function(za.get(), member_callback, &sources[i]);
        if (src == nullptr) throw LscError(kWriteStage, path, zip_strerror(za.get()));
        const zip_int64_t index =
            zip_file_add(za.get(), (members[i].key + ".npy").c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            throw LscError(kWriteStage, path, zip_strerror(za.get()));
        }
        if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     kDeflateLevel) != 0) {
            throw LscError(kWriteStage, path, zip_strerror(za.get()));
        }
    }
    // Compression and the rename into place happen here.
    if (zip_close(za.get()) != 0) {
        throw LscError(kWriteStage, path, "cannot write the file: " +
                                              std::string(zip_strerror(za.get())));
    }
    (void)za.release();  // closed successfully: libzip has freed it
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
    return NpyView{key, {grid.H, grid.W}, grid.data.data(), nullptr};
}

NpyView npy_view(const std::string& key, const Grid3& grid) {
    check_size(grid.data.size(), grid.H * grid.W * 3, key);
    return NpyView{key, {grid.H, grid.W, 3}, grid.data.data(), nullptr};
}

NpyView npy_view(const std::string& key, const CoordMap& map) {
    check_size(map.data.size(), 2 * map.H * map.W, key);
    return NpyView{key, {2, map.H, map.W}, map.data.data(), nullptr};
}

}  // namespace lsc::pc_image
