// The only translation unit that includes CGAL (it compiles slowly).
//
// The triangulation's vertex and face records are taken from one arena per
// triangulation (on huge pages when those are wanted): a million points need
// some 150 MB of records in small blocks. The arena is one heap block, so once
// the records are freed the same (already touched) memory serves the rasters.
// CGAL takes its default allocator from CGAL_ALLOCATOR, so it is set before any
// CGAL header. All types the arena
// allocator touches are local to this file (the allocator, the vertex and face
// infos), so no other translation unit can share an instantiation with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/parallel.h"

namespace lsc::pc_image::detail {
namespace {

/// Bump allocation from one reserved region; released as a whole.
struct Arena {
    char* base = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
};

/// The arena that allocations of the current thread go to (none: the heap).
thread_local Arena* t_arena = nullptr;

constexpr std::size_t kHeader = 16;  // keeps 16-byte alignment
constexpr std::uint64_t kFromArena = 0x41524e41'41524e41ull;
constexpr std::uint64_t kFromHeap = 0x48454150'48454150ull;

/// Every block carries a header saying where it came from, so blocks can be
/// returned from any thread; arena blocks are simply left to the arena.
template <class T>
struct ArenaAllocator {
    using value_type = T;
    ArenaAllocator() noexcept = default;
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= kHeader, "over-aligned type");
        const std::size_t bytes = (kHeader + n * sizeof(T) + 15) & ~std::size_t{15};
        char* p = nullptr;
        std::uint64_t tag = kFromHeap;
        if (Arena* a = t_arena; a != nullptr && a->size - a->used >= bytes) {
            p = a->base + a->used;
            a->used += bytes;
            tag = kFromArena;
        } else {
            p = static_cast<char*>(std::malloc(bytes));
            if (p == nullptr) throw std::bad_alloc();
        }
        std::memcpy(p, &tag, sizeof tag);
        return reinterpret_cast<T*>(p + kHeader);
    }
    void deallocate(T* q, std::size_t) noexcept {
        char* p = reinterpret_cast<char*>(q) - kHeader;
        std::uint64_t tag;
        std::memcpy(&tag, p, sizeof tag);
        if (tag == kFromHeap) std::free(p);
    }
    template <class U>
    bool operator==(const ArenaAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const ArenaAllocator<U>&) const noexcept {
        return false;
    }
};

struct PointIndex {
    std::uint32_t value = 0;
};
struct FaceIndex {
    std::uint32_t value = 0;
};

}  // namespace
}  // namespace lsc::pc_image::detail

#define CGAL_ALLOCATOR(T) ::lsc::pc_image::detail::ArenaAllocator<T>

#include "imaging/delaunay_fill.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "base/parallel.h"

namespace lsc::pc_image::detail {
namespace {

using lsc::base::reserve_large;

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<PointIndex, Kernel>;
using FaceBase = CGAL::Triangulation_face_base_with_info_2<FaceIndex, Kernel>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase, FaceBase>;
using Delaunay = CGAL::Delaunay_triangulation_2<Kernel, Tds>;
using Point = Kernel::Point_2;

/// One triangle: its corners' point indices, counter-clockwise, and which
/// edges lie on the hull (edge i runs from corner i to corner i + 1).
struct TriIds {
    std::uint32_t id[3];
    std::uint8_t hull;  // bit i: edge i is a hull edge
};

/// One triangle with what the cell walk needs.
struct Tri {
    double x[3], y[3];
    bool hull_edge[3];
};

/// Sign of the orientation of (a, b, p): > 0 when p lies left of a -> b.
/// A floating-point evaluation with a forward error bound decides almost every
/// case; the exact predicate decides the rest. Also returns the floating value.
inline int orient(double ax, double ay, double bx, double by, double px, double py, double& value) {
    const double l = (bx - ax) * (py - ay);
    const double r = (by - ay) * (px - ax);
    value = l - r;
    const double bound = 1e-15 * (std::abs(l) + std::abs(r));
    if (value > bound) return 1;
    if (value < -bound) return -1;
    switch (CGAL::orientation(Point(ax, ay), Point(bx, by), Point(px, py))) {
        case CGAL::LEFT_TURN:
            return 1;
        case CGAL::RIGHT_TURN:
            return -1;
        default:
            return 0;
    }
}

/// Whether a cell lying exactly on edge a -> b belongs to this triangle. Of the
/// two triangles sharing an edge (which run it in opposite directions) exactly
/// one owns it; hull edges always belong to their triangle.
inline bool owns_edge(const Tri& t, int i) {
    if (t.hull_edge[i]) return true;
    const int j = (i + 1) % 3;
    const double dx = t.x[j] - t.x[i], dy = t.y[j] - t.y[i];
    return dy < 0 || (dy == 0 && dx > 0);
}

/// Smallest index k in [0, n) with k * s + origin >= v (n when there is none),
/// using the very expression that places the samples.
inline long long first_index_at_or_above(double v, double origin, double s, long long n) {
    const double f = std::ceil((v - origin) / s);
    long long k = f < 0 ? 0 : (f > static_cast<double>(n) ? n : static_cast<long long>(f));
    while (k > 0 && static_cast<double>(k - 1) * s + origin >= v) --k;
    while (k < n && static_cast<double>(k) * s + origin < v) ++k;
    return k;
}

/// Largest index k in [0, n) with k * s + origin <= v (-1 when there is none).
inline long long last_index_at_or_below(double v, double origin, double s, long long n) {
    const double f = std::floor((v - origin) / s);
    long long k =
        f < -1 ? -1 : (f > static_cast<double>(n - 1) ? n - 1 : static_cast<long long>(f));
    while (k + 1 < n && static_cast<double>(k + 1) * s + origin <= v) ++k;
    while (k >= 0 && static_cast<double>(k) * s + origin > v) --k;
    return k;
}

}  // namespace

struct PlanarTriangulation::Impl {
    Arena arena;  // outlives dt, whose records it holds
    Delaunay dt;
    // What the fill needs, kept once the triangulation's records are freed.
    std::vector<TriIds> tris;
    int dimension = 0;

    // Frees the triangulation's records and their arena. Runs outside the arena
    // scope, so the fresh empty triangulation takes its records from the heap.
    void release_records() {
        dt.clear();
        std::free(arena.base);
        arena = Arena{};
    }
    ~Impl() { release_records(); }
};

PlanarTriangulation::PlanarTriangulation(const std::vector<Eigen::Vector3d>& points)
    : impl_(std::make_unique<Impl>()) {
    // Room for the records of about 2 faces and 1 vertex per point, with slack;
    // only what is touched takes memory, and the heap serves any overflow.
    Arena& arena = impl_->arena;
    const std::size_t want =
        (points.size() * 256 + (std::size_t{64} << 20)) & ~((std::size_t{2} << 20) - 1);
    if (void* region = std::malloc(want)) {
        lsc::base::advise_huge_pages(region, want);
        arena.base = static_cast<char*>(region);
        arena.size = want;
    }
    struct ArenaScope {
        explicit ArenaScope(Arena* a) { t_arena = a->base ? a : nullptr; }
        ~ArenaScope() { t_arena = nullptr; }
    };
    {
        ArenaScope scope(&arena);
        insert_sorted(points);
        extract_triangles();
    }
    // Only the triangle list is needed from here on: the records (several times
    // its size) are freed before the caller makes its rasters.
    impl_->release_records();
}

namespace {

// Position of cell (x, y) along the Hilbert curve over a 2^16 x 2^16 grid.
std::uint32_t hilbert_index(std::uint32_t x, std::uint32_t y) {
    constexpr std::uint32_t kLast = 0xFFFF;
    std::uint32_t d = 0;
    for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
        const std::uint32_t rx = (x & s) != 0 ? 1 : 0;
        const std::uint32_t ry = (y & s) != 0 ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        if (ry == 0) {  // turn the quadrant so the curve runs on into it
            if (rx == 1) {
                x = kLast - x;
                y = kLast - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

// Point indices in Hilbert curve order of their x and y, points in the same
// cell of the curve's grid in index order: each entry is the curve position in
// the high 32 bits and the index in the low 32 bits.
std::vector<std::uint64_t> hilbert_order(const std::vector<Point>& xy) {
    const std::size_t n = xy.size();
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (const Point& p : xy) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    }
    const double sx = x1 > x0 ? 65535.0 / (x1 - x0) : 0.0;
    const double sy = y1 > y0 ? 65535.0 / (y1 - y0) : 0.0;
    auto cell = [](double v) {
        return v >= 0 ? static_cast<std::uint32_t>(std::min(v, 65535.0)) : std::uint32_t{0};
    };
    std::vector<std::uint64_t> keys(n);
    lsc::base::parallel_chunks(n, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) {
            const std::uint32_t h =
                hilbert_index(cell((xy[i].x() - x0) * sx), cell((xy[i].y() - y0) * sy));
            keys[i] = (std::uint64_t{h} << 32) | i;
        }
    }, 4096);
    // Sorted in place: a second buffer for a radix sort left the heap laid out
    // so that the run's peak grew by more than the buffer (121 MB at 4M points).
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

void PlanarTriangulation::insert_sorted(const std::vector<Eigen::Vector3d>& points) {
    // The points go in along a Hilbert curve, each located from the face of the
    // one before. The Delaunay triangulation does not depend on the order; of
    // several points at the same x and y, the one inserted last keeps the
    // vertex, and the order makes that the one with the largest index.
    std::vector<Point> xy;
    reserve_large(xy, points.size());
    for (const Eigen::Vector3d& p : points) xy.emplace_back(p.x(), p.y());
    const std::vector<std::uint64_t> order = hilbert_order(xy);
    Delaunay& dt = impl_->dt;
    Delaunay::Face_handle hint;
    for (const std::uint64_t key : order) {
        const auto i = static_cast<std::uint32_t>(key);
        const Delaunay::Vertex_handle v = dt.insert(xy[i], hint);
        if (v != Delaunay::Vertex_handle()) {
            v->info().value = i;
            hint = v->face();
        }
    }
}

void PlanarTriangulation::extract_triangles() {
    Delaunay& dt = impl_->dt;
    impl_->dimension = dt.dimension();
    if (dt.dimension() < 2) return;
    // The list is laid out tile by tile (tiles of some 64 points, in rows from
    // the top, as the raster is): the face records lie in no spatial order, and
    // the fill reads three points and normals and writes cells for every
    // triangle, so list order decides how often those miss the cache.
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
        x0 = std::min(x0, v->point().x());
        x1 = std::max(x1, v->point().x());
        y0 = std::min(y0, v->point().y());
        y1 = std::max(y1, v->point().y());
    }
    const double n_tiles = std::max(1.0, static_cast<double>(dt.number_of_vertices()) / 64.0);
    double side = std::sqrt((x1 - x0) * (y1 - y0) / n_tiles);
    if (!(side > 0) || !std::isfinite(side)) side = std::max(x1 - x0, y1 - y0);
    if (!(side > 0) || !std::isfinite(side)) side = 1.0;
    const auto tiles_across = static_cast<std::size_t>(std::min(1e6, std::floor((x1 - x0) / side))) + 1;
    const auto tiles_down = static_cast<std::size_t>(std::min(1e6, std::floor((y1 - y0) / side))) + 1;
    auto tile_of = [&](Delaunay::Face_handle f) {
        const Point& p = f->vertex(0)->point();
        const auto tx = std::min(tiles_across - 1, static_cast<std::size_t>((p.x() - x0) / side));
        const auto ty = std::min(tiles_down - 1, static_cast<std::size_t>((y1 - p.y()) / side));
        return ty * tiles_across + tx;
    };
    std::vector<std::uint32_t> start(tiles_across * tiles_down + 1, 0);
    for (auto f = dt.finite_faces_begin(); f != dt.finite_faces_end(); ++f) ++start[tile_of(f) + 1];
    for (std::size_t t = 1; t < start.size(); ++t) start[t] += start[t - 1];

    std::vector<TriIds>& tris = impl_->tris;
    reserve_large(tris, dt.number_of_faces());
    tris.resize(start.back());
    for (auto f = dt.finite_faces_begin(); f != dt.finite_faces_end(); ++f) {
        const std::uint32_t at = start[tile_of(f)]++;
        f->info().value = at;
        tris[at] = {{f->vertex(0)->info().value, f->vertex(1)->info().value,
                     f->vertex(2)->info().value},
                    0};
    }
    // Hull edges: the finite sides of the faces around the infinite vertex.
    // (Asking every face about its neighbours costs far more memory traffic.)
    const auto inf = dt.infinite_vertex();
    auto around = dt.incident_faces(inf), done = around;
    do {
        const auto outside = around;
        const auto inner = outside->neighbor(outside->index(inf));
        const int opposite = inner->index(outside);  // edge opposite this corner
        // edge i runs from corner i to corner i + 1, so it is opposite corner i + 2
        tris[inner->info().value].hull |= static_cast<std::uint8_t>(1u << ((opposite + 1) % 3));
    } while (++around != done);
    // Each triangle starts at its smallest point index (the same turn), so the
    // fill's arithmetic, and with it every last bit of the rasters, does not
    // depend on the corner the face record happens to start from, which
    // follows the insertion order.
    lsc::base::parallel_chunks(tris.size(), [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t t = b; t < e; ++t) {
            TriIds& tri = tris[t];
            const auto& id = tri.id;
            const int r = id[0] < id[1] ? (id[0] < id[2] ? 0 : 2) : (id[1] < id[2] ? 1 : 2);
            if (r == 0) continue;
            const TriIds old = tri;
            std::uint8_t hull = 0;
            for (int k = 0; k < 3; ++k) {
                tri.id[k] = old.id[(k + r) % 3];
                if (old.hull & (1u << ((k + r) % 3))) hull |= static_cast<std::uint8_t>(1u << k);
            }
            tri.hull = hull;
        }
    }, 4096);
}

PlanarTriangulation::~PlanarTriangulation() = default;

int PlanarTriangulation::dimension() const { return impl_->dimension; }

std::size_t PlanarTriangulation::triangle_count() const { return impl_->tris.size(); }

void PlanarTriangulation::fill(const std::vector<Eigen::Vector3d>& points,
                               const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
                               const std::vector<std::uint8_t>& keep, Grid& depth,
                               Grid3& normal_map) const {
    if (impl_->dimension < 2 || grid.H == 0 || grid.W == 0) return;
    const std::vector<TriIds>& tris = impl_->tris;

    const double s = grid.s;
    const auto H = static_cast<long long>(grid.H), W = static_cast<long long>(grid.W);
    // Every cell lies in at most one triangle (exact predicates, and of the
    // triangles sharing an edge or a corner exactly one owns it), so the
    // triangles can be split between the workers with no cell written twice.
    // Pieces are handed out in turn: triangles of one piece lie close together
    // (insertion order), and neither worker waits long for the other at the end.
    constexpr std::size_t kPiece = 16384;
    const std::size_t pieces = (tris.size() + kPiece - 1) / kPiece;
    std::atomic<std::size_t> next_piece{0};
    lsc::base::run_workers(std::min<std::size_t>(lsc::base::worker_count(), pieces), [&](unsigned) {
        for (std::size_t piece; (piece = next_piece.fetch_add(1)) < pieces;) {
            const std::size_t end = std::min(tris.size(), (piece + 1) * kPiece);
            for (std::size_t ti = piece * kPiece; ti < end; ++ti) {
                const TriIds& ids = tris[ti];
                Tri t;
                for (int i = 0; i < 3; ++i) {
                    t.x[i] = points[ids.id[i]].x();
                    t.y[i] = points[ids.id[i]].y();
                    t.hull_edge[i] = (ids.hull >> i) & 1u;
                }
                const double ymin = std::min({t.y[0], t.y[1], t.y[2]});
                const double ymax = std::max({t.y[0], t.y[1], t.y[2]});
                // rows whose sample y lies in [ymin, ymax]; row r samples index k = H - 1 - r
                const long long k_lo = first_index_at_or_above(ymin, grid.y_min, s, H);
                const long long k_hi = last_index_at_or_below(ymax, grid.y_min, s, H);
                const long long r_lo = H - 1 - k_hi;
                const long long r_hi = H - 1 - k_lo;
                if (r_lo > r_hi) continue;
                const double xmin = std::min({t.x[0], t.x[1], t.x[2]});
                const double xmax = std::max({t.x[0], t.x[1], t.x[2]});
                const long long c_lo = first_index_at_or_above(xmin, grid.x_min, s, W);
                const long long c_hi = last_index_at_or_below(xmax, grid.x_min, s, W);
                if (c_lo > c_hi) continue;
                double area;
                if (orient(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], area) <= 0) continue;
                const bool own[3] = {owns_edge(t, 0), owns_edge(t, 1), owns_edge(t, 2)};
                const Eigen::Vector3d& p0 = points[ids.id[0]];
                const Eigen::Vector3d& p1 = points[ids.id[1]];
                const Eigen::Vector3d& p2 = points[ids.id[2]];
                const Eigen::Vector3d& n0 = normals[ids.id[0]];
                const Eigen::Vector3d& n1 = normals[ids.id[1]];
                const Eigen::Vector3d& n2 = normals[ids.id[2]];
                for (long long r = r_lo; r <= r_hi; ++r) {
                    const double py = grid.y(static_cast<std::size_t>(r));
                    for (long long c = c_lo; c <= c_hi; ++c) {
                        const std::size_t cell = static_cast<std::size_t>(r * W + c);
                        if (!keep[cell]) continue;
                        const double px = grid.x(static_cast<std::size_t>(c));
                        double e[3];  // e[i]: orientation against edge i
                        bool inside = true;
                        for (int i = 0; i < 3 && inside; ++i) {
                            const int j = (i + 1) % 3;
                            const int sign = orient(t.x[i], t.y[i], t.x[j], t.y[j], px, py, e[i]);
                            if (sign < 0 || (sign == 0 && !own[i])) inside = false;
                            if (sign == 0) e[i] = 0.0;
                        }
                        if (!inside) continue;
                        // weight of vertex i is the orientation against the opposite edge
                        const double w0 = e[1] / area, w1 = e[2] / area, w2 = e[0] / area;
                        depth.data[cell] = w0 * p0.z() + w1 * p1.z() + w2 * p2.z();
                        double* n = normal_map.data.data() + 3 * cell;
                        for (int k = 0; k < 3; ++k) n[k] = w0 * n0[k] + w1 * n1[k] + w2 * n2[k];
                    }
                }
            }
        }
    });
}

}  // namespace lsc::pc_image::detail
