// Mesh reading, the edge-resolution estimate and point cloud creation.

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/draws.h"
#include "geometry/library.h"
#include "geometry/mesh_check.h"
#include "geometry/mesh_clean.h"
#include "geometry/parallel.h"
#include "geometry/pc_mesh.h"
#include "geometry/ply_read.h"
#include "base/error.h"

namespace lsc::pc_mesh {

namespace {

constexpr const char* kEstimateStage = "Estimating edge resolution";
constexpr const char* kSimplifyStage = "Simplifying mesh";
constexpr const char* kFillStage = "Filling mesh";
constexpr const char* kConvertStage = "Converting mesh to point cloud";

constexpr std::uint64_t kFirstDraws = 100'000'000;
constexpr std::uint64_t kLaterDraws = 100'000;

std::string number(double value) {
    std::ostringstream out;
    out.precision(6);
    out << value;
    return out.str();
}

/// The library picks the PLY reader by the extension, in any letter case.
bool is_ply_path(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".ply";
}

DrawGenerator unseeded_generator() {
    std::random_device device;
    return DrawGenerator((std::uint64_t{device()} << 32) ^ device());
}

/// The estimate for a mesh read from `path`: errors name the file.
double estimate_for(const TriangleMesh& mesh, std::uint64_t draws, const std::string& path,
                    const char* stage) {
    double resolution = 0;
    try {
        resolution = estimate_edge_resolution(mesh, draws);
    } catch (const LscError& e) {
        throw LscError(stage, path, e.reason());
    }
    if (!(resolution > 0)) {
        bool all_coincide = true;
        for (const Eigen::Vector3d& v : mesh.vertices_) {
            all_coincide = all_coincide && v == mesh.vertices_.front();
        }
        throw LscError(stage, path,
                       "the mesh is degenerate: the first edge of each of the " +
                           std::to_string(draws) +
                           " sampled triangles has length 0, so its edge length cannot be "
                           "measured (" +
                           (all_coincide ? std::string("all its vertices coincide)")
                                         : "its triangles start with two corners at the same "
                                           "place, although its vertices do not all "
                                           "coincide)"));
    }
    return resolution;
}

bool has_non_finite_vertex(const TriangleMesh& mesh) {
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        if (!is_finite_vertex(v)) return true;
    }
    return false;
}

std::shared_ptr<TriangleMesh> simplify(const std::shared_ptr<TriangleMesh>& mesh,
                                       double voxel_multiplier, double resolution,
                                       const std::string& path) {
    const double voxel = voxel_multiplier * resolution;
    if (!(voxel > 0) || !std::isfinite(voxel)) {
        throw LscError(kSimplifyStage, path,
                       "the voxel size (voxel multiplier " + number(voxel_multiplier) +
                           " x edge resolution " + number(resolution) +
                           ") must be a positive number");
    }
    // The clustering works on finite vertices only.
    std::shared_ptr<TriangleMesh> input = mesh;
    if (has_non_finite_vertex(*mesh)) {
        input = std::make_shared<TriangleMesh>(*mesh);
        remove_non_finite_vertices(*input);
    }
    // The library numbers voxels with 32-bit integers.
    const Eigen::Vector3d extent = max_bound(input->vertices_) - min_bound(input->vertices_);
    if (extent.maxCoeff() / voxel > 1e9) {
        throw LscError(kSimplifyStage, path,
                       "the voxel size " + number(voxel) + " is too small for the mesh's extent " +
                           number(extent.maxCoeff()));
    }
    std::shared_ptr<TriangleMesh> simplified;
    try {
        simplified = std::make_shared<TriangleMesh>(library::simplify_vertex_clustering(*input, voxel));
    } catch (const LscError&) {
        throw;
    } catch (const std::exception& e) {
        throw LscError(kSimplifyStage, path, e.what());
    }
    if (simplified->triangles_.empty()) {
        throw LscError(kSimplifyStage, path,
                       "simplification with voxel size " + number(voxel) + " left no triangle");
    }
    return simplified;
}

std::shared_ptr<TriangleMesh> reconstruct(const TriangleMesh& mesh, int rdepth,
                                          const std::string& path) {
    if (rdepth < 1) {
        throw LscError(kFillStage, path,
                       "the octree depth must be at least 1, not " + std::to_string(rdepth));
    }
    PointCloud samples;
    const bool normals = mesh.vertex_normals_.size() == mesh.vertices_.size();
    samples.points_.reserve(mesh.vertices_.size());
    for (std::size_t i = 0; i < mesh.vertices_.size(); ++i) {
        const Eigen::Vector3d n = normals ? mesh.vertex_normals_[i] : Eigen::Vector3d::Zero();
        if (!is_finite_vertex(mesh.vertices_[i]) || !is_finite_vertex(n)) continue;
        samples.points_.push_back(mesh.vertices_[i]);
        samples.normals_.push_back(n);
    }
    if (samples.points_.empty()) {
        throw LscError(kFillStage, path, "the mesh has no finite vertex to reconstruct from");
    }
    std::shared_ptr<TriangleMesh> rebuilt;
    try {
        rebuilt = std::make_shared<TriangleMesh>(
            library::poisson_surface(samples, static_cast<std::size_t>(rdepth)));
    } catch (const LscError&) {
        throw;
    } catch (const std::exception& e) {
        throw LscError(kFillStage, path, e.what());
    }
    if (rebuilt->triangles_.empty()) {
        throw LscError(kFillStage, path, "the surface reconstruction produced no triangle");
    }
    return rebuilt;
}


/// Uniform double in the open interval (0, 1).
double uniform_open(DrawGenerator& gen) {
    return (static_cast<double>(gen() >> 11) + 0.5) * 0x1.0p-53;
}

/// log(k!) minus its Stirling approximation (k + 1/2) log(k + 1) - (k + 1) + log(2 pi) / 2.
double stirling_tail(std::int64_t k) {
    static const auto table = [] {
        std::array<double, 10> t{};
        for (int i = 0; i < 10; ++i) {
            const double k1 = i + 1.0;
            t[static_cast<std::size_t>(i)] = std::lgamma(k1) - (i + 0.5) * std::log(k1) + k1 -
                                             0.5 * std::log(2.0 * M_PI);
        }
        return t;
    }();
    if (k < 10) return table[static_cast<std::size_t>(k)];
    const double k1 = static_cast<double>(k) + 1.0;
    const double k1sq = k1 * k1;
    return (1.0 / 12 - (1.0 / 360 - 1.0 / 1260 / k1sq) / k1sq) / k1;
}

/// B(n, p) for p <= 1/2 and n * p < 10: counts geometric waiting times.
std::int64_t binomial_inversion(std::int64_t n, double p, DrawGenerator& gen) {
    const double log_q = std::log1p(-p);
    std::int64_t successes = 0;
    double trials = 0;
    const auto limit = static_cast<double>(n);
    while (true) {
        trials += std::ceil(std::log(uniform_open(gen)) / log_q);
        if (trials > limit) return successes;
        ++successes;
    }
}

/// B(n, p) for p <= 1/2 and n * p >= 10: transformed rejection with squeeze.
std::int64_t binomial_rejection(std::int64_t n, double p, DrawGenerator& gen) {
    const double nd = static_cast<double>(n);
    const double spq = std::sqrt(nd * p * (1 - p));
    const double b = 1.15 + 2.53 * spq;
    const double a = -0.0873 + 0.0248 * b + 0.01 * p;
    const double c = nd * p + 0.5;
    const double v_r = 0.92 - 4.2 / b;
    const double r = p / (1 - p);
    const double alpha = (2.83 + 5.1 / b) * spq;
    const double m = std::floor((nd + 1) * p);
    const auto mi = static_cast<std::int64_t>(m);
    while (true) {
        const double u = uniform_open(gen) - 0.5;
        double v = uniform_open(gen);
        const double us = 0.5 - std::abs(u);
        const double kd = std::floor((2 * a / us + b) * u + c);
        if (kd < 0 || kd > nd) continue;
        const auto k = static_cast<std::int64_t>(kd);
        if (us >= 0.07 && v <= v_r) return k;
        v = std::log(v * alpha / (a / (us * us) + b));
        const double bound = (m + 0.5) * std::log((m + 1) / (r * (nd - m + 1))) +
                             (nd + 1) * std::log((nd - m + 1) / (nd - kd + 1)) +
                             (kd + 0.5) * std::log(r * (nd - kd + 1) / (kd + 1)) +
                             stirling_tail(mi) + stirling_tail(n - mi) - stirling_tail(k) -
                             stirling_tail(n - k);
        if (v <= bound) return k;
    }
}

}  // namespace

std::int64_t sample_binomial(std::int64_t n, double p, DrawGenerator& gen) {
    if (n <= 0 || p <= 0) return 0;
    if (p >= 1) return n;
    if (p > 0.5) return n - sample_binomial(n, 1 - p, gen);
    if (static_cast<double>(n) * p < 10) return binomial_inversion(n, p, gen);
    return binomial_rejection(n, p, gen);
}

Eigen::Matrix4d strict_flip() {
    Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
    flip(1, 1) = -1.0;
    flip(2, 2) = -1.0;
    return flip;
}

double estimate_edge_resolution(const TriangleMesh& mesh, std::uint64_t draws) {
    const auto& triangles = mesh.triangles_;
    const auto& vertices = mesh.vertices_;
    const std::size_t n_triangles = triangles.size();
    if (n_triangles == 0) {
        throw LscError(kEstimateStage, "", "the mesh has no triangle to draw from");
    }
    if (draws == 0) throw LscError(kEstimateStage, "", "no draws were asked for");

    const auto first_edge = [&](std::size_t t) {
        const int a = triangles[t][0];
        const int b = triangles[t][1];
        if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= vertices.size() ||
            static_cast<std::size_t>(b) >= vertices.size()) {
            throw LscError(kEstimateStage, "",
                           "triangle " + std::to_string(t) + " refers to a missing vertex");
        }
        return (vertices[static_cast<std::size_t>(b)] - vertices[static_cast<std::size_t>(a)])
            .norm();
    };

    DrawGenerator gen = unseeded_generator();
    double sum = 0;
    if (draws <= n_triangles) {
        // Few draws: take them one by one (cost independent of the mesh size).
        std::uniform_int_distribution<std::size_t> pick(0, n_triangles - 1);
        for (std::uint64_t i = 0; i < draws; ++i) sum += first_edge(pick(gen));
    } else {
        // Many draws: how often each triangle is drawn follows a multinomial law,
        // sampled as a chain of binomials over the triangles. Same distribution as
        // drawing one by one, at a cost linear in the triangle count. The
        // triangles are cut into contiguous shares whose totals are drawn first
        // (the same chain over the shares), then each share runs its own chain
        // on its own core with its own generator: still the same distribution.
        const auto total = static_cast<std::int64_t>(
            std::min<std::uint64_t>(draws, std::numeric_limits<std::int64_t>::max()));
        const unsigned shares = detail::workers_for(n_triangles, 1 << 16);
        const auto begin_of = [&](unsigned k) { return base::share_begin(n_triangles, shares, k); };
        std::vector<std::int64_t> share_draws(shares, 0);
        std::vector<std::uint64_t> share_seed(shares);
        std::int64_t remaining = total;
        for (unsigned k = 0; k < shares; ++k) {
            const auto size = static_cast<double>(begin_of(k + 1) - begin_of(k));
            const auto left = static_cast<double>(n_triangles - begin_of(k));
            share_draws[k] = k + 1 == shares ? remaining : sample_binomial(remaining, size / left, gen);
            remaining -= share_draws[k];
            share_seed[k] = gen();
        }
        std::vector<double> share_sum(shares, 0.0);
        base::run_workers(shares, [&](unsigned k) {
            DrawGenerator own(share_seed[k]);
            // The chain of binomials over the triangles [b, e), which share `total`
            // draws; adds count * first edge for each.
            double part = 0;
            auto chain = [&](std::size_t b, std::size_t e, std::int64_t total) {
                std::int64_t rest = total;
                for (std::size_t t = b; t < e && rest > 0; ++t) {
                    const std::size_t left = e - t;
                    const std::int64_t count =
                        left == 1 ? rest
                                  : sample_binomial(rest, 1.0 / static_cast<double>(left), own);
                    if (count > 0) {
                        part += static_cast<double>(count) * first_edge(t);
                        rest -= count;
                    }
                }
            };
            // The share is cut into blocks of kBlock triangles (the last may be
            // shorter), whose totals come from the same chain over the blocks.
            // Within a full block the total's draws are then taken one by one,
            // six random bits each, when that is cheaper than a binomial a
            // triangle: either way each draw lands on every triangle of the
            // block alike, so the counts keep the law of single draws.
            constexpr std::size_t kBlock = 64;
            constexpr std::int64_t kMaxDrawsPerTriangle = 64;
            const std::size_t begin = begin_of(k), end = begin_of(k + 1);
            std::int64_t rest = share_draws[k];
            std::array<std::array<std::uint32_t, kBlock>, 2> count{};
            for (std::size_t b = begin; b < end && rest > 0; b += kBlock) {
                const std::size_t e = std::min(end, b + kBlock);
                const double share = static_cast<double>(e - b) / static_cast<double>(end - b);
                const std::int64_t total = e == end ? rest : sample_binomial(rest, share, own);
                rest -= total;
                if (total == 0) continue;
                if (e - b < kBlock ||
                    total > kMaxDrawsPerTriangle * static_cast<std::int64_t>(kBlock)) {
                    chain(b, e, total);
                    continue;
                }
                // Ten draws a random word, tallied in two tables so that draws
                // landing on one triangle in a row do not wait on each other.
                for (auto& c : count) c.fill(0);
                std::int64_t left = total;
                for (; left >= 10; left -= 10) {
                    const std::uint64_t bits = own();
                    for (int d = 0; d < 10; ++d) ++count[d & 1][(bits >> (6 * d)) & 63];
                }
                for (std::uint64_t bits = own(); left > 0; --left, bits >>= 6)
                    ++count[0][bits & 63];
                for (std::size_t j = 0; j < kBlock; ++j) {
                    const std::uint32_t c = count[0][j] + count[1][j];
                    if (c > 0) part += static_cast<double>(c) * first_edge(b + j);
                }
            }
            share_sum[k] = part;
        });
        for (double part : share_sum) sum += part;
    }
    const double mean = sum / static_cast<double>(draws);
    if (!std::isfinite(mean)) {
        throw LscError(kEstimateStage, "",
                       "the mean edge length is not finite (vertex coordinates out of range)");
    }
    return mean;
}

std::pair<std::shared_ptr<TriangleMesh>, double> read_mesh(
    const std::string& path, bool down_sample, double voxel_multiplier, bool fill, int rdepth,
    bool visualize, bool colours, const std::function<void(std::size_t)>& declared) {
    auto mesh = std::make_shared<TriangleMesh>();
    bool ok = false;
    std::string warnings;
    // PLY files are checked and read in one pass here; the library reads those
    // whose form that pass does not cover, after the same checks.
    const bool ply = is_ply_path(path);
    if (ply && read_ply_mesh(path, *mesh, colours, declared)) {
        ok = true;
    } else {
        if (!ply) check_mesh_file(path);
        *mesh = TriangleMesh();
        try {
            ok = library::read_triangle_mesh(path, *mesh, warnings);
        } catch (const LscError&) {
            throw;
        } catch (const std::exception& e) {
            throw LscError(kReadingMeshStage, path, e.what());
        }
    }
    validate_mesh(*mesh, path, ok, warnings);
    if (!colours) std::vector<Eigen::Vector3d>().swap(mesh->vertex_colors_);

    // Vertices with NaN or infinite coordinates stay (the point cloud drops them),
    // but no triangle may carry them into the normals or the estimate.
    if (drop_non_finite_triangles(*mesh) > 0 && mesh->triangles_.empty()) {
        throw LscError(kReadingMeshStage, path,
                       "every triangle uses a vertex with a NaN or infinite coordinate");
    }

    // The vertex normals are made from the triangle normals (three doubles a
    // triangle, about six a vertex). Only the simplification and the preview
    // might read the latter; without them they are never stored.
    if (down_sample || visualize) {
        library::compute_vertex_normals(*mesh);
    } else {
        compute_vertex_normals(*mesh);
    }
    // The library's RemoveDuplicatedTriangles and RemoveDuplicatedVertices, faster.
    try {
        remove_duplicated_triangles(*mesh);
        remove_duplicated_vertices(*mesh);
    } catch (const LscError& e) {
        throw LscError(kReadingMeshStage, path, e.reason());
    }

    double resolution = estimate_for(*mesh, kFirstDraws, path, kReadingMeshStage);

    if (down_sample) {
        mesh = simplify(mesh, voxel_multiplier, resolution, path);
        resolution = estimate_for(*mesh, kLaterDraws, path, kSimplifyStage);
    }
    if (fill) {
        mesh = reconstruct(*mesh, rdepth, path);
        resolution = estimate_for(*mesh, kLaterDraws, path, kFillStage);
    }
    if (visualize) visualize_point_clouds({mesh}, "Mesh");
    std::vector<Eigen::Vector3d>().swap(mesh->triangle_normals_);
    return {mesh, resolution};
}

namespace {

void check_point_attributes(const TriangleMesh& mesh) {
    const std::size_t n = mesh.vertices_.size();
    const auto consistent = [n](std::size_t size, const char* what) {
        if (size != 0 && size != n) {
            throw LscError(kConvertStage, "",
                           "the mesh has " + std::to_string(size) + " " + what + " for " +
                               std::to_string(n) + " vertices");
        }
    };
    consistent(mesh.vertex_normals_.size(), "vertex normals");
    consistent(mesh.vertex_colors_.size(), "vertex colours");
}

// create_point_cloud on the mesh's vertices, normals and colours (copies, or
// taken from the mesh).
std::pair<std::shared_ptr<PointCloud>, double> make_point_cloud(
    std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
    std::vector<Eigen::Vector3d> colours, double resolution, bool update_resolution,
    double scale_multiplier, bool flip_mesh, bool visualize) {
    auto pcd = std::make_shared<PointCloud>();
    pcd->points_ = std::move(points);
    pcd->normals_ = std::move(normals);
    pcd->colors_ = std::move(colours);
    if (flip_mesh) transform(*pcd, strict_flip());  // points and normals; colours stay
    drop_non_finite_points(*pcd);

    if (update_resolution) {
        for (Eigen::Vector3d& p : pcd->points_) p *= scale_multiplier;
        resolution *= scale_multiplier;
        // Coordinates near the largest double can overflow when scaled up.
        drop_non_finite_points(*pcd);
    }
    if (visualize) {
        visualize_point_clouds({pcd}, flip_mesh ? "Flipped Point Cloud" : "Scaled Point Cloud");
    }
    return {pcd, resolution};
}

}  // namespace

std::pair<std::shared_ptr<PointCloud>, double> create_point_cloud(const TriangleMesh& mesh,
                                                                  double resolution,
                                                                  bool update_resolution,
                                                                  double scale_multiplier,
                                                                  bool flip_mesh, bool visualize) {
    check_point_attributes(mesh);
    return make_point_cloud(mesh.vertices_, mesh.vertex_normals_, mesh.vertex_colors_, resolution,
                            update_resolution, scale_multiplier, flip_mesh, visualize);
}

std::pair<std::shared_ptr<PointCloud>, double> create_point_cloud(TriangleMesh&& mesh,
                                                                  double resolution,
                                                                  bool update_resolution,
                                                                  double scale_multiplier,
                                                                  bool flip_mesh, bool visualize) {
    check_point_attributes(mesh);
    // The cloud needs no triangles: they go before it is made.
    std::vector<Eigen::Vector3i>().swap(mesh.triangles_);
    std::vector<Eigen::Vector3d>().swap(mesh.triangle_normals_);
    auto taken = make_point_cloud(std::move(mesh.vertices_), std::move(mesh.vertex_normals_),
                                  std::move(mesh.vertex_colors_), resolution, update_resolution,
                                  scale_multiplier, flip_mesh, visualize);
    mesh.vertices_.clear();
    mesh.vertex_normals_.clear();
    mesh.vertex_colors_.clear();
    return taken;
}

}  // namespace lsc::pc_mesh
