// The planar triangulation of a scan's points, made in strips across x on two
// cores, and the fill of the sample grid from its triangles.
#include "imaging/delaunay_fill.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/parallel.h"
#include "base/rounding.h"
#include "imaging/planar_delaunay.h"
#include "imaging/render.h"

namespace lsc::pc_image::detail {
namespace {

using lsc::base::reserve_large;

/// One triangle in 12 bytes: its corners' point indices, counter-clockwise, and
/// which edges lie on the hull (edge i runs from corner i to corner i + 1). An
/// index takes the low 31 bits of its word (PlanarTriangulation::kMaxPoints),
/// the top bit marks the edge starting at that corner.
struct TriIds {
    static constexpr std::uint32_t kHullBit = std::uint32_t{1} << 31;
    std::uint32_t word[3];

    std::uint32_t id(int i) const { return word[i] & ~kHullBit; }
    bool hull_edge(int i) const { return (word[i] & kHullBit) != 0; }
    void mark_hull_edge(int i) { word[i] |= kHullBit; }
    int hull_edges() const { return hull_edge(0) + hull_edge(1) + hull_edge(2); }
};
static_assert(sizeof(TriIds) == 12);

/// One triangle with what the cell walk needs.
struct Tri {
    double x[3], y[3];
    bool hull_edge[3];
};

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
/// using the very expression that places the samples. inv_s is 1 / s: the
/// first guess need not be exact, the steps after it settle the index.
inline long long first_index_at_or_above(double v, double origin, double s, double inv_s,
                                         long long n) {
    const long long f = base::ceil_to_ll((v - origin) * inv_s);
    long long k = f < 0 ? 0 : (f > n ? n : f);
    while (k > 0 && static_cast<double>(k - 1) * s + origin >= v) --k;
    while (k < n && static_cast<double>(k) * s + origin < v) ++k;
    return k;
}

/// Largest index k in [0, n) with k * s + origin <= v (-1 when there is none).
inline long long last_index_at_or_below(double v, double origin, double s, double inv_s,
                                        long long n) {
    const long long f = base::floor_to_ll((v - origin) * inv_s);
    long long k = f < -1 ? -1 : (f > n - 1 ? n - 1 : f);
    while (k + 1 < n && static_cast<double>(k + 1) * s + origin <= v) ++k;
    while (k >= 0 && static_cast<double>(k) * s + origin > v) --k;
    return k;
}

}  // namespace

struct PlanarTriangulation::Impl {
    std::vector<TriIds> tris;
    int dimension = 0;
    std::size_t strips = 1;
};

namespace {

// Position of cell (x, y) along the Hilbert curve over a 2^16 x 2^16 grid.
// From the coarsest bit down: the quadrant's digit, then the turn that makes
// the curve run on into it (without branches: the quadrants come in no
// predictable order).
std::uint32_t hilbert_index(std::uint32_t x, std::uint32_t y) {
    std::uint32_t d = 0;
    for (int b = 15; b >= 0; --b) {
        const std::uint32_t rx = (x >> b) & 1, ry = (y >> b) & 1;
        d |= ((3 * rx) ^ ry) << (2 * b);
        const std::uint32_t flip = (0u - (rx & (ry ^ 1))) & 0xFFFF;  // both mirrored
        x ^= flip;
        y ^= flip;
        const std::uint32_t swap = (x ^ y) & (0u - (ry ^ 1));  // x and y exchanged
        x ^= swap;
        y ^= swap;
    }
    return d;
}

// The most keys hilbert_order sorts by radix (some 16 MB of keys and buffer).
constexpr std::size_t kRadixSortKeys = std::size_t{1} << 20;

// Sorts keys by their high 32 bits, keeping the order of keys whose high 32
// bits are equal.
void radix_sort_by_high_word(std::vector<std::uint64_t>& keys) {
    std::vector<std::uint64_t> other(keys.size());
    std::vector<std::uint32_t> count(std::size_t{1} << 16);
    for (const int shift : {32, 48}) {
        std::fill(count.begin(), count.end(), 0);
        for (const std::uint64_t key : keys) ++count[(key >> shift) & 0xFFFF];
        std::uint32_t total = 0;
        for (std::uint32_t& c : count) total += std::exchange(c, total);
        for (const std::uint64_t key : keys) other[count[(key >> shift) & 0xFFFF]++] = key;
        keys.swap(other);
    }
}

// Positions k in [0, count) of the points ids[k] (k itself when ids is null)
// in Hilbert curve order of their x and y, points in the same cell of the
// curve's grid in position order: each entry is the curve position in the high
// 32 bits and k in the low 32.
std::vector<std::uint64_t> hilbert_order(const std::vector<Eigen::Vector3d>& points, const std::uint32_t* ids,
                                         std::size_t count) {
    auto at = [&](std::size_t k) -> const Eigen::Vector3d& { return points[ids != nullptr ? ids[k] : k]; };
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (std::size_t k = 0; k < count; ++k) {
        const Eigen::Vector3d& p = at(k);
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
    std::vector<std::uint64_t> keys(count);
    for (std::size_t k = 0; k < count; ++k) {
        const Eigen::Vector3d& p = at(k);
        const std::uint32_t h = hilbert_index(cell((p.x() - x0) * sx), cell((p.y() - y0) * sy));
        keys[k] = (std::uint64_t{h} << 32) | k;
    }
    // Up to kRadixSortKeys keys are sorted by two stable passes over 16 bits of
    // the curve position each (the positions k are in order to begin with);
    // more are sorted in place: the second buffer of a radix sort of a large
    // strip left the heap laid out so that the run's peak grew by more than
    // the buffer.
    if (count <= kRadixSortKeys) {
        radix_sort_by_high_word(keys);
    } else {
        std::sort(keys.begin(), keys.end());
    }
    return keys;
}

// One triangulation, with a word of scratch per face.
struct Part {
    PlanarDelaunay dt;
    std::vector<std::uint32_t> info;
    const std::atomic<bool>* stop = nullptr;  // set: insert gives up (PlanarTriangulation::Stopped)

    Part(std::size_t points, const std::atomic<bool>* stop_flag) : dt(points), stop(stop_flag) {}

    // Inserts the points ids[0 .. count) (0 .. count when ids is null) along
    // a Hilbert curve, each located from a face of the one before. The
    // triangulation does not depend on the order; of several points at the
    // same x and y, the one inserted last gives the vertex its index, and the
    // order makes that the one with the largest index.
    void insert(const std::vector<Eigen::Vector3d>& points, const std::uint32_t* ids, std::size_t count) {
        const std::vector<std::uint64_t> order = hilbert_order(points, ids, count);
        auto index = [&](std::size_t j) {
            const auto k = static_cast<std::uint32_t>(order[j]);
            return ids != nullptr ? ids[k] : k;
        };
        // The points lie all over memory: a batch of them is gathered first, in
        // a loop whose loads do not wait on one another, then inserted.
        constexpr std::size_t kBatch = 256;
        struct Gathered {
            double x, y;
            std::uint32_t i;
        };
        std::array<Gathered, kBatch> batch;
        for (std::size_t j = 0; j < count; j += kBatch) {
            if ((j & 0xFFFF) == 0 && j > 0 && stop != nullptr && stop->load(std::memory_order_relaxed))
                throw PlanarTriangulation::Stopped{};
            const std::size_t m = std::min(kBatch, count - j);
            for (std::size_t k = 0; k < m; ++k) {
                const std::uint32_t i = index(j + k);
                batch[k] = {points[i].x(), points[i].y(), i};
            }
            for (std::size_t k = 0; k < m; ++k) dt.insert(batch[k].x, batch[k].y, batch[k].i);
        }
        info.assign(dt.dimension() == 2 ? dt.face_count() : 0, 0);
    }
    std::size_t faces() const { return dt.dimension() == 2 ? dt.face_count() : 0; }
    bool finite(std::uint32_t f) const { return dt.is_finite(f); }
    std::uint32_t corner_id(std::uint32_t f, int i) const { return dt.id(dt.vertex(f, i)); }
    // The face across edge i (which is opposite corner i + 2).
    std::uint32_t across(std::uint32_t f, int i) const { return dt.neighbor(f, (i + 2) % 3); }
    // A directed edge by its corners' point indices.
    static std::uint64_t edge_key(std::uint32_t from, std::uint32_t to) { return (std::uint64_t{from} << 32) | to; }
    std::uint64_t edge_key(std::uint32_t f, int i) const {
        return edge_key(corner_id(f, i), corner_id(f, (i + 1) % 3));
    }
    // Corner indices of a face, counter-clockwise.
    TriIds ids_of(std::uint32_t f) const { return {{corner_id(f, 0), corner_id(f, 1), corner_id(f, 2)}}; }

    // Calls fn(inner, i) for every hull edge: the finite face inside it and
    // the edge's number there (edge i runs from corner i to corner i + 1).
    template <class Fn>
    void for_each_hull_edge(Fn&& fn) const {
        for (std::uint32_t g = 0, n = static_cast<std::uint32_t>(faces()); g < n; ++g) {
            if (finite(g)) continue;
            const int k = dt.index(g, PlanarDelaunay::kInfinite);
            const std::uint32_t inner = dt.neighbor(g, k);
            // The edge opposite corner c is edge c + 1.
            const int c = dt.neighbor(inner, 0) == g ? 0 : (dt.neighbor(inner, 1) == g ? 1 : 2);
            fn(inner, (c + 1) % 3);
        }
    }
};

// Marks the hull edges of the triangles taken from a triangulation, whose
// faces' info holds their place in tris plus one (0: not taken). Returns the
// number of hull edges.
std::size_t mark_hull(const Part& part, std::vector<TriIds>& tris) {
    std::size_t edges = 0;
    part.for_each_hull_edge([&](std::uint32_t inner, int i) {
        ++edges;
        if (part.info[inner] != 0) tris[part.info[inner] - 1].mark_hull_edge(i);
    });
    return edges;
}

// The triangle list is laid out tile by tile (tiles of some 64 points, in rows
// from the top, as the raster is): the faces lie in no spatial order, and the
// fill reads three points and normals and writes cells for every triangle, so
// list order decides how often those miss the cache.
struct Tiles {
    double x0 = 0, x1 = 0, y1 = 0, side = 1;  // the points' extent: x0 to x1, y below y1
    std::size_t across = 1, down = 1;

    explicit Tiles(const std::vector<Eigen::Vector3d>& points) {
        double y0 = std::numeric_limits<double>::infinity();
        x0 = y0;
        x1 = -y0;
        y1 = -y0;
        for (const Eigen::Vector3d& p : points) {
            x0 = std::min(x0, p.x());
            x1 = std::max(x1, p.x());
            y0 = std::min(y0, p.y());
            y1 = std::max(y1, p.y());
        }
        const double n_tiles = std::max(1.0, static_cast<double>(points.size()) / 64.0);
        side = std::sqrt((x1 - x0) * (y1 - y0) / n_tiles);
        if (!(side > 0) || !std::isfinite(side)) side = std::max(x1 - x0, y1 - y0);
        if (!(side > 0) || !std::isfinite(side)) side = 1.0;
        across = static_cast<std::size_t>(std::min(1e6, std::floor((x1 - x0) / side))) + 1;
        down = static_cast<std::size_t>(std::min(1e6, std::floor((y1 - y0) / side))) + 1;
    }
    std::size_t count() const { return across * down; }
    std::size_t of(const Part& part, std::uint32_t f) const {
        const PlanarPoint& p = part.dt.point(part.dt.vertex(f, 0));
        const auto tx = std::min(across - 1, static_cast<std::size_t>((p.x - x0) / side));
        const auto ty = std::min(down - 1, static_cast<std::size_t>((y1 - p.y) / side));
        return ty * across + tx;
    }
};

// Writes the faces f of `faces` (all of the part's finite faces when null)
// for which take(f) holds into tris from `base` on, tile by tile (in their
// order within a tile), and sets each one's info to its place plus one; calls
// placed(f, place) for each. counts is scratch of tiles.count() entries.
// Returns the number written.
template <class Take, class Placed>
std::size_t place_by_tile(Part& part, const std::vector<std::uint32_t>* faces, const Tiles& tiles,
                          std::vector<std::uint32_t>& counts, std::vector<TriIds>& tris, std::size_t base,
                          Take&& take, Placed&& placed) {
    const std::size_t n = faces != nullptr ? faces->size() : part.faces();
    auto face = [&](std::size_t k) { return faces != nullptr ? (*faces)[k] : static_cast<std::uint32_t>(k); };
    auto wanted = [&](std::uint32_t f) { return (faces != nullptr || part.finite(f)) && take(f); };
    counts.assign(tiles.count(), 0);
    for (std::size_t k = 0; k < n; ++k) {
        if (wanted(face(k))) ++counts[tiles.of(part, face(k))];
    }
    std::uint32_t total = 0;
    for (std::uint32_t& c : counts) total += std::exchange(c, total);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t f = face(k);
        if (!wanted(f)) continue;
        const std::size_t at = base + counts[tiles.of(part, f)]++;
        tris[at] = part.ids_of(f);
        part.info[f] = static_cast<std::uint32_t>(at + 1);
        placed(f, at);
    }
    std::vector<std::uint32_t>().swap(counts);
    return total;
}

// The whole triangulation on one core.
int triangulate_whole(const std::vector<Eigen::Vector3d>& points, const Tiles& tiles,
                      std::vector<TriIds>& tris, const std::atomic<bool>* stop) {
    Part part(points.size(), stop);
    part.insert(points, nullptr, points.size());
    if (part.dt.dimension() < 2) return part.dt.dimension();
    std::size_t finite = 0;
    for (std::uint32_t f = 0; f < part.faces(); ++f) finite += part.finite(f) ? 1 : 0;
    reserve_large(tris, finite);
    tris.resize(finite);
    std::vector<std::uint32_t> counts;
    const std::size_t placed = place_by_tile(
        part, nullptr, tiles, counts, tris, 0, [](std::uint32_t) { return true; },
        [](std::uint32_t, std::size_t) {});
    tris.resize(placed);
    mark_hull(part, tris);
    return 2;
}

// What one strip leaves behind once its triangulation is freed.
struct StripResult {
    std::size_t vertices = 0;
    std::size_t safe = 0;  // safe triangles, written to tris from 2 * (points before the strip)
    std::vector<std::uint32_t> seam;       // point indices, ascending
    std::vector<std::uint64_t> boundary;   // edges with a safe face on the left and none on the right
    struct HullEdge {
        std::uint64_t key;
        std::size_t at;  // the safe face's place in tris
        int edge;
    };
    std::vector<HullEdge> hull;  // edges of safe faces on the strip's hull
};

// Triangulates strip points ids[0 .. count) (ascending), lying in lo <= x < hi,
// and keeps what the whole needs: its safe triangles, written tile by tile to
// tris from `base`, and the seam points and boundary edges.
StripResult triangulate_strip(const std::vector<Eigen::Vector3d>& points, const std::uint32_t* ids,
                              std::size_t count, double lo, double hi, double margin, const Tiles& tiles,
                              std::vector<TriIds>& tris, std::size_t base, const std::atomic<bool>* stop) {
    StripResult out;
    Part part(count, stop);
    part.insert(points, ids, count);
    const PlanarDelaunay& dt = part.dt;
    out.vertices = dt.vertex_count();
    if (dt.dimension() < 2) {  // no faces: every point joins the seam
        out.seam = dt.vertex_ids();
        std::sort(out.seam.begin(), out.seam.end());
        return out;
    }
    // Safe faces: info 1 for now; corners of the others and hull points join the seam.
    for (std::uint32_t f = 0; f < part.faces(); ++f) {
        if (!part.finite(f)) {
            for (int k = 0; k < 3; ++k) {
                if (dt.vertex(f, k) != PlanarDelaunay::kInfinite) out.seam.push_back(part.corner_id(f, k));
            }
            continue;
        }
        const PlanarPoint& a = dt.point(dt.vertex(f, 0));
        const PlanarPoint& b = dt.point(dt.vertex(f, 1));
        const PlanarPoint& c = dt.point(dt.vertex(f, 2));
        const double bx = b.x - a.x, by = b.y - a.y;
        const double cx = c.x - a.x, cy = c.y - a.y;
        const double cross = bx * cy - by * cx;
        const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
        const double longest2 = std::max({b2, c2, (cx - bx) * (cx - bx) + (cy - by) * (cy - by)});
        bool safe = false;
        if (std::abs(cross) > 1e-6 * longest2) {  // not nearly flat
            const double ux = (cy * b2 - by * c2) / (2 * cross);
            const double uy = (bx * c2 - cx * b2) / (2 * cross);
            const double r = std::sqrt(ux * ux + uy * uy) * (1 + 1e-6) + margin;
            const double centre = a.x + ux;
            safe = centre - r > lo && centre + r < hi;
        }
        part.info[f] = safe ? 1 : 0;
        if (!safe) {
            for (int k = 0; k < 3; ++k) out.seam.push_back(part.corner_id(f, k));
        }
    }
    std::sort(out.seam.begin(), out.seam.end());
    out.seam.erase(std::unique(out.seam.begin(), out.seam.end()), out.seam.end());
    out.seam.shrink_to_fit();

    // The safe faces' edges towards an unsafe or infinite face bound the
    // region the seam fills in.
    std::vector<std::uint32_t> counts;
    out.safe = place_by_tile(
        part, nullptr, tiles, counts, tris, base, [&](std::uint32_t f) { return part.info[f] != 0; },
        [&](std::uint32_t f, std::size_t at) {
            for (int i = 0; i < 3; ++i) {
                const std::uint32_t g = part.across(f, i);
                if (!part.finite(g)) {
                    out.boundary.push_back(part.edge_key(f, i));
                    out.hull.push_back({part.edge_key(f, i), at, i});
                } else if (part.info[g] == 0) {
                    out.boundary.push_back(part.edge_key(f, i));
                }
            }
        });
    return out;
}

// The triangulation in strips across x, two at a time on two cores, each freed
// before the next ones start. A triangle of a strip whose circumscribed disc
// lies wholly inside the strip (with a margin for rounding) has no point of
// another strip in its disc, so it is a triangle of the whole; call it safe.
// A point that is neither on its strip's hull nor a corner of an unsafe
// triangle is ringed by safe triangles, which are then all its triangles in the
// whole; so every other triangle of the whole has its corners among the seam
// points (those hull points and corners), and, its disc being empty, it is a
// triangle of the seam points' triangulation. That triangulation covers the
// hull of the whole, so the missing triangles are its faces on the far side of
// the safe triangles' open edges, found by a flood from those edges and from
// the hull edges that no safe triangle holds. Returns the number of strips, or
// 0 when the split does not apply or the result fails the count of triangles
// and hull edges that every triangulation of the points has; the caller then
// triangulates on one core.
std::size_t triangulate_strips(const std::vector<Eigen::Vector3d>& points, const Tiles& tiles,
                               std::size_t strip_points, std::vector<TriIds>& tris,
                               const std::atomic<bool>* stop) {
    const std::size_t n = points.size();
    if (n < (std::size_t{1} << 17) || lsc::base::worker_count() < 2) return 0;
    if (n > std::numeric_limits<std::uint32_t>::max() / 2) return 0;
    const double x_lo = tiles.x0, x_hi = tiles.x1;
    if (!(x_hi > x_lo) || !std::isfinite(x_hi - x_lo)) return 0;
    // Strip bounds: quantiles of the x of every 16th point.
    const std::size_t wanted = std::max<std::size_t>(2, (n + strip_points - 1) / std::max<std::size_t>(1, strip_points));
    std::vector<double> bounds;
    {
        std::vector<double> xs;
        xs.reserve(n / 16 + 1);
        for (std::size_t i = 0; i < n; i += 16) xs.push_back(points[i].x());
        std::sort(xs.begin(), xs.end());
        for (std::size_t k = 1; k < wanted; ++k) bounds.push_back(xs[k * xs.size() / wanted]);
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        if (!bounds.empty() && bounds.front() <= xs.front()) bounds.erase(bounds.begin());
    }
    if (bounds.empty()) return 0;
    const std::size_t strips = bounds.size() + 1;
    // Point i lies in strip k when bound k - 1 <= x < bound k: points at the
    // same x and y share a strip. The indices, by strip, ascending within one.
    auto strip_of = [&](std::size_t i) {
        return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), points[i].x()) - bounds.begin());
    };
    std::vector<std::size_t> first(strips + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++first[strip_of(i) + 1];
    for (std::size_t k = 1; k <= strips; ++k) first[k] += first[k - 1];
    std::vector<std::uint32_t> by_strip;
    lsc::base::size_large(by_strip, n);
    {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i < n; ++i) by_strip[next[strip_of(i)]++] = static_cast<std::uint32_t>(i);
    }

    // A triangulation of n points has fewer than 2n triangles, so strip k's
    // safe triangles fit from 2 * first[k] on; they are closed up afterwards.
    lsc::base::size_large(tris, 2 * n);
    const double margin = 1e-9 * (x_hi - x_lo);
    std::vector<StripResult> results(strips);
    std::atomic<std::size_t> next_strip{0};
    lsc::base::run_workers(2, [&](unsigned) {
        for (std::size_t k; (k = next_strip.fetch_add(1)) < strips;) {
            const double lo = k > 0 ? bounds[k - 1] : -std::numeric_limits<double>::infinity();
            const double hi = k + 1 < strips ? bounds[k] : std::numeric_limits<double>::infinity();
            results[k] = triangulate_strip(points, by_strip.data() + first[k], first[k + 1] - first[k], lo, hi,
                                           margin, tiles, tris, 2 * first[k], stop);
        }
    });
    std::vector<std::uint32_t>().swap(by_strip);
    std::size_t vertices = 0, safe = 0, seam_count = 0, boundary_count = 0, hull_count = 0;
    for (std::size_t k = 0; k < strips; ++k) {
        StripResult& r = results[k];
        vertices += r.vertices;
        if (safe != 2 * first[k]) {  // moved down, never onto itself
            std::copy(tris.begin() + static_cast<std::ptrdiff_t>(2 * first[k]),
                      tris.begin() + static_cast<std::ptrdiff_t>(2 * first[k] + r.safe),
                      tris.begin() + static_cast<std::ptrdiff_t>(safe));
        }
        for (auto& h : r.hull) h.at = h.at - 2 * first[k] + safe;
        safe += r.safe;
        seam_count += r.seam.size();
        boundary_count += r.boundary.size();
        hull_count += r.hull.size();
    }
    tris.resize(safe);

    // The seam: its points in ascending index order, as the strips' are.
    std::vector<std::uint32_t> seam_ids;
    std::vector<std::uint64_t> boundary;
    std::vector<StripResult::HullEdge> safe_hull;
    seam_ids.reserve(seam_count);
    boundary.reserve(boundary_count);
    safe_hull.reserve(hull_count);
    for (StripResult& r : results) {
        seam_ids.insert(seam_ids.end(), r.seam.begin(), r.seam.end());
        boundary.insert(boundary.end(), r.boundary.begin(), r.boundary.end());
        safe_hull.insert(safe_hull.end(), r.hull.begin(), r.hull.end());
    }
    std::vector<StripResult>().swap(results);
    std::sort(seam_ids.begin(), seam_ids.end());
    std::sort(boundary.begin(), boundary.end());
    std::sort(safe_hull.begin(), safe_hull.end(),
              [](const StripResult::HullEdge& a, const StripResult::HullEdge& b) { return a.key < b.key; });
    auto is_boundary = [&](std::uint64_t key) { return std::binary_search(boundary.begin(), boundary.end(), key); };
    auto safe_hull_at = [&](std::uint64_t key) {
        return std::lower_bound(safe_hull.begin(), safe_hull.end(), key,
                                [](const StripResult::HullEdge& h, std::uint64_t k) { return h.key < k; });
    };

    Part seam(seam_ids.size(), stop);
    seam.insert(points, seam_ids.data(), seam_ids.size());
    const PlanarDelaunay& sd = seam.dt;
    if (sd.dimension() < 2) return 0;
    std::vector<std::uint32_t> corner(seam_ids.size(), PlanarDelaunay::kInfinite);
    for (std::uint32_t v = 0; v < sd.vertices(); ++v) {
        const auto at = std::lower_bound(seam_ids.begin(), seam_ids.end(), sd.id(v));
        corner[static_cast<std::size_t>(at - seam_ids.begin())] = v;
    }

    // Seeds: the faces on the far side of the boundary edges, and the inner
    // faces of the hull edges that no safe face holds.
    std::vector<std::uint32_t> chosen, todo;
    auto reach = [&](std::uint32_t f) {
        if (seam.info[f] != 0) return;
        seam.info[f] = 1;
        chosen.push_back(f);
        todo.push_back(f);
    };
    for (const std::uint64_t key : boundary) {
        const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
        const auto at = std::lower_bound(seam_ids.begin(), seam_ids.end(), b);
        if (at == seam_ids.end() || *at != b) return 0;
        const std::uint32_t vb = corner[static_cast<std::size_t>(at - seam_ids.begin())];
        if (vb == PlanarDelaunay::kInfinite) return 0;
        // The face on the left of b -> a: among the faces around b, the one
        // whose next corner after b is a.
        bool found = false;
        const std::uint32_t first = sd.face_of(vb);
        std::uint32_t g = first;
        do {
            const int k = sd.index(g, vb);
            const std::uint32_t next = sd.vertex(g, (k + 1) % 3);
            if (next != PlanarDelaunay::kInfinite && sd.id(next) == a) {
                found = true;
                if (seam.finite(g)) reach(g);  // else a -> b is a hull edge
                break;
            }
            g = sd.neighbor(g, (k + 1) % 3);
        } while (g != first);
        if (!found) return 0;
    }
    seam.for_each_hull_edge([&](std::uint32_t inner, int i) {
        const std::uint64_t key = seam.edge_key(inner, i);
        const auto h = safe_hull_at(key);
        if (h == safe_hull.end() || h->key != key) reach(inner);
    });
    while (!todo.empty()) {
        const std::uint32_t f = todo.back();
        todo.pop_back();
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t g = seam.across(f, i);
            if (!seam.finite(g)) continue;
            const std::uint64_t reverse = Part::edge_key(seam.corner_id(f, (i + 1) % 3), seam.corner_id(f, i));
            if (!is_boundary(reverse)) reach(g);
        }
    }
    std::vector<std::uint32_t>().swap(todo);
    std::vector<std::uint64_t>().swap(boundary);

    // The chosen faces follow the safe ones, tile by tile.
    tris.resize(safe + chosen.size());
    std::vector<std::uint32_t> counts;
    place_by_tile(
        seam, &chosen, tiles, counts, tris, safe, [](std::uint32_t) { return true; },
        [](std::uint32_t, std::size_t) {});

    // The hull of the whole is the seam's hull. Its edges on seam faces are
    // marked there; those on safe faces are hull edges of their strip too.
    const std::size_t hull_edges = mark_hull(seam, tris);
    seam.for_each_hull_edge([&](std::uint32_t inner, int i) {
        const std::uint64_t key = seam.edge_key(inner, i);
        for (auto h = safe_hull_at(key); h != safe_hull.end() && h->key == key; ++h) {
            tris[h->at].mark_hull_edge(h->edge);
        }
    });

    // Every triangulation of V points with H on the hull has 2V - H - 2
    // triangles and H hull edges.
    std::size_t marked = 0;
    for (const TriIds& t : tris) marked += static_cast<std::size_t>(t.hull_edges());
    return tris.size() + hull_edges + 2 == 2 * vertices && marked == hull_edges ? strips : 0;
}

// Each triangle starts at its smallest point index (the same turn), so the
// fill's arithmetic, and with it every last bit of the rasters, does not depend
// on the corner a face record happened to start from, which follows the
// insertion order.
void start_at_smallest(std::vector<TriIds>& tris) {
    lsc::base::parallel_chunks(tris.size(), [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t k = b; k < e; ++k) {
            TriIds& t = tris[k];
            const int r = t.id(0) < t.id(1) ? (t.id(0) < t.id(2) ? 0 : 2) : (t.id(1) < t.id(2) ? 1 : 2);
            if (r == 0) continue;
            // An index moves with the edge that starts at its corner.
            const TriIds old = t;
            for (int c = 0; c < 3; ++c) t.word[c] = old.word[(c + r) % 3];
        }
    }, 4096);
}

}  // namespace

PlanarTriangulation::PlanarTriangulation(const std::vector<Eigen::Vector3d>& points, bool in_strips,
                                         std::size_t strip_points, const std::atomic<bool>* stop)
    : impl_(std::make_unique<Impl>()) {
    if (points.size() > kMaxPoints) throw std::length_error("too many points to triangulate");
    std::vector<TriIds>& tris = impl_->tris;
    const Tiles tiles(points);
    if (strip_points == 0) strip_points = default_strip_points(points.size());
    if (in_strips && (impl_->strips = triangulate_strips(points, tiles, strip_points, tris, stop)) != 0) {
        impl_->dimension = 2;
    } else {
        impl_->strips = 1;
        std::vector<TriIds>().swap(tris);
        impl_->dimension = triangulate_whole(points, tiles, tris, stop);
    }
    // Only the triangle list is needed from here on: the records (several times
    // its size) were freed with their triangulations.
    start_at_smallest(tris);
}

PlanarTriangulation::~PlanarTriangulation() = default;

std::size_t PlanarTriangulation::default_strip_points(std::size_t n) {
    return std::max<std::size_t>(std::size_t{1} << 20, n / 16);
}

std::size_t PlanarTriangulation::points_at_once(std::size_t n) {
    return std::min(n, 2 * default_strip_points(n));
}

int PlanarTriangulation::dimension() const { return impl_->dimension; }

std::size_t PlanarTriangulation::triangle_count() const { return impl_->tris.size(); }

std::size_t PlanarTriangulation::strip_count() const { return impl_->strips; }

namespace {

// A triangle's corners and hull edges as the cell walk reads them.
Tri corners_of(const TriIds& ids, const std::vector<Eigen::Vector3d>& points) {
    Tri t;
    for (int i = 0; i < 3; ++i) {
        t.x[i] = points[ids.id(i)].x();
        t.y[i] = points[ids.id(i)].y();
        t.hull_edge[i] = ids.hull_edge(i);
    }
    return t;
}

// The interpolation at a cell inside a triangle, from its orientations e
// against the triangle's edges (0 on an edge) and the triangle's doubled area:
// the weight of vertex i is the orientation against the opposite edge. Shared
// by the fill and interpolated_normals, so that both give the same bits.
struct Weights {
    double w0, w1, w2;
    Weights(const double e[3], double area) : w0(e[1] / area), w1(e[2] / area), w2(e[0] / area) {}
    void normal(const Eigen::Vector3d& n0, const Eigen::Vector3d& n1, const Eigen::Vector3d& n2,
                double n[3]) const {
        for (int k = 0; k < 3; ++k) n[k] = w0 * n0[k] + w1 * n1[k] + w2 * n2[k];
    }
};

// The cell walk of fill: put(cell, n, triangle) receives each filled cell's
// interpolated normal (three values) and the index of the triangle holding it.
template <class PutNormal>
void fill_cells(const std::vector<TriIds>& tris, const std::vector<Eigen::Vector3d>& points,
                const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
                const std::uint8_t* keep, Grid& depth, PutNormal&& put) {

    const double s = grid.s, inv_s = 1.0 / grid.s;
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
                if (ti + 8 < end) {
                    const TriIds& ahead = tris[ti + 8];
                    for (int k = 0; k < 3; ++k) {
                        __builtin_prefetch(points[ahead.id(k)].data());
                        __builtin_prefetch(normals[ahead.id(k)].data());
                    }
                }
                const TriIds& ids = tris[ti];
                const Tri t = corners_of(ids, points);
                const double ymin = std::min({t.y[0], t.y[1], t.y[2]});
                const double ymax = std::max({t.y[0], t.y[1], t.y[2]});
                // rows whose sample y lies in [ymin, ymax]; row r samples index k = H - 1 - r
                const long long k_lo = first_index_at_or_above(ymin, grid.y_min, s, inv_s, H);
                const long long k_hi = last_index_at_or_below(ymax, grid.y_min, s, inv_s, H);
                const long long r_lo = H - 1 - k_hi;
                const long long r_hi = H - 1 - k_lo;
                if (r_lo > r_hi) continue;
                const double xmin = std::min({t.x[0], t.x[1], t.x[2]});
                const double xmax = std::max({t.x[0], t.x[1], t.x[2]});
                const long long c_lo = first_index_at_or_above(xmin, grid.x_min, s, inv_s, W);
                const long long c_hi = last_index_at_or_below(xmax, grid.x_min, s, inv_s, W);
                if (c_lo > c_hi) continue;
                double area;
                if (orientation(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], area) <= 0) continue;
                const bool own[3] = {owns_edge(t, 0), owns_edge(t, 1), owns_edge(t, 2)};
                const Eigen::Vector3d& p0 = points[ids.id(0)];
                const Eigen::Vector3d& p1 = points[ids.id(1)];
                const Eigen::Vector3d& p2 = points[ids.id(2)];
                const Eigen::Vector3d& n0 = normals[ids.id(0)];
                const Eigen::Vector3d& n1 = normals[ids.id(1)];
                const Eigen::Vector3d& n2 = normals[ids.id(2)];
                for (long long r = r_lo; r <= r_hi; ++r) {
                    const double py = grid.y(static_cast<std::size_t>(r));
                    for (long long c = c_lo; c <= c_hi; ++c) {
                        const std::size_t cell = static_cast<std::size_t>(r * W + c);
                        const double px = grid.x(static_cast<std::size_t>(c));
                        double e[3];  // e[i]: orientation against edge i
                        bool inside = true;
                        for (int i = 0; i < 3 && inside; ++i) {
                            const int j = (i + 1) % 3;
                            const int sign = orientation(t.x[i], t.y[i], t.x[j], t.y[j], px, py, e[i]);
                            if (sign < 0 || (sign == 0 && !own[i])) inside = false;
                            if (sign == 0) e[i] = 0.0;
                        }
                        // Only the one triangle that holds the cell reads its keep
                        // byte, which the samples' fill turns into its valid byte.
                        if (!inside || !keep[cell]) continue;
                        const Weights w(e, area);
                        depth.data[cell] = w.w0 * p0.z() + w.w1 * p1.z() + w.w2 * p2.z();
                        double n[3];
                        w.normal(n0, n1, n2, n);
                        put(cell, n, static_cast<std::uint32_t>(ti));
                    }
                }
            }
        }
    });
}

}  // namespace

void PlanarTriangulation::fill(const std::vector<Eigen::Vector3d>& points,
                               const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
                               const std::vector<std::uint8_t>& keep, Grid& depth,
                               Grid3& normal_map) const {
    if (impl_->dimension < 2 || grid.H == 0 || grid.W == 0) return;
    double* out = normal_map.data.data();
    fill_cells(impl_->tris, points, normals, grid, keep.data(), depth, [out](std::size_t cell, const double* n, std::uint32_t) {
        std::memcpy(out + 3 * cell, n, 3 * sizeof(double));
    });
}

void PlanarTriangulation::fill(const std::vector<Eigen::Vector3d>& points,
                               const std::vector<Eigen::Vector3d>& normals, const SampleGrid& grid,
                               std::vector<std::uint8_t>& keep_then_valid, Grid& depth,
                               RgbImage& colour, std::vector<std::uint16_t>& luminance,
                               std::vector<std::uint32_t>* cell_triangle) const {
    // A filled cell's byte becomes 2 (it was kept, so it was not 0); then 2
    // becomes 1 and anything else 0.
    std::uint8_t* valid = keep_then_valid.data();
    if (impl_->dimension >= 2 && grid.H > 0 && grid.W > 0) {
        std::uint8_t* rgb = colour.data.data();
        std::uint16_t* lum = luminance.data();
        std::uint32_t* holder = cell_triangle != nullptr ? cell_triangle->data() : nullptr;
        fill_cells(impl_->tris, points, normals, grid, valid, depth,
                   [rgb, lum, valid, holder](std::size_t cell, const double* n, std::uint32_t ti) {
                       normal_colour(n, rgb + 3 * cell);
                       lum[cell] = normal_luminance(n);
                       valid[cell] = 2;
                       if (holder != nullptr) holder[cell] = ti;
                   });
    }
    lsc::base::parallel_chunks(
        keep_then_valid.size(),
        [valid](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) valid[i] = valid[i] == 2 ? 1 : 0;
        },
        1 << 16);
}

void PlanarTriangulation::interpolated_normals(const std::vector<Eigen::Vector3d>& points,
                                               const std::vector<Eigen::Vector3d>& normals,
                                               const SampleGrid& grid,
                                               const std::uint32_t* cell_triangle,
                                               std::size_t first, std::size_t count,
                                               double* out) const {
    // Neighbouring cells mostly share a triangle: its corners and area are
    // taken once for the run of cells it holds.
    std::uint32_t current = kNoTriangle;
    Tri t{};
    double area = 0.0;
    const Eigen::Vector3d* n[3] = {nullptr, nullptr, nullptr};
    for (std::size_t cell = first; cell < first + count; ++cell, out += 3) {
        const std::uint32_t triangle = cell_triangle[cell];
        if (triangle == kNoTriangle) {
            out[0] = out[1] = out[2] = kNaN;
            continue;
        }
        if (triangle != current) {
            const TriIds& ids = impl_->tris[triangle];
            t = corners_of(ids, points);
            orientation(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], area);
            for (int i = 0; i < 3; ++i) n[i] = &normals[ids.id(i)];
            current = triangle;
        }
        const double px = grid.x(cell % grid.W), py = grid.y(cell / grid.W);
        double e[3];
        for (int i = 0; i < 3; ++i) {
            const int j = (i + 1) % 3;
            if (orientation(t.x[i], t.y[i], t.x[j], t.y[j], px, py, e[i]) == 0) e[i] = 0.0;
        }
        Weights(e, area).normal(*n[0], *n[1], *n[2], out);
    }
}

}  // namespace lsc::pc_image::detail
