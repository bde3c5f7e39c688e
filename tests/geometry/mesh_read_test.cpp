// Mesh reading, the edge-resolution estimate, point cloud creation and the
// stage preview.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <open3d/io/TriangleMeshIO.h>
#include <open3d/utility/Logging.h>

#include "geometry/broken_mesh_files.h"
#include "geometry/draws.h"
#include "geometry/pc_mesh.h"
#include "base/error.h"
#include "imaging/synthetic.h"
#include "library_types.h"

namespace fs = std::filesystem;
using lsc::pc_mesh::PointCloud;
using lsc::pc_mesh::TriangleMesh;
namespace pm = lsc::pc_mesh;

namespace {

class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("lsc_mesh_read_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

/// Records the titles of the previews instead of opening windows.
class PreviewRecorder {
public:
    PreviewRecorder() {
        pm::set_preview_handler([this](const auto& geometries, const std::string& title) {
            titles.push_back(title);
            counts.push_back(geometries.size());
        });
    }
    ~PreviewRecorder() { pm::set_preview_handler({}); }
    std::vector<std::string> titles;
    std::vector<std::size_t> counts;
};

TriangleMesh mesh_of(const std::vector<Eigen::Vector3d>& vertices,
                     const std::vector<Eigen::Vector3i>& triangles) {
    TriangleMesh mesh;
    mesh.vertices_ = vertices;
    mesh.triangles_ = triangles;
    return mesh;
}

TriangleMesh carved_mesh(std::size_t n, double spacing) {
    const lsc::SyntheticSurface s = lsc::make_carved_surface(n, n, spacing, 7);
    TriangleMesh mesh;
    mesh.vertices_ = s.vertices;
    mesh.vertex_normals_ = s.normals;
    mesh.triangles_ = s.triangles;
    return mesh;
}

/// Mean first-edge length over all triangles (what the estimate converges to).
double exact_first_edge_mean(const TriangleMesh& mesh) {
    double sum = 0;
    for (const auto& t : mesh.triangles_) sum += (mesh.vertices_[t[1]] - mesh.vertices_[t[0]]).norm();
    return sum / static_cast<double>(mesh.triangles_.size());
}

class QuietOpen3D : public ::testing::Environment {
public:
    void SetUp() override {
        open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    }
};
const auto* const quiet = ::testing::AddGlobalTestEnvironment(new QuietOpen3D);

}  // namespace

// --- the binomial draws behind the estimate ----------------------------------

TEST(SampleBinomial, MatchesTheBinomialLaw) {
    pm::DrawGenerator gen(12345);
    struct Case {
        std::int64_t n;
        double p;
    };
    // Inversion (n p < 10), rejection (n p >= 10), p above 1/2, and the chain's
    // typical step: 100,000,000 draws left over 2,000,000 triangles.
    const Case cases[] = {{20, 0.1}, {7, 0.5}, {1000, 0.3}, {1000, 0.9},
                          {100'000'000, 1.0 / 2'000'000}, {100'000'000, 0.5}};
    constexpr int kSamples = 200'000;
    for (const Case& c : cases) {
        double sum = 0;
        double sum_sq = 0;
        for (int i = 0; i < kSamples; ++i) {
            const std::int64_t k = pm::sample_binomial(c.n, c.p, gen);
            ASSERT_GE(k, 0);
            ASSERT_LE(k, c.n);
            sum += static_cast<double>(k);
            sum_sq += static_cast<double>(k) * static_cast<double>(k);
        }
        const double mean = static_cast<double>(c.n) * c.p;
        const double var = mean * (1 - c.p);
        const double sample_mean = sum / kSamples;
        const double sample_var = sum_sq / kSamples - sample_mean * sample_mean;
        EXPECT_NEAR(sample_mean, mean, 5 * std::sqrt(var / kSamples)) << c.n << " " << c.p;
        EXPECT_NEAR(sample_var / var, 1.0, 0.03) << c.n << " " << c.p;
    }
    EXPECT_EQ(pm::sample_binomial(0, 0.3, gen), 0);
    EXPECT_EQ(pm::sample_binomial(9, 0.0, gen), 0);
    EXPECT_EQ(pm::sample_binomial(9, 1.0, gen), 9);

    // Chi-square of the whole histogram against the exact probabilities.
    for (const Case& c : {Case{1000, 0.3}, Case{30, 0.2}}) {
        std::vector<double> observed(static_cast<std::size_t>(c.n) + 1, 0.0);
        for (int i = 0; i < kSamples; ++i) observed[static_cast<std::size_t>(pm::sample_binomial(c.n, c.p, gen))] += 1;
        double chi2 = 0;
        int bins = 0;
        for (std::int64_t k = 0; k <= c.n; ++k) {
            const double log_pk = std::lgamma(c.n + 1.0) - std::lgamma(k + 1.0) -
                                  std::lgamma(c.n - k + 1.0) + k * std::log(c.p) +
                                  (c.n - k) * std::log1p(-c.p);
            const double expected = kSamples * std::exp(log_pk);
            if (expected < 5) continue;  // sparse tails
            const double d = observed[static_cast<std::size_t>(k)] - expected;
            chi2 += d * d / expected;
            ++bins;
        }
        EXPECT_LT(chi2, bins + 5 * std::sqrt(2.0 * bins)) << c.n << " " << c.p;
    }
}

// --- estimate_edge_resolution ------------------------------------------------

TEST(EstimateEdgeResolution, OneTriangleGivesItsFirstEdgeExactly) {
    const TriangleMesh mesh = mesh_of({{1, 1, 1}, {4, 5, 1}, {9, 9, 9}}, {{0, 1, 2}});
    for (std::uint64_t draws : {1ull, 1000ull, 100'000'000ull}) {
        EXPECT_DOUBLE_EQ(pm::estimate_edge_resolution(mesh, draws), 5.0) << draws;
    }
}

TEST(EstimateEdgeResolution, OnlyTheFirstEdgeCounts) {
    // Right triangles whose first two vertices are 1 apart, other edges long.
    std::vector<Eigen::Vector3d> v;
    std::vector<Eigen::Vector3i> t;
    for (int i = 0; i < 50; ++i) {
        const double x = 10.0 * i;
        const int base = static_cast<int>(v.size());
        v.push_back({x, 0, 0});
        v.push_back({x + 1, 0, 0});
        v.push_back({x, 7.0 + i, 0});
        t.push_back({base, base + 1, base + 2});
    }
    const TriangleMesh mesh = mesh_of(v, t);
    // Fewer draws than triangles (one by one) and more (multinomial counts).
    for (std::uint64_t draws : {10ull, 50ull, 51ull, 100'000'000ull}) {
        EXPECT_NEAR(pm::estimate_edge_resolution(mesh, draws), 1.0, 1e-12) << draws;
    }
}

// n separate right triangles, 10 apart, whose first edge (corner 0 to corner 1)
// has length edge(i).
template <class Edge>
TriangleMesh first_edge_mesh(int n, Edge edge) {
    std::vector<Eigen::Vector3d> v;
    std::vector<Eigen::Vector3i> t;
    v.reserve(3 * static_cast<std::size_t>(n));
    t.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double y = 10.0 * i;
        const int base = static_cast<int>(v.size());
        v.push_back({0, y, 0});
        v.push_back({edge(i), y, 0});
        v.push_back({0, y + 1, 0});
        t.push_back({base, base + 1, base + 2});
    }
    return mesh_of(v, t);
}

TEST(EstimateEdgeResolution, LargeMeshesDrawUniformlyOverEveryCore) {
    // Enough triangles for the draws to be shared between cores: the first
    // quarter has first edges of length 1, the rest of length 4, so uniform
    // draws average 3.25 (standard error 1.3 / sqrt(draws)).
    const int n = 300'000;
    const TriangleMesh mesh = first_edge_mesh(n, [n](int i) { return i < n / 4 ? 1.0 : 4.0; });
    EXPECT_NEAR(pm::estimate_edge_resolution(mesh, 100'000'000), 3.25, 1e-3);
}

TEST(EstimateEdgeResolution, EveryTriangleIsDrawnAlikeAtAnyNumberOfDrawsPerTriangle) {
    // First edges that change from each triangle to the next (1 .. 64, cycling,
    // plus a slow drift), over a count that leaves short blocks at the ends of
    // the cores' shares. Few draws per triangle and many are taken in
    // different ways; both must average the exact mean (standard error about
    // 18.5 / sqrt(draws)).
    const int n = 200'003;
    auto edge = [](int i) { return 1.0 + i % 64 + i / 20'000; };
    const TriangleMesh mesh = first_edge_mesh(n, edge);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += edge(i);
    const double mean = sum / n;
    EXPECT_NEAR(pm::estimate_edge_resolution(mesh, 4'000'000), mean, 0.06);
    EXPECT_NEAR(pm::estimate_edge_resolution(mesh, 100'000'000), mean, 0.012);
}

TEST(EstimateEdgeResolution, IsAnUnbiasedMeanOverUniformDraws) {
    // Ten triangles with first edges 1..10: the mean of uniform draws is 5.5, with a
    // standard error of 2.87 / sqrt(draws).
    std::vector<Eigen::Vector3d> v;
    std::vector<Eigen::Vector3i> t;
    for (int i = 0; i < 10; ++i) {
        const int base = static_cast<int>(v.size());
        v.push_back({0, 100.0 * i, 0});
        v.push_back({1.0 + i, 100.0 * i, 0});
        v.push_back({0, 100.0 * i + 1, 0});
        t.push_back({base, base + 1, base + 2});
    }
    const TriangleMesh mesh = mesh_of(v, t);
    EXPECT_NEAR(pm::estimate_edge_resolution(mesh, 10'000'000), 5.5, 0.01);
    EXPECT_NEAR(pm::estimate_edge_resolution(mesh, 10), 5.5, 5.0);  // few draws, still in range

    // The draws are not seeded with a fixed value: estimates differ between calls.
    const double a = pm::estimate_edge_resolution(mesh, 1001);
    const double b = pm::estimate_edge_resolution(mesh, 1001);
    const double c = pm::estimate_edge_resolution(mesh, 1001);
    EXPECT_FALSE(a == b && b == c);

    // On a real surface the estimate is the mean over all first edges.
    const TriangleMesh carved = carved_mesh(120, 0.5);
    EXPECT_NEAR(pm::estimate_edge_resolution(carved, 100'000'000),
                exact_first_edge_mean(carved), 1e-3 * exact_first_edge_mean(carved));
}

TEST(EstimateEdgeResolution, RefusesAMeshWithoutTriangles) {
    const TriangleMesh empty = mesh_of({{0, 0, 0}}, {});
    EXPECT_THROW(pm::estimate_edge_resolution(empty, 100), lsc::LscError);
    const TriangleMesh bad = mesh_of({{0, 0, 0}}, {{0, 5, 0}});
    EXPECT_THROW(pm::estimate_edge_resolution(bad, 100), lsc::LscError);
}

// --- create_point_cloud -------------------------------------------------------

TEST(CreatePointCloud, StrictFlipAndScaling) {
    TriangleMesh mesh = mesh_of({{1, 2, 3}, {0, 0, 0}, {1, 0, 0}}, {{0, 1, 2}});
    mesh.vertex_normals_ = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};

    struct Case {
        bool update;
        double multiplier;
        bool flip;
        Eigen::Vector3d point;
        Eigen::Vector3d normal;
        double resolution;
    };
    const Case cases[] = {
        {false, 10.0, true, {1, -2, -3}, {0, 0, -1}, 0.05},
        {true, 10.0, true, {10, -20, -30}, {0, 0, -1}, 0.5},
        {true, 1.0, false, {1, 2, 3}, {0, 0, 1}, 0.05},
        {false, 1.0, false, {1, 2, 3}, {0, 0, 1}, 0.05},
    };
    for (const Case& c : cases) {
        const auto [pcd, res] = pm::create_point_cloud(mesh, 0.05, c.update, c.multiplier, c.flip);
        ASSERT_EQ(pcd->points_.size(), 3u);
        EXPECT_EQ(pcd->points_[0], c.point);
        EXPECT_EQ(pcd->normals_[0], c.normal);
        EXPECT_DOUBLE_EQ(res, c.resolution);
        EXPECT_FALSE(pcd->HasColors());
    }
    EXPECT_EQ(mesh.vertices_[0], Eigen::Vector3d(1, 2, 3));  // the mesh is not changed
}

TEST(CreatePointCloud, DropsNonFiniteVerticesWithTheirNormalsAndColours) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    TriangleMesh mesh = mesh_of({{0, 0, 0}, {nan, 1, 1}, {2, 2, 2}, {3, inf, 3}, {4, 4, 4}},
                                {{0, 2, 4}});
    mesh.vertex_normals_ = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    mesh.vertex_colors_ = {{0.1, 0, 0}, {0.2, 0, 0}, {0.3, 0, 0}, {0.4, 0, 0}, {0.5, 0, 0}};
    // Copied from the mesh, or taken from it (the driver's way): the same cloud.
    for (const auto& [flip, take] : {std::pair{false, false}, std::pair{true, false},
                                     std::pair{false, true}, std::pair{true, true}}) {
        TriangleMesh own = mesh;
        const auto [pcd, res] = take ? pm::create_point_cloud(std::move(own), 1.0, true, 2.0, flip)
                                     : pm::create_point_cloud(mesh, 1.0, true, 2.0, flip);
        if (take) {
            EXPECT_TRUE(own.vertices_.empty());
            EXPECT_TRUE(own.triangles_.empty());
        }
        ASSERT_EQ(pcd->points_.size(), 3u);
        ASSERT_EQ(pcd->normals_.size(), 3u);
        ASSERT_EQ(pcd->colors_.size(), 3u);
        const double s = flip ? -1.0 : 1.0;
        EXPECT_EQ(pcd->points_[1], Eigen::Vector3d(4, 4 * s, 4 * s));
        EXPECT_EQ(pcd->normals_[1], Eigen::Vector3d(1, 0, 0));
        EXPECT_EQ(pcd->colors_[2], Eigen::Vector3d(0.5, 0, 0));
    }
    // Scaling that overflows a huge but finite coordinate does not leave infinities.
    const TriangleMesh huge = mesh_of({{1e308, 0, 0}, {1, 1, 1}}, {});
    const auto [pcd, res] = pm::create_point_cloud(huge, 1.0, true, 10.0, false);
    ASSERT_EQ(pcd->points_.size(), 1u);
    EXPECT_EQ(pcd->points_[0], Eigen::Vector3d(10, 10, 10));
}

// --- read_mesh ----------------------------------------------------------------

class ReadMeshFormats : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadMeshFormats, ReadsCleansAndMeasures) {
    TempDir dir;
    TriangleMesh source = carved_mesh(40, 0.25);
    open3d::geometry::TriangleMesh written = lsc::testing::to_library(source);
    written.ComputeTriangleNormals();  // the STL writer stores facet normals
    const fs::path path = dir.path() / ("rock." + GetParam());
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), written, GetParam() == "obj"));

    const auto [mesh, res] = pm::read_mesh(path.string(), false, 1.0, false, 8);
    // STL stores each triangle's corners apart; duplicates are merged after reading.
    EXPECT_EQ(mesh->vertices_.size(), source.vertices_.size());
    EXPECT_EQ(mesh->triangles_.size(), source.triangles_.size());
    ASSERT_EQ(mesh->vertex_normals_.size(), mesh->vertices_.size());
    for (const auto& n : mesh->vertex_normals_) EXPECT_NEAR(n.norm(), 1.0, 1e-9);
    EXPECT_FALSE(mesh->HasTriangleNormals());  // spent on the vertex normals
    EXPECT_NEAR(res, exact_first_edge_mean(source), 2e-3 * res);

    const auto [pcd, res2] = pm::create_point_cloud(*mesh, res, false, 1.0, false);
    EXPECT_EQ(pcd->points_.size(), mesh->vertices_.size());
    EXPECT_EQ(res2, res);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReadMeshFormats, ::testing::Values("ply", "obj", "stl"));

// STL stores each facet's corners apart, so each corner's normal is its own facet's;
// merging duplicates keeps the first: a shared corner carries the normal of the
// first facet that uses it, not an average.
TEST(ReadMesh, StlCornerSharedByFacetsKeepsTheNormalOfTheFirstFacet) {
    // Three facets meet at the origin, in the planes z = 0, x = 0 and y = 0.
    const std::vector<std::array<Eigen::Vector3d, 3>> facets = {
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},  // normal +z
        {{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}},  // normal +x
        {{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}}},  // normal +y
    };
    const Eigen::Vector3d normals[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    for (std::size_t first = 0; first < facets.size(); ++first) {
        SCOPED_TRACE(first);
        std::string stl = "solid corner\n";
        for (std::size_t k = 0; k < facets.size(); ++k) {
            const std::size_t f = (first + k) % facets.size();
            const Eigen::Vector3d& n = normals[f];
            stl += "facet normal " + std::to_string(n.x()) + " " + std::to_string(n.y()) + " " +
                   std::to_string(n.z()) + "\nouter loop\n";
            for (const Eigen::Vector3d& v : facets[f]) {
                stl += "vertex " + std::to_string(v.x()) + " " + std::to_string(v.y()) + " " +
                       std::to_string(v.z()) + "\n";
            }
            stl += "endloop\nendfacet\n";
        }
        stl += "endsolid corner\n";
        TempDir dir;
        const fs::path path = dir.path() / "corner.stl";
        lsc::testing::write_bytes(path, stl);

        const auto [mesh, res] = pm::read_mesh(path.string(), false, 1.0, false, 6);
        ASSERT_EQ(mesh->vertices_.size(), 4u);  // the origin and three axis points
        for (std::size_t v = 0; v < mesh->vertices_.size(); ++v) {
            if (mesh->vertices_[v] != Eigen::Vector3d::Zero()) continue;
            EXPECT_LT((mesh->vertex_normals_[v] - normals[first]).norm(), 1e-12)
                << mesh->vertex_normals_[v].transpose();
        }
    }
}

TEST(ReadMesh, SimplificationAndFillingReplaceTheMeshAndItsEstimate) {
    TempDir dir;
    const TriangleMesh source = carved_mesh(60, 0.1);
    const fs::path path = dir.path() / "rock.ply";
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), lsc::testing::to_library(source)));

    const auto [plain, res0] = pm::read_mesh(path.string(), false, 1.0, false, 6);
    const auto [simple, res1] = pm::read_mesh(path.string(), true, 3.0, false, 6);
    EXPECT_LT(simple->vertices_.size(), plain->vertices_.size() / 4);
    EXPECT_GT(res1, 2.0 * res0);  // measured again on the coarser mesh
    EXPECT_NEAR(res1, exact_first_edge_mean(*simple), 0.05 * res1);
    EXPECT_EQ(simple->vertex_normals_.size(), simple->vertices_.size());

    const auto [filled, res2] = pm::read_mesh(path.string(), true, 3.0, true, 6);
    EXPECT_NE(filled->vertices_.size(), simple->vertices_.size());
    EXPECT_EQ(filled->vertex_normals_.size(), filled->vertices_.size());
    EXPECT_NEAR(res2, exact_first_edge_mean(*filled), 0.05 * res2);
}

TEST(ReadMesh, NonFiniteVertexReachesNeitherNormalsNorEstimateAndLeavesTheCloud) {
    TempDir dir;
    const fs::path path = dir.path() / "nan.ply";
    lsc::testing::write_bytes(path, lsc::testing::ply_header("ascii", "5", "2") +
                                        "0 0 0\n1 0 0\n0 1 0\nnan 5 5\n1 1 0\n"
                                        "3 0 1 2\n3 1 3 4\n");
    const auto [mesh, res] = pm::read_mesh(path.string(), false, 1.0, false, 6);
    EXPECT_EQ(mesh->vertices_.size(), 5u);
    EXPECT_DOUBLE_EQ(res, 1.0);  // only the finite triangle is drawn
    for (std::size_t i : {0u, 1u, 2u, 4u}) {
        EXPECT_TRUE(mesh->vertex_normals_[i].allFinite()) << i;
    }
    const auto [pcd, res2] = pm::create_point_cloud(*mesh, res, false, 1.0, false);
    EXPECT_EQ(pcd->points_.size(), 4u);  // pc_n_points < mesh_n_vertices
    // Simplification and filling start from the finite vertices only.
    EXPECT_NO_THROW(pm::read_mesh(path.string(), true, 0.5, false, 6));
}

// Colours are kept on request only, from the PLY reader and from the library's
// readers alike; the rest of the mesh is the same either way.
TEST(ReadMesh, ColoursAreKeptOnlyWhenAskedFor) {
    TempDir dir;
    TriangleMesh source = carved_mesh(20, 1.0);
    source.vertex_colors_.assign(source.vertices_.size(), Eigen::Vector3d(0.2, 0.4, 0.6));
    for (const char* ext : {"ply", "obj"}) {
        SCOPED_TRACE(ext);
        const fs::path path = dir.path() / (std::string("rock.") + ext);
        ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), lsc::testing::to_library(source)));
        const auto [coloured, res] = pm::read_mesh(path.string(), false, 1.0, false, 6);
        const auto [bare, res2] = pm::read_mesh(path.string(), false, 1.0, false, 6, false, false);
        EXPECT_EQ(coloured->vertex_colors_.size(), coloured->vertices_.size());
        EXPECT_TRUE(bare->vertex_colors_.empty());
        EXPECT_EQ(bare->vertices_, coloured->vertices_);
        EXPECT_EQ(bare->vertex_normals_, coloured->vertex_normals_);
        EXPECT_EQ(bare->triangles_, coloured->triangles_);
    }
}

TEST(ReadMesh, PreviewsOpenInStageOrderWithTheirTitles) {
    TempDir dir;
    const fs::path path = dir.path() / "rock.ply";
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), lsc::testing::to_library(carved_mesh(20, 1.0))));

    PreviewRecorder recorder;
    const auto [mesh, res] = pm::read_mesh(path.string(), false, 1.0, false, 6, true);
    pm::create_point_cloud(*mesh, res, true, 2.0, false, true);
    pm::create_point_cloud(*mesh, res, false, 1.0, true, true);
    pm::create_point_cloud(*mesh, res, false, 1.0, false, false);  // no preview
    pm::read_mesh(path.string(), false, 1.0, false, 6);            // no preview
    EXPECT_EQ(recorder.titles,
              (std::vector<std::string>{"Mesh - LSC", "Scaled Point Cloud - LSC",
                                        "Flipped Point Cloud - LSC"}));
    EXPECT_EQ(recorder.counts, (std::vector<std::size_t>{1, 1, 1}));
}

TEST(Preview, WithoutADisplayTheDefaultViewerFailsInsteadOfHanging) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto pcd = std::make_shared<PointCloud>();
    pcd->points_ = {{0, 0, 0}};
    try {
        pm::visualize_point_clouds({pcd}, "Outliers");
        ADD_FAILURE() << "expected LscError";
    } catch (const lsc::LscError& e) {
        EXPECT_NE(std::string(e.what()).find("Outliers - LSC"), std::string::npos) << e.what();
    }
    if (display != nullptr) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(StrictFlip, IsTheHalfTurnAboutX) {
    Eigen::Matrix4d expected = Eigen::Matrix4d::Zero();
    expected(0, 0) = 1;
    expected(1, 1) = -1;
    expected(2, 2) = -1;
    expected(3, 3) = 1;
    EXPECT_EQ(pm::strict_flip(), expected);
}
