#include "geometry/ply_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/regular_file.h"
#include "geometry/library.h"
#include "geometry/mesh_check.h"
#include "geometry/parallel.h"
#include "geometry/ply_format.h"

namespace lsc::pc_mesh {

namespace {

using ply::PlyElement;
using ply::PlyFormat;
using ply::PlyHeader;
using ply::PlyProperty;
using ply::PlyType;
using ::lsc::TriangleMesh;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw LscError(kReadingMeshStage, path, reason);
}

// ---------------------------------------------------------------------------
// The file, read whole

struct FileBytes {
    detail::ScratchArray<char> data;
    std::size_t size = 0;
    std::string_view view() const { return {&data[0], size}; }
};

/// Reads [begin, end) of the file into out[0, end - begin); returns the bytes
/// read (fewer at the end of a file that shrank meanwhile).
std::size_t read_range(const std::string& path, int fd, char* out, std::size_t begin,
                       std::size_t end) {
    std::size_t at = begin;
    while (at < end) {
        const ::ssize_t got = ::pread(fd, out + (at - begin), end - at, static_cast<::off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(path, std::string("cannot be read: ") + std::strerror(errno));
        }
        if (got == 0) break;
        at += static_cast<std::size_t>(got);
    }
    return at - begin;
}

/// The whole file in memory, read by plain reads (in parts on all cores when it
/// is large). A file that shrinks meanwhile is taken as it was read, and the
/// checks then find it truncated; nothing is mapped, so a file cut short by
/// another program cannot fault the process.
FileBytes read_whole(const std::string& path) {
    const base::RegularFile file(path);  // never waits on a pipe or device
    if (!file.ok()) fail(path, file.error());
    const int fd = file.fd();
    const auto want = static_cast<std::size_t>(file.size());
    FileBytes bytes{detail::ScratchArray<char>(want + 1), 0};
    constexpr std::size_t kMinBytesPerWorker = std::size_t{8} << 20;
    const unsigned workers = detail::workers_for(want, kMinBytesPerWorker);
    std::vector<std::size_t> got(workers, 0);
    detail::run_workers(workers, [&](unsigned w) {
        const std::size_t b = detail::share_begin(want, workers, w);
        const std::size_t e = detail::share_begin(want, workers, w + 1);
        got[w] = read_range(path, fd, &bytes.data[0] + b, b, e);
    });
    // The file is whole up to the first part that came up short.
    for (unsigned w = 0; w < workers; ++w) {
        bytes.size += got[w];
        if (got[w] < detail::share_begin(want, workers, w + 1) - detail::share_begin(want, workers, w)) break;
    }
    if (bytes.size == 0) fail(path, "is empty (0 bytes)");
    return bytes;
}

// ---------------------------------------------------------------------------
// Values

enum class Kind : std::uint8_t { I8, U8, I16, U16, I32, U32, F32, F64 };

Kind kind_of(const PlyType& t) {
    if (t.is_float) return t.size == 4 ? Kind::F32 : Kind::F64;
    switch (t.size) {
        case 1: return t.is_signed ? Kind::I8 : Kind::U8;
        case 2: return t.is_signed ? Kind::I16 : Kind::U16;
        default: return t.is_signed ? Kind::I32 : Kind::U32;
    }
}

template <class T>
T load_raw(const unsigned char* p, bool swap) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if (swap) {
        if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    }
    return v;
}

/// A binary value widened to double, as the library's reader widens it.
double load_value(const unsigned char* p, Kind k, bool swap) {
    switch (k) {
        case Kind::I8: return static_cast<std::int8_t>(p[0]);
        case Kind::U8: return p[0];
        case Kind::I16: return static_cast<std::int16_t>(load_raw<std::uint16_t>(p, swap));
        case Kind::U16: return load_raw<std::uint16_t>(p, swap);
        case Kind::I32: return static_cast<std::int32_t>(load_raw<std::uint32_t>(p, swap));
        case Kind::U32: return load_raw<std::uint32_t>(p, swap);
        case Kind::F32: return std::bit_cast<float>(load_raw<std::uint32_t>(p, swap));
        case Kind::F64: return std::bit_cast<double>(load_raw<std::uint64_t>(p, swap));
    }
    return 0;
}

/// A binary integer (list lengths and indices; never a float type).
std::int64_t load_integer(const unsigned char* p, Kind k, bool swap) {
    return static_cast<std::int64_t>(load_value(p, k, swap));
}

/// One ASCII word as the library's reader takes it, or false when this reader is
/// not sure to read it the same: integers in the range of their type, reals that
/// are finite (and within float range for float properties). The accepted words
/// are a subset of what the file check accepts.
bool parse_word(std::string_view w, Kind k, double& out) {
    if (w.size() >= 256) return false;
    if (!w.empty() && w[0] == '+') {
        w.remove_prefix(1);
        if (!w.empty() && (w[0] == '+' || w[0] == '-')) return false;
    }
    if (w.empty()) return false;
    const char* const end = w.data() + w.size();
    if (k == Kind::F32 || k == Kind::F64) {
        double v = 0;
        const auto [ptr, ec] = std::from_chars(w.data(), end, v);
        if (ec != std::errc() || ptr != end || !std::isfinite(v)) return false;
        if (k == Kind::F32 && (v < -FLT_MAX || v > FLT_MAX)) return false;
        out = v;
        return true;
    }
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(w.data(), end, v);
    if (ec != std::errc() || ptr != end) return false;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    switch (k) {
        case Kind::I8: lo = INT8_MIN, hi = INT8_MAX; break;
        case Kind::U8: hi = UINT8_MAX; break;
        case Kind::I16: lo = INT16_MIN, hi = INT16_MAX; break;
        case Kind::U16: hi = UINT16_MAX; break;
        case Kind::I32: lo = INT32_MIN, hi = INT32_MAX; break;
        default: hi = UINT32_MAX; break;
    }
    if (v < lo || v > hi) return false;
    out = static_cast<double>(v);
    return true;
}

// ---------------------------------------------------------------------------
// What the library takes from the file

/// Vertex properties the library keeps: slot 0-2 position, 3-5 normal, 6-8 colour.
constexpr const char* kSlotNames[9] = {"x", "y", "z", "nx", "ny", "nz", "red", "green", "blue"};

struct Plan {
    std::size_t vertex = kNone;      // element index
    std::size_t face = kNone;        // element index of "face", if any
    std::size_t face_list = kNone;   // property index of its index list, if any
    std::vector<int> slots;          // per vertex property: slot, or -1
    bool normals = false;
    bool colours = false;
    /// Element e is the face element with its index list.
    bool takes_faces(std::size_t e) const { return e == face && face_list != kNone; }
};

/// The layouts read here, for which the library's callbacks amount to "property
/// p of vertex row r sets component c of vertex r". Everything else is left to
/// the library itself.
bool make_plan(const PlyHeader& header, Plan& plan) {
    if (!header.plain) return false;
    for (std::size_t e = 0; e < header.elements.size(); ++e) {
        const std::string& name = header.elements[e].name;
        if (name == "vertex") {
            if (plan.vertex != kNone) return false;
            plan.vertex = e;
        } else if (name == "face") {
            if (plan.face != kNone) return false;
            plan.face = e;
        }
    }
    if (plan.vertex == kNone) return false;
    const PlyElement& vertex = header.elements[plan.vertex];
    if (vertex.count == 0) return false;

    int where[9];
    std::fill(std::begin(where), std::end(where), -1);
    plan.slots.assign(vertex.properties.size(), -1);
    for (std::size_t p = 0; p < vertex.properties.size(); ++p) {
        const PlyProperty& prop = vertex.properties[p];
        for (int s = 0; s < 9; ++s) {
            if (prop.name != kSlotNames[s]) continue;
            if (where[s] >= 0 || prop.is_list) return false;
            where[s] = static_cast<int>(p);
            plan.slots[p] = s;
        }
    }
    // Each group is whole or absent, and its third member comes last: the library
    // moves to the next vertex after the third.
    bool present[3];
    for (int g = 0; g < 3; ++g) {
        const int a = where[3 * g], b = where[3 * g + 1], c = where[3 * g + 2];
        const int found = (a >= 0) + (b >= 0) + (c >= 0);
        if (found != 0 && found != 3) return false;
        if (found == 3 && (c < a || c < b)) return false;
        present[g] = found == 3;
    }
    if (!present[0]) return false;
    plan.normals = present[1];
    plan.colours = present[2];

    if (plan.face != kNone) {
        const PlyElement& face = header.elements[plan.face];
        std::size_t indices = kNone;
        std::size_t index = kNone;
        for (std::size_t p = 0; p < face.properties.size(); ++p) {
            if (face.properties[p].name == "vertex_indices") {
                if (indices != kNone) return false;
                indices = p;
            } else if (face.properties[p].name == "vertex_index") {
                if (index != kNone) return false;
                index = p;
            }
        }
        if (indices != kNone && index != kNone) return false;
        plan.face_list = indices != kNone ? indices : index;
        if (plan.face_list != kNone) {
            const PlyProperty& list = face.properties[plan.face_list];
            if (!list.is_list || list.value_type.is_float) return false;
            // Polygons are split using the vertex positions read so far.
            if (face.count > 0 && plan.face < plan.vertex) return false;
        }
    }
    return true;
}

/// The plan without the vertex colours: their values are still read past (and
/// checked), but stored nowhere.
void leave_out_colours(Plan& plan) {
    plan.colours = false;
    for (int& slot : plan.slots) {
        if (slot >= 6) slot = -1;
    }
}

enum class Outcome { Read, Unsure };

/// The library's split of a polygon (three or more indices of the mesh's
/// vertices) into triangles, appended to mesh.triangles_. False when it could
/// not split the polygon.
bool ear_clip(TriangleMesh& mesh, const std::vector<unsigned int>& face) {
    std::vector<Eigen::Vector3d> corners;
    corners.reserve(face.size());
    for (unsigned int v : face) corners.push_back(mesh.vertices_[v]);
    std::vector<Eigen::Vector3i> local;
    const bool ok = library::ear_clip(corners, local);
    for (const Eigen::Vector3i& t : local) {
        mesh.triangles_.emplace_back(static_cast<int>(face[static_cast<std::size_t>(t[0])]),
                                     static_cast<int>(face[static_cast<std::size_t>(t[1])]),
                                     static_cast<int>(face[static_cast<std::size_t>(t[2])]));
    }
    return ok;
}

/// Adds the triangles of one face, as the library does. False when the library
/// could not split the polygon.
bool add_face(TriangleMesh& mesh, std::vector<unsigned int>& face) {
    if (face.size() == 3) {
        mesh.triangles_.emplace_back(static_cast<int>(face[0]), static_cast<int>(face[1]),
                                     static_cast<int>(face[2]));
        return true;
    }
    return ear_clip(mesh, face);
}

void size_vertex_arrays(const Plan& plan, std::size_t n, TriangleMesh& mesh) {
    mesh = TriangleMesh();
    base::size_large(mesh.vertices_, n);
    if (plan.normals) base::size_large(mesh.vertex_normals_, n);
    if (plan.colours) base::size_large(mesh.vertex_colors_, n);
}

inline void store(TriangleMesh& mesh, std::size_t row, int slot, double value) {
    if (slot < 3) {
        mesh.vertices_[row](slot) = value;
    } else if (slot < 6) {
        mesh.vertex_normals_[row](slot - 3) = value;
    } else {
        mesh.vertex_colors_[row](slot - 6) = value / 255.0;
    }
}

// ---------------------------------------------------------------------------
// Binary

struct BinaryReader {
    const PlyHeader& header;
    const Plan& plan;
    const unsigned char* data;  // the bytes of the file from offset `origin` on
    std::size_t size;           // of the whole file
    bool swap;
    TriangleMesh& mesh;
    std::size_t origin = 0;

    static constexpr std::size_t kMinRowsPerWorker = 1 << 16;

    /// The byte at file offset `pos`.
    const unsigned char* at(std::size_t pos) const { return data + (pos - origin); }

    struct VertexField {
        std::size_t offset;
        Kind kind;
        int slot;
    };

    /// The vertex properties that are kept, with their offsets in a row.
    std::vector<VertexField> vertex_fields() const {
        const PlyElement& e = header.elements[plan.vertex];
        std::vector<VertexField> fields;
        std::size_t offset = 0;
        for (std::size_t p = 0; p < e.properties.size(); ++p) {
            const PlyType& t = e.properties[p].value_type;
            if (plan.slots[p] >= 0) fields.push_back({offset, kind_of(t), plan.slots[p]});
            offset += static_cast<std::size_t>(t.size);
        }
        return fields;
    }

    /// Vertex rows [b, end) of one fixed size, row 0 at file offset `begin`,
    /// stored from vertex first + b on.
    void vertex_rows(const std::vector<VertexField>& fields, std::size_t begin, std::size_t row,
                     std::size_t first, std::size_t b, std::size_t end) const {
        for (std::size_t r = b; r < end; ++r) {
            const unsigned char* rec = at(begin + r * row);
            for (const VertexField& f : fields) store(mesh, first + r, f.slot, load_value(rec + f.offset, f.kind, swap));
        }
    }

    /// Vertex rows [first, first + count) of one fixed size, the first at file
    /// offset `begin`, on all cores.
    void fixed_vertices(std::size_t begin, std::size_t row, std::size_t first, std::size_t count) {
        const std::vector<VertexField> fields = vertex_fields();
        const unsigned workers = detail::workers_for(count, kMinRowsPerWorker);
        detail::for_shares(count, workers, [&](std::size_t b, std::size_t end) {
            vertex_rows(fields, begin, row, first, b, end);
        });
    }

    /// Walks one row of an element with lists from `pos`. Vertex values and face
    /// indices are taken when `vertex_row` / `faces` ask for them. False when the
    /// row runs past the file or breaks a rule of the file check.
    bool list_row(const PlyElement& e, std::size_t& pos, long vertex_row, bool faces,
                  std::vector<unsigned int>& face) {
        const std::uint64_t n_vertices = header.elements[plan.vertex].count;
        for (std::size_t p = 0; p < e.properties.size(); ++p) {
            const PlyProperty& prop = e.properties[p];
            if (!prop.is_list) {
                const auto sz = static_cast<std::size_t>(prop.value_type.size);
                if (sz > size - pos) return false;
                if (vertex_row >= 0 && plan.slots[p] >= 0) {
                    store(mesh, static_cast<std::size_t>(vertex_row), plan.slots[p],
                          load_value(at(pos), kind_of(prop.value_type), swap));
                }
                pos += sz;
                continue;
            }
            const auto csz = static_cast<std::size_t>(prop.count_type.size);
            if (csz > size - pos) return false;
            const std::int64_t n = load_integer(at(pos), kind_of(prop.count_type), swap);
            pos += csz;
            if (n < 0) return false;
            const auto item = static_cast<std::size_t>(prop.value_type.size);
            if (static_cast<std::uint64_t>(n) > (size - pos) / item) return false;
            if (faces && p == plan.face_list) {
                if (n < 3) return false;
                const Kind k = kind_of(prop.value_type);
                face.clear();
                for (std::int64_t i = 0; i < n; ++i) {
                    const std::int64_t index = load_integer(at(pos + static_cast<std::size_t>(i) * item), k, swap);
                    if (index < 0 || static_cast<std::uint64_t>(index) >= n_vertices) return false;
                    face.push_back(static_cast<unsigned int>(index));
                }
                if (!add_face(mesh, face)) return false;
            }
            pos += static_cast<std::size_t>(n) * item;
        }
        return true;
    }

    /// How the face rows lie when every row is a triangle: the bytes of a row,
    /// where its index list starts, and the types of the count and the indices.
    struct TriangleLayout {
        std::size_t row = 0;
        std::size_t list_offset = 0;
        Kind count_kind = Kind::U8;
        Kind index_kind = Kind::I32;
        std::size_t count_size = 0;
        std::size_t item = 0;
    };
    /// The face rows' layout if each were a triangle; false without a face
    /// element with an index list, or when its rows hold another list.
    bool triangle_layout(TriangleLayout& layout) const {
        if (plan.face == kNone || plan.face_list == kNone) return false;
        const PlyElement& e = header.elements[plan.face];
        TriangleLayout l;
        for (std::size_t p = 0; p < e.properties.size(); ++p) {
            const PlyProperty& prop = e.properties[p];
            if (p == plan.face_list) {
                l.list_offset = l.row;
                l.row += static_cast<std::size_t>(prop.count_type.size + 3 * prop.value_type.size);
            } else if (prop.is_list) {
                return false;
            } else {
                l.row += static_cast<std::size_t>(prop.value_type.size);
            }
        }
        if (l.row == 0) return false;
        const PlyProperty& list = e.properties[plan.face_list];
        l.count_kind = kind_of(list.count_type);
        l.index_kind = kind_of(list.value_type);
        l.count_size = static_cast<std::size_t>(list.count_type.size);
        l.item = static_cast<std::size_t>(list.value_type.size);
        layout = l;
        return true;
    }

    /// Face rows [b, end), row 0 at file offset `begin`, into triangles b ..
    /// end - 1 (already sized). False at the first row that is not a triangle
    /// or names a vertex that does not exist.
    bool triangle_rows(const TriangleLayout& l, std::size_t begin, std::size_t b, std::size_t end) const {
        const std::uint64_t n_vertices = header.elements[plan.vertex].count;
        for (std::size_t r = b; r < end; ++r) {
            const unsigned char* rec = at(begin + r * l.row + l.list_offset);
            if (load_integer(rec, l.count_kind, swap) != 3) return false;
            Eigen::Vector3i& t = mesh.triangles_[r];
            for (int k = 0; k < 3; ++k) {
                const std::int64_t index =
                    load_integer(rec + l.count_size + static_cast<std::size_t>(k) * l.item, l.index_kind, swap);
                if (index < 0 || static_cast<std::uint64_t>(index) >= n_vertices) return false;
                t(k) = static_cast<int>(index);
            }
        }
        return true;
    }

    /// Faces whose rows all hold triangles, on all cores. False (nothing kept)
    /// when a row is not a triangle or breaks a rule: the caller then walks them.
    bool fixed_triangles(std::size_t begin, std::size_t& end) {
        TriangleLayout l;
        if (!triangle_layout(l)) return false;
        const auto n = static_cast<std::size_t>(header.elements[plan.face].count);
        if (n > (size - begin) / l.row) return false;
        base::size_large(mesh.triangles_, n);
        std::atomic<bool> off{false};
        const unsigned workers = detail::workers_for(n, kMinRowsPerWorker);
        detail::for_shares(n, workers, [&](std::size_t b, std::size_t stop) {
            if (!triangle_rows(l, begin, b, stop)) off.store(true, std::memory_order_relaxed);
        });
        if (off.load()) {
            mesh.triangles_.clear();
            return false;
        }
        end = begin + n * l.row;
        return true;
    }

    /// The elements from `first_element` on, the first at file offset `pos`.
    Outcome read(std::size_t first_element, std::size_t pos) {
        std::vector<unsigned int> face;
        for (std::size_t ei = first_element; ei < header.elements.size(); ++ei) {
            const PlyElement& e = header.elements[ei];
            const bool is_vertex = ei == plan.vertex;
            const bool is_face = plan.takes_faces(ei);
            if (!e.has_list()) {
                std::uint64_t row = 0;
                for (const PlyProperty& p : e.properties) row += static_cast<std::uint64_t>(p.value_type.size);
                if (row != 0 && e.count > (size - pos) / row) return Outcome::Unsure;
                if (is_vertex) fixed_vertices(pos, static_cast<std::size_t>(row), 0, static_cast<std::size_t>(e.count));
                pos += static_cast<std::size_t>(row * e.count);
                continue;
            }
            if (is_face) {
                std::size_t end = 0;
                if (fixed_triangles(pos, end)) {
                    pos = end;
                    continue;
                }
                // As many as the bytes left can hold at the least, not more.
                const PlyProperty& list = e.properties[plan.face_list];
                const auto least = static_cast<std::size_t>(list.count_type.size + 3 * list.value_type.size);
                mesh.triangles_.reserve(std::min(static_cast<std::size_t>(e.count), (size - pos) / least));
            }
            for (std::uint64_t r = 0; r < e.count; ++r) {
                const long vertex_row = is_vertex ? static_cast<long>(r) : -1;
                if (!list_row(e, pos, vertex_row, is_face, face)) return Outcome::Unsure;
            }
        }
        return Outcome::Read;
    }
};

// ---------------------------------------------------------------------------
// ASCII

using AsciiWords = ply::Words<ply::is_ply_space>;

enum class Row { Ok, Unsure, Polygon };

/// One row of an ASCII element. Vertex values go to row `r` of the mesh; the
/// triangles of a face are added to `triangles`. A polygon is split into
/// mesh.triangles_ (which `triangles` must then be) when `polygons` allows it;
/// otherwise the row ends in Row::Polygon.
Row ascii_row(AsciiWords& words, const PlyElement& e, std::size_t r, bool is_vertex, bool is_face,
              const Plan& plan, std::uint64_t n_vertices, TriangleMesh& mesh,
              std::vector<Eigen::Vector3i>& triangles, bool polygons,
              std::vector<unsigned int>& face) {
    std::string_view w;
    double value = 0;
    for (std::size_t p = 0; p < e.properties.size(); ++p) {
        const PlyProperty& prop = e.properties[p];
        if (!prop.is_list) {
            if (!words.next(w) || !parse_word(w, kind_of(prop.value_type), value)) return Row::Unsure;
            if (is_vertex && plan.slots[p] >= 0) store(mesh, r, plan.slots[p], value);
            continue;
        }
        if (!words.next(w) || !parse_word(w, kind_of(prop.count_type), value) || value < 0) {
            return Row::Unsure;
        }
        const auto n = static_cast<std::int64_t>(value);
        const bool indices = is_face && p == plan.face_list;
        if (indices && n < 3) return Row::Unsure;
        const Kind k = kind_of(prop.value_type);
        face.clear();
        for (std::int64_t i = 0; i < n; ++i) {
            if (!words.next(w) || !parse_word(w, k, value)) return Row::Unsure;
            if (indices) {
                if (value < 0 || value >= static_cast<double>(n_vertices)) return Row::Unsure;
                face.push_back(static_cast<unsigned int>(value));
            }
        }
        if (!indices) continue;
        if (n == 3) {
            triangles.emplace_back(static_cast<int>(face[0]), static_cast<int>(face[1]),
                                   static_cast<int>(face[2]));
        } else if (!polygons) {
            return Row::Polygon;
        } else if (!ear_clip(mesh, face)) {
            return Row::Unsure;
        }
    }
    return Row::Ok;
}

constexpr std::size_t kMinAsciiRowsPerWorker = 1 << 15;

/// The rows of one element from byte `pos`, on all cores, when each row is a line
/// of its own and the faces are all triangles. False when they are not so laid
/// out or a word is in doubt: the mesh's triangles are then untouched, and the
/// caller reads the rows word by word (overwriting any vertex values set here).
bool ascii_rows_by_line(std::string_view file, std::size_t& pos, const PlyElement& e,
                        bool is_vertex, bool is_face, const Plan& plan,
                        std::uint64_t n_vertices, TriangleMesh& mesh) {
    const auto n = static_cast<std::size_t>(e.count);
    const unsigned workers = detail::workers_for(n, kMinAsciiRowsPerWorker);
    if (workers < 2) return false;
    // Where the first line of each worker's rows begins, and where the last row ends.
    std::vector<std::size_t> starts(workers + 1);
    std::size_t at = pos;
    while (at < file.size() && ply::is_ply_space(file[at])) ++at;
    std::size_t row = 0;
    for (unsigned w = 0; w <= workers; ++w) {
        const std::size_t first = detail::share_begin(n, workers, w);
        for (; row < first; ++row) {
            const void* eol = std::memchr(file.data() + at, '\n', file.size() - at);
            if (eol == nullptr) return false;
            at = static_cast<std::size_t>(static_cast<const char*>(eol) - file.data()) + 1;
        }
        starts[w] = at;
    }
    std::vector<std::vector<Eigen::Vector3i>> triangles(workers);
    std::atomic<bool> off{false};
    detail::run_workers(workers, [&](unsigned w) {
        std::vector<unsigned int> face;
        const std::size_t end = detail::share_begin(n, workers, w + 1);
        if (is_face) triangles[w].reserve(end - detail::share_begin(n, workers, w));
        std::size_t line = starts[w];
        for (std::size_t r = detail::share_begin(n, workers, w); r < end; ++r) {
            if (off.load(std::memory_order_relaxed)) return;
            const auto eol = static_cast<std::size_t>(
                static_cast<const char*>(std::memchr(file.data() + line, '\n', starts[w + 1] - line)) -
                file.data());
            AsciiWords words(file.substr(0, eol), line);
            std::string_view extra;
            if (ascii_row(words, e, r, is_vertex, is_face, plan, n_vertices, mesh, triangles[w],
                          false, face) != Row::Ok ||
                words.next(extra)) {
                off.store(true, std::memory_order_relaxed);
                return;
            }
            line = eol + 1;
        }
    });
    if (off.load()) return false;
    if (is_face) {
        std::size_t total = 0;
        for (const auto& t : triangles) total += t.size();
        base::size_large(mesh.triangles_, total);
        std::size_t out = 0;
        for (const auto& t : triangles) {
            std::copy(t.begin(), t.end(), mesh.triangles_.begin() + static_cast<std::ptrdiff_t>(out));
            out += t.size();
        }
    }
    pos = starts[workers];
    return true;
}

Outcome read_ascii(const PlyHeader& header, const Plan& plan, std::string_view file,
                   TriangleMesh& mesh) {
    const std::uint64_t n_vertices = header.elements[plan.vertex].count;
    std::size_t pos = header.body_offset;
    for (std::size_t ei = 0; ei < header.elements.size(); ++ei) {
        const PlyElement& e = header.elements[ei];
        const bool is_vertex = ei == plan.vertex;
        const bool is_face = plan.takes_faces(ei);
        if ((is_vertex || is_face) &&
            ascii_rows_by_line(file, pos, e, is_vertex, is_face, plan, n_vertices, mesh)) {
            continue;
        }
        // A face takes 8 characters at the least ("3 0 1 2" and a separator).
        if (is_face) mesh.triangles_.reserve(std::min(static_cast<std::size_t>(e.count), file.size() / 8));
        AsciiWords words(file, pos);
        std::vector<unsigned int> face;
        for (std::uint64_t r = 0; r < e.count; ++r) {
            if (ascii_row(words, e, static_cast<std::size_t>(r), is_vertex, is_face, plan, n_vertices,
                          mesh, mesh.triangles_, true, face) != Row::Ok) {
                return Outcome::Unsure;
            }
        }
        pos = words.position();
    }
    return Outcome::Read;
}

// The header lies within the first megabyte of a file (the file check refuses
// longer ones): read from twice that much, it reads as from the whole file.
constexpr std::size_t kHeadBytes = std::size_t{2} << 20;
// Bytes of rows a worker reads at a time when the rows are read by parts.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kMinRowsPerReader = std::size_t{1} << 16;

enum class Chunked { Read, Short, Refused };

/// Rows [0, n) of `row` bytes each, row 0 at file offset `begin`, read by parts
/// on all cores: each worker reads its share of the rows a chunk at a time into
/// a buffer of its own and hands it to parse(bytes, origin, b, e), where bytes
/// holds the file from offset origin on and with it rows b .. e - 1. So the
/// reading is spread over the cores, the rows are parsed while still in cache,
/// and no buffer the size of the rows is made. Short: a read came up short (the
/// file shrank meanwhile); Refused: parse returned false.
template <class Parse>
Chunked read_rows_by_parts(const std::string& path, int fd, std::size_t begin, std::size_t row,
                           std::size_t n, Parse&& parse) {
    const std::size_t chunk_rows = std::max<std::size_t>(1, kChunkBytes / row);
    std::atomic<int> worst{static_cast<int>(Chunked::Read)};
    const auto note = [&](Chunked c) {
        int seen = worst.load(std::memory_order_relaxed);
        while (seen < static_cast<int>(c) && !worst.compare_exchange_weak(seen, static_cast<int>(c))) {
        }
    };
    const unsigned workers = detail::workers_for(n, kMinRowsPerReader);
    detail::for_shares(n, workers, [&](std::size_t b, std::size_t e) {
        detail::ScratchArray<char> buffer(std::min(e - b, chunk_rows) * row);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&buffer[0]);
        for (std::size_t first = b; first < e; first += chunk_rows) {
            if (worst.load(std::memory_order_relaxed) != static_cast<int>(Chunked::Read)) return;
            const std::size_t last = std::min(e, first + chunk_rows);
            const std::size_t at = begin + first * row, want = (last - first) * row;
            if (read_range(path, fd, &buffer[0], at, at + want) != want) return note(Chunked::Short);
            if (!parse(bytes, at, first, last)) return note(Chunked::Refused);
        }
    });
    return static_cast<Chunked>(worst.load());
}

/// Binary files whose first element holds the vertices, in rows of one size:
/// the vertex rows are read by parts straight into the mesh, and so are the
/// faces when they follow as rows of triangles and nothing follows them;
/// otherwise the bytes after the vertices are held whole (a file of double
/// coordinates and normals is never in memory beside the vertices read from it). nullopt when
/// the file is not so laid out, or the faces need the file check: the caller
/// then reads it whole.
std::optional<bool> read_binary_by_parts(const std::string& path, TriangleMesh& mesh, bool colours,
                                         const std::function<void(std::size_t)>& declared) {
    const base::RegularFile file(path);  // never waits on a pipe or device
    if (!file.ok()) fail(path, file.error());
    const int fd = file.fd();
    const auto size = static_cast<std::size_t>(file.size());
    if (size == 0) return std::nullopt;
    const std::size_t head_size = std::min(size, kHeadBytes);
    detail::ScratchArray<char> head(head_size);
    if (read_range(path, fd, &head[0], 0, head_size) != head_size) return std::nullopt;
    const PlyHeader header = ply::parse_header(path, std::string_view(&head[0], head_size));
    ply::check_declared_sizes(path, header, size - header.body_offset);
    head = detail::ScratchArray<char>();

    Plan plan;
    if (header.format == PlyFormat::Ascii || !make_plan(header, plan) || plan.vertex != 0 ||
        header.elements[0].has_list()) {
        return std::nullopt;
    }
    if (!colours) leave_out_colours(plan);
    const PlyElement& e = header.elements[0];
    std::size_t row = 0;
    for (const PlyProperty& p : e.properties) row += static_cast<std::size_t>(p.value_type.size);
    if (row == 0 || e.count > (size - header.body_offset) / row) return std::nullopt;
    const auto n = static_cast<std::size_t>(e.count);
    if (declared) declared(n);
    const bool swap = (header.format == PlyFormat::BinaryBig) != (std::endian::native == std::endian::big);
    size_vertex_arrays(plan, n, mesh);
    {
        const BinaryReader rows{header, plan, nullptr, size, swap, mesh, 0};
        const auto fields = rows.vertex_fields();
        const Chunked read = read_rows_by_parts(
            path, fd, header.body_offset, row, n,
            [&](const unsigned char* bytes, std::size_t origin, std::size_t b, std::size_t e) {
                BinaryReader{header, plan, bytes, size, swap, mesh, origin}.vertex_rows(
                    fields, header.body_offset, row, 0, b, e);
                return true;
            });
        if (read != Chunked::Read) return std::nullopt;
    }
    const std::size_t rest_at = header.body_offset + n * row;
    {
        const BinaryReader rows{header, plan, nullptr, size, swap, mesh, 0};
        BinaryReader::TriangleLayout layout;
        if (header.elements.size() == 2 && plan.face == 1 && rows.triangle_layout(layout)) {
            const auto faces = static_cast<std::size_t>(header.elements[1].count);
            if (faces <= (size - rest_at) / layout.row) {
                base::size_large(mesh.triangles_, faces);
                const Chunked read = read_rows_by_parts(
                    path, fd, rest_at, layout.row, faces,
                    [&](const unsigned char* bytes, std::size_t origin, std::size_t b, std::size_t e) {
                        return BinaryReader{header, plan, bytes, size, swap, mesh, origin}.triangle_rows(
                            layout, rest_at, b, e);
                    });
                if (read == Chunked::Read) return true;
                if (read == Chunked::Short) return std::nullopt;
                // A row that is not a triangle: the rows are walked one by one below.
                mesh.triangles_.clear();
            }
        }
    }
    detail::ScratchArray<char> rest(size - rest_at);
    if (read_range(path, fd, &rest[0], rest_at, size) != size - rest_at) return std::nullopt;
    BinaryReader reader{header, plan, reinterpret_cast<const unsigned char*>(&rest[0]), size, swap, mesh, rest_at};
    if (reader.read(1, rest_at) == Outcome::Read) return true;
    return std::nullopt;
}

}  // namespace

bool read_ply_mesh(const std::string& path, TriangleMesh& mesh, bool colours,
                   const std::function<void(std::size_t)>& declared) {
    check_mesh_entry(path);
    if (const std::optional<bool> read = read_binary_by_parts(path, mesh, colours, declared)) return *read;
    const FileBytes bytes = read_whole(path);
    const std::string_view file = bytes.view();
    const PlyHeader header = ply::parse_header(path, file);
    ply::check_declared_sizes(path, header, file.size() - header.body_offset);

    Plan plan;
    Outcome outcome = Outcome::Unsure;
    if (make_plan(header, plan)) {
        if (!colours) leave_out_colours(plan);
        const auto n = static_cast<std::size_t>(header.elements[plan.vertex].count);
        if (declared) declared(n);
        size_vertex_arrays(plan, n, mesh);
        if (header.format == PlyFormat::Ascii) {
            outcome = read_ascii(header, plan, file, mesh);
        } else {
            const bool file_big = header.format == PlyFormat::BinaryBig;
            BinaryReader reader{header,
                                plan,
                                reinterpret_cast<const unsigned char*>(file.data()),
                                file.size(),
                                file_big != (std::endian::native == std::endian::big),
                                mesh};
            outcome = reader.read(0, header.body_offset);
        }
    }
    if (outcome == Outcome::Read) return true;
    // Either the file breaks a rule (the check says which) or it is one for the
    // library to read.
    ply::check_data(path, file);
    return false;
}

}  // namespace lsc::pc_mesh
