// Duplicate removal for triangle meshes.
//
// Both removals answer one question for every item (triangle or vertex): which
// is the first item equal to it? Items are hashed, grouped by the top bits of
// their hash into partitions of a few thousand (a stable counting sort, so each
// partition lists its items in input order), and every partition is resolved
// with a small open-addressing table that stays in cache. Partitions are
// independent, so the cores share them. Keeping the first of each group and
// compacting in input order then gives exactly the library's result.
#include "geometry/mesh_clean.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "geometry/library.h"
#include "geometry/parallel.h"
#include "base/error.h"

namespace lsc::pc_mesh {
namespace {

using ::lsc::TriangleMesh;
using Index = std::uint32_t;

constexpr std::size_t kPartitionTarget = 4096;  // items per partition, on average
constexpr int kMaxPartitionBits = 10;            // more partitions scatter too widely
constexpr Index kEmpty = 0xffffffff;

struct Entry {
    Index item;
    std::uint32_t hash;  // low half of the item's hash
};
constexpr std::size_t kMinPerWorker = 50'000;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

/// Writes rep[i] = the smallest j with same(j, i) for every i < n. hash_of(i)
/// must agree for equal items.
template <class HashOf, class Same>
void first_occurrences(std::size_t n, const char* what, HashOf hash_of, Same same,
                       detail::ScratchArray<Index>& rep) {
    if (n >= std::size_t{0xffffffff}) {
        throw LscError("Removing duplicates", "",
                       "too many " + std::string(what) + " (" + std::to_string(n) + ")");
    }
    const unsigned workers = detail::workers_for(n, kMinPerWorker);
    int bits = 0;
    while (bits < kMaxPartitionBits && (n >> bits) > kPartitionTarget) ++bits;
    const std::size_t partitions = std::size_t{1} << bits;
    const auto partition_of = [bits](std::uint64_t h) {
        return bits == 0 ? std::size_t{0} : static_cast<std::size_t>(h >> (64 - bits));
    };

    // Per-worker partition counts, turned into each worker's first slot per
    // partition: partition by partition, and within one, worker 0's items first.
    std::vector<std::vector<std::size_t>> next(workers, std::vector<std::size_t>(partitions, 0));
    detail::run_workers(workers, [&](unsigned w) {
        std::vector<std::size_t>& count = next[w];
        const std::size_t e = detail::share_begin(n, workers, w + 1);
        for (std::size_t i = detail::share_begin(n, workers, w); i < e; ++i) {
            ++count[partition_of(hash_of(i))];
        }
    });
    std::vector<std::size_t> starts(partitions + 1, 0);
    std::size_t at = 0;
    for (std::size_t p = 0; p < partitions; ++p) {
        starts[p] = at;
        for (unsigned w = 0; w < workers; ++w) {
            const std::size_t c = next[w][p];
            next[w][p] = at;
            at += c;
        }
    }
    starts[partitions] = at;

    // Items in partition order, each with the low half of its hash: a partition
    // is then resolved from its own slice and the table, without touching the items
    // unless two hashes agree.
    detail::ScratchArray<Entry> order(n);
    detail::run_workers(workers, [&](unsigned w) {
        std::vector<std::size_t>& slot = next[w];
        const std::size_t e = detail::share_begin(n, workers, w + 1);
        for (std::size_t i = detail::share_begin(n, workers, w); i < e; ++i) {
            const std::uint64_t h = hash_of(i);
            order[slot[partition_of(h)]++] = Entry{static_cast<Index>(i), static_cast<std::uint32_t>(h)};
        }
    });

    detail::for_shares(partitions, workers, [&](std::size_t p_begin, std::size_t p_end) {
        std::vector<Entry> table;  // first items met so far; item kEmpty marks a free slot
        for (std::size_t p = p_begin; p < p_end; ++p) {
            const std::size_t begin = starts[p], end = starts[p + 1];
            if (begin == end) continue;
            const std::size_t mask = std::bit_ceil(2 * (end - begin)) - 1;
            table.assign(mask + 1, Entry{kEmpty, 0});
            for (std::size_t s = begin; s < end; ++s) {
                const Entry e = order[s];
                std::size_t slot = e.hash & mask;
                Index found = e.item;
                while (table[slot].item != kEmpty) {
                    if (table[slot].hash == e.hash && same(table[slot].item, e.item)) {
                        found = table[slot].item;
                        break;
                    }
                    slot = (slot + 1) & mask;
                }
                if (found == e.item) table[slot] = e;
                rep[e.item] = found;
            }
        }
    });
}

/// The rotation of a triangle's indices that the library files it under.
std::array<int, 3> canonical(const Eigen::Vector3i& t) {
    const int a = t(0), b = t(1), c = t(2);
    if (a <= b) {
        if (a <= c) return {a, b, c};
        return {c, a, b};
    }
    if (b <= c) return {b, c, a};
    return {c, a, b};
}

std::uint64_t bits_of(double v) {
    v += 0.0;  // -0.0 becomes 0.0: they compare equal, so they must hash alike
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

std::size_t remove_duplicated_triangles(TriangleMesh& mesh) {
    auto& triangles = mesh.triangles_;
    const std::size_t n = triangles.size();
    if (n < 2) return 0;
    const bool with_normals = mesh.HasTriangleNormals();

    detail::ScratchArray<Index> rep(n);
    first_occurrences(
        n, "triangles",
        [&](std::size_t i) {
            const auto k = canonical(triangles[i]);
            const std::uint64_t ab = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k[0])) << 32) |
                                     static_cast<std::uint32_t>(k[1]);
            return mix(ab ^ mix(static_cast<std::uint32_t>(k[2]) + 0x9e3779b97f4a7c15ULL));
        },
        [&](Index a, Index b) { return canonical(triangles[a]) == canonical(triangles[b]); },
        rep);

    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (rep[i] != i) continue;
        if (kept != i) {
            triangles[kept] = triangles[i];
            if (with_normals) mesh.triangle_normals_[kept] = mesh.triangle_normals_[i];
        }
        ++kept;
    }
    triangles.resize(kept);
    if (with_normals) mesh.triangle_normals_.resize(kept);
    return n - kept;
}

std::size_t remove_duplicated_vertices(TriangleMesh& mesh) {
    auto& vertices = mesh.vertices_;
    const std::size_t n = vertices.size();
    if (n < 2) return 0;
    const bool with_normals = mesh.HasVertexNormals();
    const bool with_colours = mesh.HasVertexColors();

    detail::ScratchArray<Index> rep(n);
    first_occurrences(
        n, "vertices",
        [&](std::size_t i) {
            const Eigen::Vector3d& v = vertices[i];
            // A NaN coordinate matches nothing: spread such vertices by their index.
            if (v.hasNaN()) return mix(i ^ 0x6a09e667f3bcc909ULL);
            return mix(bits_of(v(0)) ^ mix(bits_of(v(1)) ^ mix(bits_of(v(2)))));
        },
        [&](Index a, Index b) { return vertices[a] == vertices[b]; },
        rep);

    // Count the kept vertices first: with nothing merged the mesh stays untouched.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) kept += rep[i] == i;
    if (kept == n) return 0;

    auto& triangles = mesh.triangles_;
    const unsigned workers = detail::workers_for(triangles.size(), kMinPerWorker);
    detail::for_shares(triangles.size(), workers, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            for (int k = 0; k < 3; ++k) {
                const int v = triangles[t](k);
                if (v < 0 || static_cast<std::size_t>(v) >= n) {
                    throw LscError("Removing duplicates", "",
                                   "triangle " + std::to_string(t) + " refers to vertex " +
                                       std::to_string(v) + " of " + std::to_string(n));
                }
            }
        }
    });

    // rep becomes the new index of every vertex (a group's first comes earlier).
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        if (rep[i] != i) {
            rep[i] = rep[rep[i]];
            continue;
        }
        rep[i] = static_cast<Index>(k);
        if (k != i) {
            vertices[k] = vertices[i];
            if (with_normals) mesh.vertex_normals_[k] = mesh.vertex_normals_[i];
            if (with_colours) mesh.vertex_colors_[k] = mesh.vertex_colors_[i];
        }
        ++k;
    }
    vertices.resize(kept);
    if (with_normals) mesh.vertex_normals_.resize(kept);
    if (with_colours) mesh.vertex_colors_.resize(kept);

    detail::for_shares(triangles.size(), workers, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            Eigen::Vector3i& tri = triangles[t];
            for (int k = 0; k < 3; ++k) tri(k) = static_cast<int>(rep[static_cast<std::size_t>(tri(k))]);
        }
    });
    return n - kept;
}

void compute_vertex_normals(TriangleMesh& mesh) {
    if (mesh.HasTriangleNormals()) {
        // Normals of its own (read from the file): the library adds those up.
        library::compute_vertex_normals(mesh);
        std::vector<Eigen::Vector3d>().swap(mesh.triangle_normals_);
        return;
    }
    std::vector<Eigen::Vector3d>().swap(mesh.triangle_normals_);
    // Normals already there (read from the file) are added to, as the library
    // adds to them.
    auto& normals = mesh.vertex_normals_;
    normals.resize(mesh.vertices_.size(), Eigen::Vector3d::Zero());
    const auto& v = mesh.vertices_;
    // Each worker owns a range of vertices and walks every triangle in order,
    // adding a triangle's normal to the corners it owns: each vertex's sum is
    // still added up in the order the library adds it, so the bits are those of
    // one pass. A triangle's normal is made only where a worker owns a corner.
    const std::vector<Eigen::Vector3i>& triangles = mesh.triangles_;
    const unsigned workers = detail::workers_for(v.size(), kMinPerWorker);
    detail::for_shares(v.size(), workers, [&](std::size_t first, std::size_t end) {
        const std::size_t span = end - first;
        for (const Eigen::Vector3i& t : triangles) {
            const std::size_t c[3] = {static_cast<std::size_t>(t(0)), static_cast<std::size_t>(t(1)),
                                      static_cast<std::size_t>(t(2))};
            const bool own[3] = {c[0] - first < span, c[1] - first < span, c[2] - first < span};
            if (!(own[0] || own[1] || own[2])) continue;
            const Eigen::Vector3d v01 = v[c[1]] - v[c[0]];
            const Eigen::Vector3d v02 = v[c[2]] - v[c[0]];
            const Eigen::Vector3d n = v01.cross(v02);
            for (int k = 0; k < 3; ++k) {
                if (own[k]) normals[c[k]] += n;
            }
        }
        // The library's normalisation (MeshBase::NormalizeNormals), per owned vertex.
        for (std::size_t i = first; i < end; ++i) {
            normals[i].normalize();
            if (std::isnan(normals[i](0))) normals[i] = Eigen::Vector3d(0.0, 0.0, 1.0);
        }
    });
}

}  // namespace lsc::pc_mesh
