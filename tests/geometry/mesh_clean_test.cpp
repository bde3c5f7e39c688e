// Duplicate removal must give the library's mesh, field by field.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <open3d/io/TriangleMeshIO.h>
#include <open3d/utility/Logging.h>

#include "geometry/mesh_clean.h"
#include "base/error.h"
#include "library_types.h"

using open3d::geometry::TriangleMesh;
namespace pm = lsc::pc_mesh;

namespace {

/// Bitwise equality of two vectors of Eigen vectors (NaN equals NaN, -0 differs from 0).
template <class V>
::testing::AssertionResult same_bits(const std::vector<V>& a, const std::vector<V>& b,
                                     const char* what) {
    // Unequal lengths end the comparison here, since the loop below indexes `b` with the positions
    // of `a`.
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure()
               << what << ": " << a.size() << " entries against " << b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int k = 0; k < a[i].size(); ++k) {
            // The same code serves Vector3d and Vector3i; the casts to double below give signbit
            // and isnan an argument they accept for integer indices too. Any two NaNs match,
            // whatever their bits.
            const auto x = a[i](k), y = b[i](k);
            if (!(x == y && std::signbit(double(x)) == std::signbit(double(y))) &&
                !(std::isnan(double(x)) && std::isnan(double(y)))) {
                return ::testing::AssertionFailure()
                       << what << " " << i << "[" << k << "]: " << x << " against " << y;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Checks the five arrays that our steps work on. EXPECT rather than ASSERT lets one run report
// each array that differs, with its name and the first differing entry.
void expect_same_mesh(const TriangleMesh& ours, const TriangleMesh& lib) {
    EXPECT_TRUE(same_bits(ours.vertices_, lib.vertices_, "vertex"));
    EXPECT_TRUE(same_bits(ours.vertex_normals_, lib.vertex_normals_, "vertex normal"));
    EXPECT_TRUE(same_bits(ours.vertex_colors_, lib.vertex_colors_, "vertex colour"));
    EXPECT_TRUE(same_bits(ours.triangles_, lib.triangles_, "triangle"));
    EXPECT_TRUE(same_bits(ours.triangle_normals_, lib.triangle_normals_, "triangle normal"));
}

/// One of our steps on the arrays our meshes carry (the library's mesh has
/// uvs, material ids and adjacency lists besides, which stay as they are).
template <class Step>
auto ours_on(TriangleMesh& m, Step step) {
    // Works on a converted copy, and the arrays go back into `m` only after the step has returned.
    // The result is kept in a variable, so a step has to return a value.
    lsc::TriangleMesh o = lsc::testing::from_library(m);
    const auto result = step(o);
    lsc::library::put_arrays(m, std::move(o));
    return result;
}
// These wrappers give our steps the library's mesh type, so a test can run both sides on copies of
// one input and compare them directly.
std::size_t remove_triangles(TriangleMesh& m) { return ours_on(m, pm::remove_duplicated_triangles); }
std::size_t remove_vertices(TriangleMesh& m) { return ours_on(m, pm::remove_duplicated_vertices); }
void vertex_normals(TriangleMesh& m) {
    // compute_vertex_normals has no count to report; the 0 is there because ours_on stores the
    // result of its step.
    ours_on(m, [](lsc::TriangleMesh& o) {
        pm::compute_vertex_normals(o);
        return 0;
    });
}

// One row of the table of random meshes below. The name also becomes part of the test's name, so
// it may hold only letters, digits and underscores.
struct Case {
    std::string name;
    int vertices;
    int triangles;
    int coordinate_values;  // coordinates drawn from this many values: the fewer, the more repeats
    bool attributes;        // vertex normals and colours, triangle normals, uvs, material ids
    bool adjacency;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

/// Random mesh with injected duplicates of every kind: repeated vertices (also
/// with -0.0 for 0.0, with NaN and with infinite coordinates), triangles
/// repeated as they are, rotated and reflected, and degenerate triangles.
TriangleMesh random_mesh(const Case& c, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Draws from 0 to n - 1, so n must be at least 1; the callers below check for an empty list
    // before picking from it.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // Multiples of 0.25 are exact in binary, so equal draws are equal bit for bit. With 4 values
    // the coordinates are -0.5, -0.25, 0 and 0.25. The zero is always +0.0; a negative zero comes
    // only from the switch below.
    auto value = [&] { return 0.25 * (pick(c.coordinate_values) - c.coordinate_values / 2); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    TriangleMesh m;
    for (int i = 0; i < c.vertices; ++i) {
        Eigen::Vector3d v(value(), value(), value());
        // Five of the 40 outcomes alter the vertex, about one in eight. Case 0 repeats an earlier
        // vertex whole, including any NaN or -0.0 it was given.
        switch (pick(40)) {
            case 0: v = m.vertices_.empty() ? v : m.vertices_[pick(int(m.vertices_.size()))]; break;
            case 1: v(pick(3)) = -0.0; break;
            case 2: v(pick(3)) = 0.0; break;
            case 3: v(pick(3)) = nan; break;
            case 4: v(pick(3)) = pick(2) ? inf : -inf; break;
            default: break;
        }
        m.vertices_.push_back(v);
        if (c.attributes) {
            // The normal encodes the vertex index, so after a merge it shows which of the
            // duplicates was kept. The colours do much the same, repeating only after 7 * 11 * 13
            // = 1001 vertices.
            m.vertex_normals_.emplace_back(i, -i, 0.5 * i);
            m.vertex_colors_.emplace_back(i % 7 / 7.0, i % 11 / 11.0, i % 13 / 13.0);
        }
    }
    const int n = c.vertices;
    for (int t = 0; t < c.triangles; ++t) {
        Eigen::Vector3i tri(pick(n), pick(n), pick(n));
        if (!m.triangles_.empty()) {
            // The reference points into the vector and is valid only until the push_back below,
            // which may move the storage; `tri` takes the indices by value before that.
            const Eigen::Vector3i& old = m.triangles_[pick(int(m.triangles_.size()))];
            // Seven of ten outcomes change the triangle. From an old (3, 7, 9), cases 1 and 2 give
            // (7, 9, 3) and (9, 3, 7), with the same orientation; cases 3 and 4 give (3, 9, 7) and
            // (9, 7, 3), which face the other way. Case 5 may pick the same corner twice and so
            // leave the triangle as it was.
            switch (pick(10)) {
                case 0: tri = old; break;
                case 1: tri = {old(1), old(2), old(0)}; break;  // rotations
                case 2: tri = {old(2), old(0), old(1)}; break;
                case 3: tri = {old(0), old(2), old(1)}; break;  // reflections
                case 4: tri = {old(2), old(1), old(0)}; break;
                case 5: tri(pick(3)) = tri(pick(3)); break;     // degenerate
                case 6: tri = {tri(0), tri(0), tri(0)}; break;
                default: break;
            }
        }
        m.triangles_.push_back(tri);
        if (c.attributes) {
            // Again the values carry the index t, so a comparison shows which of several equal
            // triangles survived.
            m.triangle_normals_.emplace_back(t, 0.5, -t);
            m.triangle_material_ids_.push_back(t % 5);
            for (int k = 0; k < 3; ++k) m.triangle_uvs_.emplace_back(t, k);
        }
    }
    // Comes last because the lists are derived from the finished triangles.
    if (c.adjacency) m.ComputeAdjacencyList();
    return m;
}

class QuietLibrary : public ::testing::Test {
protected:
    // The library warns about triangle uvs it leaves alone.
    void SetUp() override {
        open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    }
};

// Takes the parameter interface on its own because QuietLibrary already derives from Test;
// TestWithParam would bring in a second Test base.
class RandomMeshes : public QuietLibrary, public ::testing::WithParamInterface<Case> {};

// The shared scans the comparisons run on, each read by the library: the STL
// reader gives every facet its own three vertices; the OBJ scan carries uvs.
constexpr const char* kScanFiles[] = {"synthetic/mesh_20k.stl", "synthetic/mesh_20k.ply",
                                      "scans/demosthenes-low-res.obj"};

// Returns void and fills an argument because ASSERT macros can only be used in functions that
// return nothing. A failure leaves just this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void read_scan_file(const char* name, TriangleMesh& mesh) {
    ASSERT_TRUE(open3d::io::ReadTriangleMesh(std::string(LSC_SHARED_FIXTURES_DIR) + "/" + name, mesh));
}

TEST_P(RandomMeshes, SameMeshAsTheLibraryAfterEachStep) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const TriangleMesh input = random_mesh(GetParam(), seed);
        TriangleMesh ours = input, lib = input;

        const std::size_t removed = remove_triangles(ours);
        lib.RemoveDuplicatedTriangles();
        expect_same_mesh(ours, lib);
        // Our step reports how many it removed, while the library's loss is read off the sizes.
        EXPECT_EQ(removed, input.triangles_.size() - lib.triangles_.size());
        // Guards the test itself: a mesh without duplicates would prove nothing.
        EXPECT_GT(removed, 0u);

        // Goes on from the meshes the triangle step left. The count can still be checked against
        // `input`, because removing triangles does not change the number of vertices.
        const std::size_t merged = remove_vertices(ours);
        lib.RemoveDuplicatedVertices();
        expect_same_mesh(ours, lib);
        EXPECT_EQ(merged, input.vertices_.size() - lib.vertices_.size());
        EXPECT_GT(merged, 0u);

        // Vertices first, then triangles: the merge makes new duplicates.
        TriangleMesh ours2 = input, lib2 = input;
        // For example, if vertices 0 and 2 coincide, triangles (0, 1, 4) and (2, 1, 4) become
        // equal only once the vertices are merged.
        remove_vertices(ours2);
        remove_triangles(ours2);
        lib2.RemoveDuplicatedVertices();
        lib2.RemoveDuplicatedTriangles();
        expect_same_mesh(ours2, lib2);
    }
}

// The values follow the order of the fields in Case. Three coordinates from 60 values give 216,000
// positions for the 120,000 vertices of "large", so repeats are scattered; 8 values give only 512
// positions for the 150,000 of "many_repeats", so hundreds of vertices share each one.
INSTANTIATE_TEST_SUITE_P(
    MeshClean, RandomMeshes,
    ::testing::Values(Case{"tiny", 4, 12, 2, true, false},
                      Case{"small_with_adjacency", 60, 300, 4, true, true},
                      Case{"bare", 500, 2000, 6, false, false},
                      // Enough items for many partitions and both cores.
                      Case{"large", 120'000, 240'000, 60, true, false},
                      Case{"many_repeats", 150'000, 150'000, 8, false, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(QuietLibrary, ScanFilesGiveTheLibrarysMesh) {
    for (const char* name : kScanFiles) {
        SCOPED_TRACE(name);
        TriangleMesh input;
        ASSERT_NO_FATAL_FAILURE(read_scan_file(name, input));
        // Gives the mesh normals from the library before it is copied, so both sides start with
        // the same ones and have to carry them through the removals.
        input.ComputeVertexNormals();
        TriangleMesh ours = input, lib = input;
        remove_triangles(ours);
        remove_vertices(ours);
        lib.RemoveDuplicatedTriangles();
        lib.RemoveDuplicatedVertices();
        expect_same_mesh(ours, lib);
    }
}

// Vertex normals without triangle normals: the library's, bit for bit, on
// random meshes (degenerate triangles, non-finite vertices, unused vertices,
// normals there before) and on scans.
TEST_P(RandomMeshes, VertexNormalsAreTheLibrarys) {
    for (const std::uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TriangleMesh ours = random_mesh(GetParam(), seed);
        ours.vertices_.emplace_back(0.1, 0.2, 0.3);  // in no triangle
        // Keeps one normal per vertex after the extra vertex; a mesh without normals stays
        // without.
        if (!ours.vertex_normals_.empty()) ours.vertex_normals_.emplace_back(1, 0, 0);
        // Copied after the extra vertex is in and before our step runs, so both sides compute from
        // the same input.
        TriangleMesh lib = ours;
        vertex_normals(ours);
        lib.ComputeVertexNormals();
        EXPECT_TRUE(same_bits(ours.vertex_normals_, lib.vertex_normals_, "vertex normal"));
        // The step must also drop triangle normals that were there before: "tiny" goes in with 12
        // of them and has to come out with none.
        EXPECT_TRUE(ours.triangle_normals_.empty());
    }
}

TEST_F(QuietLibrary, ScanVertexNormalsAreTheLibrarys) {
    for (const char* name : kScanFiles) {
        SCOPED_TRACE(name);
        TriangleMesh ours;
        // Unlike the removal test, this one uses the mesh as read, without computing normals
        // first, since they are what is compared.
        ASSERT_NO_FATAL_FAILURE(read_scan_file(name, ours));
        TriangleMesh lib = ours;
        vertex_normals(ours);
        lib.ComputeVertexNormals();
        EXPECT_TRUE(same_bits(ours.vertex_normals_, lib.vertex_normals_, "vertex normal"));
    }
}

TEST_F(QuietLibrary, AttributesOfTheWrongSizeAreLeftAlone) {
    TriangleMesh m;
    m.vertices_ = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    m.vertex_normals_ = {{1, 0, 0}};                       // one for five vertices
    m.vertex_colors_ = {{0, 0, 0}, {0.5, 0.5, 0.5}, {1, 1, 1}, {0, 0, 1}};
    // The first, third and fourth triangles are rotations of one another, so two of the four
    // remain. The second becomes equal to the first only when vertices 2 and 3 merge into 0 and 1,
    // and by then the triangle step has already run.
    m.triangles_ = {{0, 1, 4}, {2, 3, 4}, {1, 4, 0}, {4, 0, 1}};
    m.triangle_normals_ = {{0, 0, 1}, {0, 1, 0}};          // two for four triangles
    m.adjacency_list_.resize(2);                            // stale
    TriangleMesh lib = m;
    remove_triangles(m);
    remove_vertices(m);
    lib.RemoveDuplicatedTriangles();
    lib.RemoveDuplicatedVertices();
    expect_same_mesh(m, lib);
    // These fixed counts hold the result to known numbers as well as to the library: two
    // triangles, and three vertices at x = 0, 1 and 2.
    EXPECT_EQ(m.triangles_.size(), 2u);
    EXPECT_EQ(m.vertices_.size(), 3u);
}

TEST(MeshClean, NothingToRemoveLeavesTheMeshUntouched) {
    TriangleMesh m;
    m.vertices_ = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // The same corners in opposite orientation are two different triangles, so neither may be
    // removed.
    m.triangles_ = {{0, 1, 2}, {0, 2, 1}};
    m.adjacency_list_.resize(3);  // not recomputed when nothing changes
    const TriangleMesh before = m;
    EXPECT_EQ(remove_triangles(m), 0u);
    EXPECT_EQ(remove_vertices(m), 0u);
    expect_same_mesh(m, before);
    // An empty mesh is valid input and reports zero removals.
    TriangleMesh empty;
    EXPECT_EQ(remove_triangles(empty), 0u);
    EXPECT_EQ(remove_vertices(empty), 0u);
}

TEST(MeshClean, MissingVertexIsAnErrorAndChangesNothing) {
    lsc::TriangleMesh m;
    m.vertices_ = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}};
    // Index 7 is out of range for three vertices. The first triangle is valid and vertices 0 and 1
    // coincide, so a step that rewrote triangles as it went would already have turned (0, 1, 2)
    // into (0, 0, 1) before it met the bad one. All indices therefore have to be checked before
    // anything is written.
    m.triangles_ = {{0, 1, 2}, {0, 2, 7}};
    const lsc::TriangleMesh before = m;
    // Called on our own mesh type directly: ours_on works on a copy, so it could not show whether
    // the step left its argument unchanged.
    EXPECT_THROW(pm::remove_duplicated_vertices(m), lsc::LscError);
    EXPECT_TRUE(same_bits(m.vertices_, before.vertices_, "vertex"));
    EXPECT_TRUE(same_bits(m.triangles_, before.triangles_, "triangle"));
}

}  // namespace
