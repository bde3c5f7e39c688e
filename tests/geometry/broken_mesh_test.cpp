// Broken and degenerate mesh files: every one ends in a clear LscError naming
// the file, or in a usable mesh; none may crash, hang or allocate without bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include <open3d/utility/Logging.h>

#include "geometry/broken_mesh_files.h"
#include "geometry/mesh_check.h"
#include "geometry/pc_mesh.h"
#include "base/error.h"
#include "test_dir.h"

namespace fs = std::filesystem;

// The mesh library's OBJ/STL importer leaks a little on every file it rejects;
// that is its own, and must not fail the sanitizer build of this test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libassimp.so\n"; }

namespace pm = lsc::pc_mesh;
using lsc::testing::BrokenFile;

namespace {

class BrokenMeshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    }
    void SetUp() override {
        dir_ = lsc::testing_support::fresh_test_dir("lsc_broken");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

std::string safe_name(const std::string& name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

}  // namespace

namespace lsc::testing {
void PrintTo(const BrokenFile& f, std::ostream* os) { *os << f.name; }
}  // namespace lsc::testing

namespace {

class BrokenFiles : public BrokenMeshTest, public ::testing::WithParamInterface<BrokenFile> {};

}  // namespace

TEST_P(BrokenFiles, FailWithAClearErrorNamingTheFile) {
    const BrokenFile& f = GetParam();
    const fs::path path = lsc::testing::make_entry(dir_, f);
    for (bool options : {false, true}) {
        try {
            pm::read_mesh(path.string(), options, 1.0, options, 6);
            ADD_FAILURE() << f.name << " was read without error";
        } catch (const lsc::LscError& e) {
            EXPECT_EQ(e.file(), path.string());
            EXPECT_FALSE(e.stage().empty());
            EXPECT_NE(e.reason().find(f.expected), std::string::npos)
                << f.name << ": " << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenFiles,
                         ::testing::ValuesIn(lsc::testing::broken_mesh_files()),
                         [](const auto& info) { return safe_name(info.param.name); });

TEST_F(BrokenMeshTest, BigEndianAndCrlfPlyFilesPassTheChecks) {
    // A valid big-endian binary PLY and an ASCII PLY with CRLF line ends.
    std::string be = "ply\r\nformat binary_big_endian 1.0\r\nelement vertex 3\r\n"
                     "property float x\r\nproperty float y\r\nproperty float z\r\n"
                     "element face 1\r\nproperty list uchar uint vertex_indices\r\nend_header\r\n";
    const auto be32 = [](std::uint32_t v) {
        std::string s = lsc::testing::le32(v);
        return std::string(s.rbegin(), s.rend());
    };
    const float coords[9] = {0, 0, 0, 2, 0, 0, 0, 2, 0};
    for (float f : coords) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        be += be32(bits);
    }
    be += '\3' + be32(0) + be32(1) + be32(2);
    lsc::testing::write_bytes(dir_ / "be.ply", be);
    const auto [be_mesh, be_res] = pm::read_mesh((dir_ / "be.ply").string(), false, 1, false, 6);
    EXPECT_DOUBLE_EQ(be_res, 2.0);

    // The same face with index 3 is caught, whatever the byte order.
    be.replace(be.size() - 4, 4, be32(3));
    lsc::testing::write_bytes(dir_ / "be_bad.ply", be);
    EXPECT_THROW(pm::check_mesh_file((dir_ / "be_bad.ply").string()), lsc::LscError);

    lsc::testing::write_bytes(dir_ / "crlf.ply",
                              "ply\r\nformat ascii 1.0\r\nelement vertex 3\r\nproperty float x\r\n"
                              "property float y\r\nproperty float z\r\nelement face 1\r\n"
                              "property list uchar int vertex_indices\r\nend_header\r\n"
                              "0 0 0\r\n2 0 0\r\n0 2 0\r\n3 0 1 2\r\n");
    const auto [mesh, res] = pm::read_mesh((dir_ / "crlf.ply").string(), false, 1, false, 6);
    EXPECT_DOUBLE_EQ(res, 2.0);
}

TEST_F(BrokenMeshTest, ABareCommentKeywordTakesTheNextLineAsItsText) {
    // The reader takes the line after a lone "comment" (or "obj_info") as the
    // comment's text, whatever it says; the check must read the header alike.
    lsc::testing::write_bytes(dir_ / "bare_comment.ply",
                              "ply\nformat ascii 1.0\ncomment\nnot a header line\nobj_info\n"
                              "element vertex 1\nelement vertex 3\nproperty float x\n"
                              "property float y\nproperty float z\nelement face 1\n"
                              "property list uchar int vertex_indices\nend_header\n"
                              "0 0 0\n2 0 0\n0 2 0\n3 0 1 2\n");
    const auto [mesh, res] =
        pm::read_mesh((dir_ / "bare_comment.ply").string(), false, 1, false, 6);
    EXPECT_EQ(mesh->vertices_.size(), 3u);
    EXPECT_DOUBLE_EQ(res, 2.0);
}

TEST_F(BrokenMeshTest, ObjVertexReferencesInEveryWrittenFormAreRead) {
    // Positions alone, with texture and/or normal indices, counted back from the
    // end; CR LF and tab separated; a statement continued after a backslash.
    lsc::testing::write_bytes(dir_ / "forms.obj",
                              "# f /1/1 in a comment\r\nv 0 0 0\r\nv 2 0 0\r\nv 0 2 0\r\n"
                              "v 2 2 0\r\nvt 0 0\r\nvn 0 0 1\r\nf 1 2 3\r\nf\t2/1\t4/1\t3/1\r\n"
                              "f 1//1 2//1 4//1\r\nf 1/1/1 4/1/1 \\\r\n 3/1/1\r\nf -4 -3 -1\r\n");
    const auto [mesh, res] = pm::read_mesh((dir_ / "forms.obj").string(), false, 1, false, 6);
    EXPECT_EQ(mesh->vertices_.size(), 4u);
    EXPECT_GE(mesh->triangles_.size(), 3u);
    EXPECT_GT(res, 0.0);
}

// Degenerate but readable meshes complete, or fail with a clear message.
struct Degenerate {
    std::string name;
    std::string body;     ///< vertices then faces of an ASCII PLY
    int n_vertices;
    int n_faces;
    std::string failure;  ///< "" when the read must complete
    bool try_fill = false;  ///< also rebuild it by surface reconstruction (slow)
};

class DegenerateMeshes : public BrokenMeshTest, public ::testing::WithParamInterface<Degenerate> {};

TEST_P(DegenerateMeshes, CompleteOrFailClearly) {
    const Degenerate& d = GetParam();
    const fs::path path = dir_ / (d.name + ".ply");
    lsc::testing::write_bytes(path, lsc::testing::ply_header("ascii", std::to_string(d.n_vertices),
                                                             std::to_string(d.n_faces)) +
                                        d.body);
    for (bool down_sample : {false, true}) {
        for (int fill_pass = 0; fill_pass < (d.try_fill ? 2 : 1); ++fill_pass) {
            const bool fill = fill_pass == 1;
            SCOPED_TRACE(std::string("down_sample=") + (down_sample ? "1" : "0") +
                         " fill=" + (fill ? "1" : "0"));
            try {
                const auto [mesh, res] = pm::read_mesh(path.string(), down_sample, 1.0, fill, 4);
                EXPECT_GT(res, 0.0);
                EXPECT_TRUE(std::isfinite(res));
                const auto [pcd, res2] = pm::create_point_cloud(*mesh, res, false, 1.0, false);
                EXPECT_EQ(pcd->points_.size(), pcd->normals_.size());
                if (!down_sample && !fill) {
                    EXPECT_TRUE(d.failure.empty()) << "expected failure: " << d.failure;
                }
            } catch (const lsc::LscError& e) {
                EXPECT_EQ(e.file(), path.string());
                if (!d.failure.empty()) {
                    EXPECT_NE(e.reason().find(d.failure), std::string::npos) << e.what();
                } else {
                    // Only the optional rebuilding steps may give up on a degenerate mesh.
                    EXPECT_TRUE(down_sample || fill) << e.what();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DegenerateMeshes,
    ::testing::Values(
        Degenerate{"one_triangle", "0 0 0\n3 4 0\n0 1 0\n3 0 1 2\n", 3, 1, ""},
        Degenerate{"all_identical", "1 1 1\n1 1 1\n1 1 1\n1 1 1\n3 0 1 2\n3 1 2 3\n", 4, 2,
                   "has length 0, so its edge length cannot be measured (all its vertices "
                   "coincide)"},
        // Distinct vertices, but every triangle's first edge joins a corner to itself.
        Degenerate{"first_edges_zero", "0 0 0\n1 0 0\n0 1 0\n3 0 0 1\n3 1 1 2\n", 3, 2,
                   "has length 0, so its edge length cannot be measured (its triangles start "
                   "with two corners at the same place, although its vertices do not all "
                   "coincide)"},
        Degenerate{"collinear", "0 0 0\n1 0 0\n2 0 0\n3 0 0\n3 0 1 2\n3 1 2 3\n", 4, 2, "", true},
        Degenerate{"zero_area", "0 0 0\n1 0 0\n0 1 0\n1 0 0\n3 0 1 3\n3 0 1 2\n3 2 2 2\n", 4, 3,
                   ""},
        Degenerate{"quad_face", "0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n", 4, 1, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(BrokenMeshTest, FileNamesWithSpacesQuotesCommasAndNonAsciiLettersAreRead) {
    const fs::path path = dir_ / "Felsbild \"Nord\", Stein ä 1.ply";
    lsc::testing::write_bytes(path, lsc::testing::ply_header("ascii", "3", "1") +
                                        "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    const auto [mesh, res] = pm::read_mesh(path.string(), false, 1.0, false, 6);
    EXPECT_EQ(mesh->triangles_.size(), 1u);
}
