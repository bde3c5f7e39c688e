// Point file reading and the point preparation: the fixture formats, voxel
// sizes per reader, PCD checks, console lines, the strict flip and grey.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <open3d/io/PointCloudIO.h>

#include "base/error.h"
#include "base/regular_file.h"
#include "geometry/broken_point_files.h"
#include "geometry/las_write.h"
#include "geometry/pc_mesh.h"
#include "geometry/pc_point.h"
#include "geometry/pcd_check.h"
#include "deadline.h"
#include "library_types.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using namespace lsc;
using lsc::PointCloud;
using lsc::testing::to_library;

namespace {

// Checks point cloud reading and the preparation step after it, from the file on disk to the
// cloud, its normals, its resolution and the console text. Most tests write small files into a
// directory of their own, or take a shared fixture cloud, and pass them to one of two readers
// chosen by extension. The cloud that comes back may then go through process_point_cloud, which
// flips, rescales and paints it and returns it paired with its resolution. The fixture object
// holds the directory and the console stream, so output from several reads in one test adds up.
// Failure tests expect an LscError that names the stage, the file and the reason.
const fs::path kSynthetic = fs::path(LSC_SHARED_FIXTURES_DIR) / "synthetic";

class PointRead : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = lsc::testing_support::fresh_test_dir("lsc_point_read");
    }
    void TearDown() override {
        // The handler is state outside the fixture, and one test installs a lambda that refers to
        // its own locals. Those are gone by the time this runs, so a handler left in place would
        // let a later preview write to dead variables.
        pc_mesh::set_preview_handler({});
        fs::remove_all(dir_);
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        lsc::testing::write_bytes(p, bytes);
        return p;
    }
    // Picks the reader by an exact, case-sensitive extension match: .las and .laz go to conv_las,
    // and whatever else, .xyz included, goes to conv_pcd. Only conv_pcd is given console_, so LAS
    // reads can add nothing to it.
    std::shared_ptr<PointCloud> read(const fs::path& p, bool down = false, double mult = 1.0) {
        const std::string ext = p.extension().string();
        return ext == ".las" || ext == ".laz"
                   ? pc_point::conv_las(p.string(), down, mult)
                   : pc_point::conv_pcd(p.string(), down, mult, false, &console_);
    }

    fs::path dir_;
    std::ostringstream console_;
};

// The grid lies flat at z = 0 with its normals along +z and no colours, so the distance between
// nearest neighbours equals the spacing passed in.
std::shared_ptr<PointCloud> grid_cloud(int n, double spacing) {
    auto pcd = std::make_shared<PointCloud>();
    for (const auto& p : lsc::testing::small_grid(n, spacing)) pcd->points_.emplace_back(p.x(), p.y(), 0.0);
    pcd->normals_.assign(pcd->points_.size(), Eigen::Vector3d(0, 0, 1));
    return pcd;
}

}  // namespace

TEST_F(PointRead, EveryFixtureFormatGivesTheSameCloudWithNormals) {
    // Bounds of the generated cloud (20,151 points), from its record.
    const Eigen::Vector3d lo(-149.5854, 0.6633, -8.4903), hi(18.3755, 212.8729, 54.3337);
    // Three of these five names go through conv_pcd. The stream is not cleared between reads,
    // which is why the expected console text is the same line three times.
    for (const char* name : {"cloud_20k.las", "cloud_20k_format0.las", "cloud_20k.pcd",
                             "cloud_20k_ascii.pcd", "cloud_20k.xyz"}) {
        SCOPED_TRACE(name);
        const auto pcd = read(kSynthetic / name);
        ASSERT_EQ(pcd->points_.size(), 20151u);
        ASSERT_EQ(pcd->normals_.size(), 20151u);
        // The largest error over the three axes must stay under 0.001, so one bad axis is enough
        // to fail.
        EXPECT_LT((min_bound(pcd->points_) - lo).cwiseAbs().maxCoeff(), 1e-3);
        EXPECT_LT((max_bound(pcd->points_) - hi).cwiseAbs().maxCoeff(), 1e-3);
        for (const auto& nrm : pcd->normals_) ASSERT_NEAR(nrm.norm(), 1.0, 1e-6);
    }
    // The PCD reader says it ran; the LAS reader says nothing.
    EXPECT_EQ(console_.str(), "running pcd conv\nrunning pcd conv\nrunning pcd conv\n");
}

TEST_F(PointRead, NormalsOfAPcdWithNormalsAgreeWithTheStoredOnes) {
    open3d::geometry::PointCloud stored;
    // The library reads the file directly here, giving the normals as stored to compare with what
    // the reader returns.
    ASSERT_TRUE(open3d::io::ReadPointCloud((kSynthetic / "cloud_20k.pcd").string(), stored));
    const auto pcd = read(kSynthetic / "cloud_20k.pcd");
    // The loop pairs normals by index, so it means something only if the reader has neither
    // dropped nor added points. A fatal check also keeps the index in range.
    ASSERT_EQ(pcd->normals_.size(), stored.normals_.size());
    for (std::size_t i = 0; i < stored.normals_.size(); ++i) {
        // A dot product of zero or more asks only that both normals point to the same side. Their
        // directions may still differ by up to 90 degrees.
        ASSERT_GE(pcd->normals_[i].dot(stored.normals_[i]), 0.0) << i;
    }
}

TEST_F(PointRead, LasCoordinatesAreStoredTimesScalePlusOffset) {
    pc_point::LasWriteOptions o;
    o.scale = {0.01, 0.01, 0.01};
    o.offset = {100.0, -5.0, 0.0};
    std::string bytes = pc_point::las_bytes({{0, 0, 0}, {1, 1, 1}, {2, 0, 1}}, o);
    // Stored x of the first record set to 250: 250 * 0.01 + 100 = 102.5.
    const std::int32_t stored = 250;
    // The first record begins at byte 227 and opens with x as a four-byte integer. Copying the
    // bytes avoids a misaligned write into the string, but it relies on a little-endian host.
    std::memcpy(bytes.data() + 227, &stored, 4);
    const auto pcd = read(file("scaled.las", bytes));
    ASSERT_EQ(pcd->points_.size(), 3u);
    EXPECT_EQ(pcd->points_[0].x(), 102.5);
    // With offset -5 and scale 0.01, y = 1 is stored as 600, and 600 * 0.01 - 5 gives 1 again. The
    // x = 2 below is stored as -9800, so negative stored values are covered too.
    EXPECT_DOUBLE_EQ(pcd->points_[1].y(), 1.0);
    EXPECT_DOUBLE_EQ(pcd->points_[2].x(), 2.0);
}

TEST_F(PointRead, VoxelSizeIsAThousandthOfTheMultiplierForLasOnly) {
    // 100 points 0.3 apart: voxels of 0.001 keep them all, voxels of 1.0 merge
    // them into 4 x 4 cells.
    std::vector<Eigen::Vector3d> pts;
    for (int j = 0; j < 10; ++j) {
        // The height alternates between 0 and 0.01, far less than a voxel of 1.0, so merging is
        // decided by x and y alone.
        for (int i = 0; i < 10; ++i) pts.emplace_back(0.3 * i, 0.3 * j, 0.01 * ((i + j) % 2));
    }
    std::string xyz;
    for (const auto& p : pts) {
        // to_string writes six decimals, enough to keep the 0.3 and 0.01 steps exact in the text.
        xyz += std::to_string(p.x()) + " " + std::to_string(p.y()) + " " + std::to_string(p.z()) + "\n";
    }
    PointCloud as_pcd;
    as_pcd.points_ = pts;
    const fs::path pcd_path = dir_ / "grid.pcd";
    ASSERT_TRUE(open3d::io::WritePointCloud(pcd_path.string(), to_library(as_pcd)));
    ASSERT_TRUE(pc_point::write_las((dir_ / "grid.las").string(), pts));
    file("grid.xyz", xyz);

    EXPECT_DOUBLE_EQ(pc_point::las_voxel_size(1.0), 0.001);
    EXPECT_DOUBLE_EQ(pc_point::pcd_voxel_size(1.0), 1.0);
    struct Case {
        const char* name;
        double multiplier;
        std::size_t points;
    };
    // LAS at 1000 gives voxels of 1000 * 0.001 = 1.0, the size the other formats get at 1. Four
    // cells per axis need a grid that starts half a voxel below the minimum: the edges then fall
    // at 0.5, 1.5 and 2.5, and the last point at 2.7 gets a fourth cell. Starting at 0 would give
    // only three.
    for (const Case& c : {Case{"grid.las", 1.0, 100}, Case{"grid.las", 1000.0, 16},
                          Case{"grid.pcd", 1.0, 16}, Case{"grid.xyz", 1.0, 16},
                          Case{"grid.xyz", 0.001, 100}}) {
        SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.multiplier));
        const auto pcd = read(dir_ / c.name, true, c.multiplier);
        EXPECT_EQ(pcd->points_.size(), c.points);
        EXPECT_EQ(pcd->normals_.size(), c.points);
        // Without down-sampling the multiplier must have no effect, so the same file gives all 100
        // points whatever its value.
        EXPECT_EQ(read(dir_ / c.name, false, c.multiplier)->points_.size(), 100u);
    }
}

TEST_F(PointRead, PreviewsFollowTheSteps) {
    std::vector<std::pair<std::string, std::size_t>> shown;
    // Records title and point count in the order the previews arrive. A first geometry that is not
    // a cloud is recorded with count 0 instead of being dereferenced.
    pc_mesh::set_preview_handler([&](const auto& geometries, const std::string& title) {
        const auto* pcd = lsc::testing::shown_cloud(geometries.at(0));
        shown.emplace_back(title, pcd ? pcd->points_.size() : 0);
    });
    const auto path = kSynthetic / "cloud_20k.xyz";
    pc_point::conv_pcd(path.string(), false, 1.0, true, nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Input Point Cloud - LSC");
    shown.clear();
    // The multiplier 2000 gives voxels of 2.0 here. Two previews are expected, the cloud as read
    // and then the thinned one, and the second count must match the cloud returned.
    auto down = pc_point::conv_las((kSynthetic / "cloud_20k.las").string(), true, 2000.0, true);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].first, "Downsampled Point Cloud - LSC");
    EXPECT_EQ(shown[1].second, down->points_.size());
    EXPECT_LT(down->points_.size(), shown[0].second);
    shown.clear();
    // Each call shows one preview, and its title depends on the flip argument alone here: "Scaled"
    // appears even though rescaling is off.
    pc_point::process_point_cloud(down, false, 1.0, false, true, nullptr);
    pc_point::process_point_cloud(down, false, 1.0, true, true, nullptr);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Scaled Point Cloud - LSC");
    EXPECT_EQ(shown[1].first, "Flipped Point Cloud - LSC");
}

TEST_F(PointRead, NonFinitePointsAreDroppedWhileReading) {
    const std::string pcd = lsc::testing::pcd_header("x y z", "4 4 4", "F F F", "1 1 1", 4, "ascii") +
                            "0 0 0\nnan 1 1\n1 0 inf\n1 1 0\n";
    // Two of the four declared rows are finite. A NaN in x and an infinity in z each remove the
    // whole point, and the count then falls below what the header says.
    EXPECT_EQ(read(file("nan.pcd", pcd))->points_.size(), 2u);
    EXPECT_EQ(read(file("nan.xyz", "0 0 0\nnan 1 1\n1 0 0\n"))->points_.size(), 2u);
}

TEST_F(PointRead, XyzTextLinesArePassedOverAsTheReaderDoes) {
    // Neither the heading nor the comment line may end the reading or become a point. The third
    // point stands after the comment, so finding it shows that reading went on.
    const auto pcd = read(file("text.xyz", "x y z\n0 0 0\n# comment\n1 0 0\n0 1 0\n"));
    ASSERT_EQ(pcd->points_.size(), 3u);
    EXPECT_EQ(pcd->points_[2], Eigen::Vector3d(0, 1, 0));
}

TEST_F(PointRead, PcdVariantsTheReaderHandlesPassTheChecks) {
    PointCloud cloud;
    cloud.points_ = {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}};
    cloud.normals_ = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    cloud.colors_.assign(3, Eigen::Vector3d(0.2, 0.4, 0.6));
    open3d::io::WritePointCloudOption compressed;
    compressed.compressed = open3d::io::WritePointCloudOption::Compressed::Compressed;
    ASSERT_TRUE(open3d::io::WritePointCloud((dir_ / "compressed.pcd").string(), to_library(cloud), compressed));
    // Integer fields, doubles in ASCII, a v0.6 header without POINTS, CRLF lines.
    file("ints.pcd", lsc::testing::pcd_header("x y z", "2 2 2", "I I I", "1 1 1", 1, "binary") +
                         std::string("\x07\x00\x08\x00\x09\x00", 6));
    file("doubles.pcd", lsc::testing::pcd_header("x y z", "8 8 8", "F F F", "1 1 1", 1, "ascii") + "1.5 2 3\n");
    // With no POINTS line the number of points has to come from WIDTH times HEIGHT, here 1 * 1.
    // COUNT is absent as well, so each field holds one value.
    file("v06.pcd", "FIELDS x y z\r\nSIZE 4 4 4\r\nTYPE F F F\r\nWIDTH 1\r\nHEIGHT 1\r\nDATA ascii\r\n1 2 3\r\n");
    // The extra field takes 1 byte * 3, so a record is 12 + 3 = 15 bytes. A reader that ignored
    // COUNT would work out a record of 13 bytes.
    file("counted.pcd", lsc::testing::pcd_header("x y z extra", "4 4 4 1", "F F F U", "1 1 1 3", 1, "binary") +
                            lsc::testing::floats({1, 2, 3}) + "abc");
    struct Case {
        const char* name;
        Eigen::Vector3d first;
    };
    // The integer file holds the bytes 07 00, 08 00, 09 00, which read as little-endian two-byte
    // values give 7, 8, 9. Its string is built with an explicit length of 6 because the first zero
    // byte would otherwise end it.
    for (const Case& c : {Case{"compressed.pcd", {1, 2, 3}}, Case{"ints.pcd", {7, 8, 9}},
                          Case{"doubles.pcd", {1.5, 2, 3}}, Case{"v06.pcd", {1, 2, 3}},
                          Case{"counted.pcd", {1, 2, 3}}}) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<PointCloud> pcd;
        // The macro wraps its statement in a block of its own, so the pointer is declared outside
        // to be usable afterwards.
        ASSERT_NO_THROW(pcd = read(dir_ / c.name));
        ASSERT_FALSE(pcd->points_.empty());
        EXPECT_EQ(pcd->points_[0], c.first);
    }
}

TEST_F(PointRead, VoxelsTooSmallForTheExtentFailClearly) {
    // One point far off: more voxels along x than the library can number.
    std::vector<Eigen::Vector3d> pts;
    for (int i = 0; i < 10; ++i) pts.emplace_back(0.3 * i, 0.3 * (i % 3), 0.0);
    // An extent of 2e6 over voxels of 0.001 asks for about 2,000,000,000 cells along x, while
    // voxels of 1.0 ask for about 2,000,000. The first must be refused and the second must read.
    pts.emplace_back(2.0e6, 0.0, 0.0);
    std::string xyz;
    for (const auto& p : pts) {
        xyz += std::to_string(p.x()) + " " + std::to_string(p.y()) + " " + std::to_string(p.z()) + "\n";
    }
    file("far.xyz", xyz);
    ASSERT_TRUE(pc_point::write_las((dir_ / "far.las").string(), pts));
    struct Case {
        const char* name;
        double multiplier;
        const char* reason;  // nullptr: reads
    };
    // The multiplier 0.001 for XYZ and 1.0 for LAS both come to a voxel size of 0.001, so both
    // readers are tested at the same limit. The reason is matched as a part of the message, which
    // lets the LAS case give only its beginning.
    for (const Case& c : {Case{"far.xyz", 0.001, "the voxel size 0.001 is too small for the point "
                                                 "cloud's extent 2e+06"},
                          Case{"far.xyz", 1.0, nullptr},
                          Case{"far.las", 1.0, "the voxel size 0.001 is too small"},
                          Case{"far.las", 1000.0, nullptr}}) {
        SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.multiplier));
        const fs::path p = dir_ / c.name;
        if (c.reason == nullptr) {
            EXPECT_FALSE(read(p, true, c.multiplier)->points_.empty());
            continue;
        }
        try {
            read(p, true, c.multiplier);
            // Reached only if the read returned normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const LscError& e) {
            EXPECT_EQ(e.stage(), pc_point::kReadingPointsStage);
            EXPECT_EQ(e.file(), p.string());
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
        }
    }
}

TEST_F(PointRead, BrokenFilesFailWithTheStageTheFileAndTheReason) {
    // The shared list supplies each broken file with the words its error must contain, so a new
    // entry there is tested here with no change to this loop.
    for (const lsc::testing::BrokenFile& f : lsc::testing::broken_point_files()) {
        SCOPED_TRACE(f.name);
        const fs::path p = lsc::testing::make_entry(dir_, f);
        try {
            read(p);
            ADD_FAILURE() << "no error";
        } catch (const LscError& e) {
            EXPECT_EQ(e.stage(), pc_point::kReadingPointsStage);
            EXPECT_EQ(e.file(), p.string());
            EXPECT_NE(e.reason().find(f.expected), std::string::npos) << e.reason();
        }
    }
}

// A named pipe with a point file's name once made the LAS reader wait forever
// for a writer. Each reader refuses such an entry at once, saying what it is;
// the mesh reader too.
TEST_F(PointRead, EntriesThatAreNoRegularFileAreRefusedWithoutWaiting) {
    auto entries = lsc::testing::non_regular_point_entries();
    entries.push_back({"pipe.ply", "", "not a regular file (a named pipe)", lsc::testing::EntryKind::Fifo});
    entries.push_back({"pipe.obj", "", "not a regular file (a named pipe)", lsc::testing::EntryKind::Fifo});
    // Every entry is made before the timed part starts, so the time limit covers the reading
    // alone.
    for (const auto& f : entries) lsc::testing::make_entry(dir_, f);
    // Faults are gathered as text and checked after the call, so the timed function makes no test
    // assertions itself. An empty string means each entry was refused with the right reason and
    // path.
    const std::string faults = lsc::testing::within_seconds(60, [&] {
        std::string out;
        for (const auto& f : entries) {
            const fs::path p = dir_ / f.name;
            const std::string ext = p.extension().string();
            try {
                if (ext == ".ply" || ext == ".obj") {
                    pc_mesh::read_mesh(p.string(), false, 1.0, false, 9);
                } else {
                    read(p);
                }
                out += f.name + ": no error\n";
            } catch (const LscError& e) {
                // A refusal counts as correct only if both the reason and the file path fit.
                // Otherwise the full message is kept, so one run reports every wrong entry.
                if (e.reason().find(f.expected) == std::string::npos || e.file() != p.string()) {
                    out += f.name + ": " + e.what() + "\n";
                }
            }
        }
        return out;
    });
    EXPECT_EQ(faults, "");
}

// The readers tell the point count a file declares before reading its points,
// and a refusal there ends the reading (the memory budget uses it).
TEST_F(PointRead, DeclaredPointCountComesBeforeThePointsAndCanStopTheReading) {
    // A plain type unrelated to LscError or std::exception. Catching it below shows that the
    // readers let an exception from the hook pass through unchanged, without turning it into a
    // reading error.
    struct Refused {
        std::size_t n;
    };
    const auto refuse = [](std::size_t n) { throw Refused{n}; };
    const fs::path mesh = kSynthetic / "mesh_20k.ply";
    const struct {
        fs::path path;
        std::size_t declared;  // 0: none declared (read whole)
    } cases[] = {{kSynthetic / "cloud_20k.las", 20151},
                 {kSynthetic / "cloud_20k_format0.las", 20151},
                 {fs::path(LSC_SHARED_FIXTURES_DIR) / "las" / "laz-rs" / "point10.laz", 1065},
                 {kSynthetic / "cloud_20k.pcd", 20151},
                 {kSynthetic / "cloud_20k_ascii.pcd", 20151},
                 {kSynthetic / "cloud_20k.xyz", 0},
                 {mesh, 20328}};
    // Gives the three readers one call shape. The mesh is recognised by its path and the rest by
    // extension, with previews off and no console.
    const auto read_with = [&](const fs::path& path, const std::function<void(std::size_t)>& hook) {
        const std::string ext = path.extension().string();
        if (path == mesh) {
            pc_mesh::read_mesh(path.string(), false, 1.0, false, 8, false, false, hook);
        } else if (ext == ".las" || ext == ".laz") {
            pc_point::conv_las(path.string(), false, 1.0, false, hook);
        } else {
            pc_point::conv_pcd(path.string(), false, 1.0, false, nullptr, false, hook);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        std::vector<std::size_t> told;
        read_with(c.path, [&](std::size_t n) { told.push_back(n); });
        // Comparing the whole list checks the number of calls as well as the value: exactly one
        // call when a count is declared, none for XYZ text.
        EXPECT_EQ(told, c.declared ? std::vector<std::size_t>{c.declared} : std::vector<std::size_t>{});
        // With no count declared the hook is never called, so a refusal could not happen and the
        // read would simply finish.
        if (c.declared == 0) continue;
        try {
            read_with(c.path, refuse);
            ADD_FAILURE() << "read on after the refusal";
        } catch (const Refused& r) {
            // The count carried by the exception shows that the refusal came from the call that
            // told the declared size.
            EXPECT_EQ(r.n, c.declared);
        }
    }
}

// The system's reason when a point file cannot be opened, as the LAS path gives
// it. (Tests run as root, where permissions do not refuse: a missing file and
// a path through a file stand for any failing open.)
TEST_F(PointRead, AFileThatCannotBeOpenedGivesTheSystemsReason) {
    file("notes.txt", "a file, not a folder");
    // The last two paths use an ordinary file as if it were a folder, which the system reports
    // differently from a missing name.
    const std::pair<fs::path, const char*> cases[] = {
        {dir_ / "missing.xyz", "cannot open the file: No such file or directory"},
        {dir_ / "missing.pcd", "cannot open the file: No such file or directory"},
        {dir_ / "missing.las", "cannot open the file: No such file or directory"},
        {dir_ / "notes.txt" / "scan.xyz", "cannot open the file: Not a directory"},
        {dir_ / "notes.txt" / "scan.pcd", "cannot open the file: Not a directory"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.string());
        try {
            read(path);
            ADD_FAILURE() << "no error";
        } catch (const LscError& e) {
            EXPECT_EQ(e.stage(), pc_point::kReadingPointsStage);
            // The whole reason is compared here, not a part of it, so any added wording would
            // fail.
            EXPECT_EQ(e.reason(), reason);
        }
    }
    // Since root is not refused by permissions, this message is checked by passing the error code
    // straight to the function that words it.
    EXPECT_EQ(base::open_error_reason(EACCES), "cannot open the file: Permission denied");
}

TEST_F(PointRead, FilesWithoutUsablePointsGiveAnEmptyCloudAndNaNResolution) {
    for (const lsc::testing::BrokenFile& f : lsc::testing::pointless_point_files()) {
        SCOPED_TRACE(f.name);
        const auto pcd = read(lsc::testing::make_entry(dir_, f));
        EXPECT_TRUE(pcd->points_.empty());
        // With no points there is no spacing to average, and the result must be NaN, not zero or
        // an error. NaN is unequal to itself, so isnan is needed.
        EXPECT_TRUE(std::isnan(pc_point::process_point_cloud(pcd, false, 1.0, false, false, nullptr).second));
    }
}

TEST_F(PointRead, ConsoleLinesAndResolutionWithAndWithoutRescale) {
    struct Case {
        bool update;
        bool flip;
        double expected_resolution;
        const char* console;
    };
    // The multiplier is 2.0 in all four cases but counts only with rescaling: 0.5 * 2 = 1. The
    // "New Res:" label appears only when flip is on as well; rescaling alone prints the bare
    // number.
    for (const Case& c : {Case{false, false, 0.5, "Orig Res: 0.5\n"},
                          Case{false, true, 0.5, "Orig Res: 0.5\n"},
                          Case{true, false, 1.0, "Orig Res: 0.5\n1\n"},
                          Case{true, true, 1.0, "Orig Res: 0.5\nNew Res: 1\n"}}) {
        SCOPED_TRACE(std::string(c.update ? "rescale" : "no rescale") + (c.flip ? ", flip" : ""));
        console_.str("");
        // process_point_cloud changes the cloud it is given, so each case needs a new one. Reusing
        // it would start the next case from an already scaled spacing.
        auto pcd = grid_cloud(6, 0.5);
        const PointCloud* given = pcd.get();
        const auto [out, resolution] =
            pc_point::process_point_cloud(pcd, c.update, 2.0, c.flip, false, &console_);
        EXPECT_EQ(out.get(), given);  // the same cloud comes back
        EXPECT_DOUBLE_EQ(resolution, c.expected_resolution);
        EXPECT_EQ(console_.str(), c.console);
    }
}

TEST_F(PointRead, StrictFlipTurnsPointsAndNormalsAndEverythingComesOutGrey) {
    auto pcd = std::make_shared<PointCloud>();
    // The third point has a normal and a colour too. Removing it must remove those as well, or the
    // arrays would no longer match by index.
    pcd->points_ = {{1, 2, 3}, {2, 2, 3}, {std::nan(""), 0, 0}};
    pcd->normals_ = {{0, 0, 1}, {0, 1, 0}, {0, 0, 1}};
    pcd->colors_ = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // The flip negates y and z, so (1, 2, 3) becomes (1, -2, -3) and, times 3, (3, -6, -9). The
    // two remaining points are 1 apart, which gives the resolution of 3 checked at the end.
    const auto [out, resolution] = pc_point::process_point_cloud(pcd, true, 3.0, true, false, nullptr);
    ASSERT_EQ(out->points_.size(), 2u);  // the NaN point is gone
    EXPECT_EQ(out->points_[0], Eigen::Vector3d(3, -6, -9));  // flipped, then scaled
    EXPECT_EQ(out->normals_[0], Eigen::Vector3d(0, 0, -1));  // flipped, not scaled
    EXPECT_EQ(out->normals_[1], Eigen::Vector3d(0, -1, 0));
    for (const auto& c : out->colors_) EXPECT_EQ(c, Eigen::Vector3d(0.7, 0.7, 0.7));
    EXPECT_DOUBLE_EQ(resolution, 3.0);
}

TEST_F(PointRead, PcdWithColoursComesOutGrey) {
    PointCloud cloud;
    cloud.points_ = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.1}};
    cloud.colors_.assign(4, Eigen::Vector3d(1, 0, 0));
    ASSERT_TRUE(open3d::io::WritePointCloud((dir_ / "red.pcd").string(), to_library(cloud)));
    auto pcd = read(dir_ / "red.pcd");
    // Reading keeps the file's colours; the grey comes only from the later preparation step.
    ASSERT_EQ(pcd->colors_.size(), 4u);
    // Read without colours: the same cloud, less its colours.
    const auto bare = pc_point::conv_pcd((dir_ / "red.pcd").string(), false, 1.0, false, nullptr, false);
    EXPECT_TRUE(bare->colors_.empty());
    EXPECT_EQ(bare->points_, pcd->points_);
    EXPECT_EQ(bare->normals_, pcd->normals_);
    // A separate copy is taken first because the next call repaints the cloud in place, and the
    // unpainted run must start with the file's colours still there.
    auto unpainted = std::make_shared<PointCloud>(*pcd);
    pcd = pc_point::process_point_cloud(pcd, false, 1.0, false, false, nullptr).first;
    ASSERT_EQ(pcd->colors_.size(), 4u);
    for (const auto& c : pcd->colors_) EXPECT_EQ(c, Eigen::Vector3d(0.7, 0.7, 0.7));
    // Unpainted, the file's colours go too: the caller knows every point is grey.
    unpainted = pc_point::process_point_cloud(unpainted, false, 1.0, false, false, nullptr, false).first;
    EXPECT_TRUE(unpainted->colors_.empty());
    EXPECT_EQ(unpainted->points_, pcd->points_);
    EXPECT_EQ(unpainted->normals_, pcd->normals_);
}

TEST_F(PointRead, ResolutionIsTheLibrarysMeanSpacingOfTheCloudAsItIsThen) {
    // The spacing found while reading serves only for the very points read:
    // a down-sampled cloud, or one changed after reading, is measured afresh.
    const auto library_mean = [](const PointCloud& pcd) {
        // This is the reference: each point's distance to its nearest neighbour, summed in point
        // order and divided by the count.
        const std::vector<double> d = to_library(pcd).ComputeNearestNeighborDistance();
        double sum = 0.0;
        for (double v : d) sum += v;
        return sum / static_cast<double>(d.size());
    };
    struct Case {
        const char* name;
        bool downsample;
        bool change;
    };
    for (const Case& c : {Case{"as read", false, false}, Case{"down-sampled", true, false},
                          Case{"moved after reading", false, true}}) {
        SCOPED_TRACE(c.name);
        // The multiplier 500 gives voxels of 0.5 and matters only in the down-sampled case.
        auto pcd = read(kSynthetic / "cloud_20k.las", c.downsample, 500.0);
        // Moving one point leaves the count unchanged, so comparing sizes alone would not reveal
        // that the spacing found while reading is out of date.
        if (c.change) pcd->points_[7].z() += 0.25;
        // Worked out before the call below, because that call may change the cloud. The comparison
        // is exact, so the two means must agree to the last bit.
        const double expected = library_mean(*pcd);
        EXPECT_EQ(pc_point::process_point_cloud(pcd, false, 1.0, false, false, nullptr).second, expected);
    }
}
