// End-to-end Cloudlight runs on small generated clouds: stage labels, the 21
// summary columns and their point-run cells, the files each option writes
// (the same as a mesh scan's), a folder of broken point files, and output
// folders that later runs never take for input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>

#include "batch/cloudlight.h"
#include "batch/meshlight.h"
#include "batch/run_request.h"
#include "batch/summary_csv.h"
#include "geometry/broken_point_files.h"
#include "geometry/las_write.h"
#include "geometry/pc_mesh.h"
#include "geometry/pc_point.h"
#include "imaging/synthetic.h"
#include "test_dir.h"

// The mesh library's importer leaks a little on every file it rejects; that
// leak is theirs and must not fail the sanitizer build of this test.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libassimp.so\nleak:libfontconfig.so\n";
}

namespace fs = std::filesystem;
using namespace lsc;
using lsc::testing::error_files;
using lsc::testing::files_below;
using lsc::testing::SummaryTable;

namespace {

struct Recorder : ProgressSink {
    std::vector<std::string> texts;
    std::ostream* lines = nullptr;  // the preparation's console lines
    void set_text(const std::string& t) override { texts.push_back(t); }
    std::ostream* console() override { return lines; }
};

// A 60 x 48 unit carved panel at 1 unit spacing (about 2,900 points).
SyntheticSurface panel() { return make_carved_surface(61, 49, 1.0, 7); }

void write_cloud(const fs::path& path) {
    const SyntheticSurface s = panel();
    const std::string ext = path.extension().string();
    if (ext == ".las") {
        ASSERT_TRUE(pc_point::write_las(path.string(), s.vertices));
    } else if (ext == ".xyz") {
        std::ofstream out(path);
        out.precision(17);
        for (const auto& v : s.vertices) out << v.x() << " " << v.y() << " " << v.z() << "\n";
    } else {
        open3d::geometry::PointCloud c;
        c.points_ = s.vertices;
        c.normals_ = s.normals;
        ASSERT_TRUE(open3d::io::WritePointCloud(path.string(), c));
    }
}

void write_mesh(const fs::path& path) {
    const SyntheticSurface s = panel();
    open3d::geometry::TriangleMesh m;
    m.vertices_ = s.vertices;
    m.triangles_ = s.triangles;
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), m));
}

class PointPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = lsc::testing_support::fresh_test_dir("lsc_points");
        fs::create_directories(root_ / "in");
        pc_mesh::set_preview_handler([](const auto&, const std::string&) {});
    }
    void TearDown() override {
        pc_mesh::set_preview_handler({});
        fs::remove_all(root_);
    }

    RunRequest run(Tool tool, const fs::path& in, const fs::path& out, void (*setup)(TabValues&),
                   ProgressSink& sink) {
        TabValues v;
        v.input_dir = in.string();
        v.output_dir = out.string();
        v.output_type = "GREY";
        if (setup) setup(v);
        FormedRequest f = form_request(tool, v, std::chrono::system_clock::now());
        f.request.files = discover_scans(tool, f.request.data_path, f.request.save_path);
        if (tool == Tool::Cloudlight) {
            cloudlight::start_cl(f.request, sink);
        } else {
            meshlight::start_ml(f.request, sink);
        }
        return f.request;
    }

    fs::path root_;
    std::ostringstream console_;
};

}  // namespace

TEST(PointDriver, ReaderFollowsTheExactExtension) {
    EXPECT_TRUE(cloudlight::is_las_path("/a/b/scan.las"));
    EXPECT_TRUE(cloudlight::is_las_path("/a/b/scan.v2.laz"));
    EXPECT_FALSE(cloudlight::is_las_path("/a/b/scan.LAS"));
    EXPECT_FALSE(cloudlight::is_las_path("/a/b.las/scan.xyz"));
    EXPECT_FALSE(cloudlight::is_las_path("/a/b.las/scan"));
}

TEST_F(PointPipeline, EachReaderGivesARowWithThePointRunCells) {
    for (const char* name : {"a_las.las", "b_pcd.pcd", "c_xyz.xyz"}) write_cloud(root_ / "in" / name);
    Recorder sink;
    sink.lines = &console_;
    const RunRequest r = run(Tool::Cloudlight, root_ / "in", root_ / "out", nullptr, sink);
    EXPECT_EQ(fs::path(r.meta_data_path).filename(), "pcd_output_summary.csv");

    const SummaryTable s(r.meta_data_path);
    ASSERT_EQ(s.header.size(), 21u);
    EXPECT_EQ(s.header.back(), "final_pc_resolution");
    ASSERT_EQ(s.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string id = s.cell(i, "id");
        SCOPED_TRACE(id);
        for (const char* c : {"mesh_edge_resolution", "coord_units_updated", "mesh_n_vertices",
                              "downsampling"}) {
            EXPECT_EQ(s.cell(i, c), "") << c;
        }
        EXPECT_EQ(s.cell(i, "pc_n_points"), std::to_string(61 * 49));
        EXPECT_EQ(s.cell(i, "pc_cleaned_n_points"), "Outlier removal skipped");
        EXPECT_EQ(s.cell(i, "scan_width"), "Auto-rotation skipped");
        EXPECT_EQ(s.cell(i, "rotation"), "None");
        // The preparation's spacing (3-D nearest neighbour, about 1) against
        // the rasteriser's planar spacing.
        const double prep = std::stod(s.cell(i, "pc_resolution"));
        const double raster = std::stod(s.cell(i, "final_pc_resolution"));
        EXPECT_NEAR(prep, 1.0, 0.2);
        EXPECT_NE(prep, raster);
        EXPECT_FALSE(fs::exists(root_ / "out" / id / "arrays"));
        EXPECT_FALSE(fs::exists(root_ / "out" / id / "original.pcd"));
        EXPECT_TRUE(fs::exists(root_ / "out" / id / "topo_maps" / (id + "_topo_map_texture_level_grey.png")));
    }

    // Labels of one scan without outlier removal and alignment.
    const auto first = std::find(sink.texts.begin(), sink.texts.end(), "a_las: Reading point data...");
    ASSERT_NE(first, sink.texts.end());
    EXPECT_EQ(sink.texts.front(), "Organising input");
    const std::vector<std::string> expected = {
        "a_las: Reading point data...", "a_las: Computing normals and processing point cloud...",
        "a_las: Creating images...",    "a_las: Creating topo maps...",
        "a_las: Enhancing images...",   "a_las: Saving images..."};
    EXPECT_EQ(std::vector<std::string>(first, first + 6), expected);
    EXPECT_EQ(sink.texts.back(), s.cell(2, "id") + ": Processing finished...");
    // Console: the PCD and XYZ readers announce themselves, the preparation gives its spacing.
    std::size_t runs = 0, res = 0;
    std::istringstream lines(console_.str());
    for (std::string l; std::getline(lines, l);) {
        runs += l == "running pcd conv";
        res += l.rfind("Orig Res: ", 0) == 0;
    }
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(res, 3u);
}

TEST_F(PointPipeline, WithEveryOptionAPointScanWritesTheFilesOfAMeshScan) {
    fs::create_directories(root_ / "mesh_in");
    write_cloud(root_ / "in" / "panel.pcd");
    write_mesh(root_ / "mesh_in" / "panel.ply");
    auto all = [](TabValues& v) {
        v.downsample = true;
        v.voxel_multiplier = "0.5";
        v.rotate = true;
        v.rotation = "AUTO";
        v.clean_noise = true;
        v.update_resolution = true;
        v.scale_multiplier = "2.0";
        v.array = true;
        v.output_type = "BOTH";
    };
    Recorder sink;
    sink.lines = &console_;
    const RunRequest points = run(Tool::Cloudlight, root_ / "in", root_ / "out_points", all, sink);
    const RunRequest meshes = run(Tool::Meshlight, root_ / "mesh_in", root_ / "out_mesh", all, sink);
    const auto point_files = files_below(root_ / "out_points" / "panel");
    EXPECT_EQ(point_files, files_below(root_ / "out_mesh" / "panel"));
    for (const char* f : {"original.pcd", "cleaned.pcd", "transformed.pcd", "arrays/transform_meta.npz",
                          "arrays/enhanced_topo_map_object_level.npz"}) {
        EXPECT_EQ(point_files.count(f), 1u) << f;
    }

    const SummaryTable s(points.meta_data_path);
    ASSERT_EQ(s.rows.size(), 1u);
    EXPECT_EQ(s.cell(0, "downsampling"), "0.5");
    EXPECT_EQ(s.cell(0, "rotation"), "Auto");
    EXPECT_EQ(s.cell(0, "scale"), "2.0");
    EXPECT_EQ(s.cell(0, "mesh_n_vertices"), "");
    // Rescaled spacing, measured again after scaling.
    EXPECT_NEAR(std::stod(s.cell(0, "pc_resolution")), 2.0, 0.4);
    EXPECT_LE(std::stoll(s.cell(0, "pc_cleaned_n_points")), std::stoll(s.cell(0, "pc_n_points")));
    EXPECT_NE(console_.str().find("Orig Res: "), std::string::npos);
    EXPECT_EQ(console_.str().find("New Res: "), std::string::npos);  // no strict flip
}

TEST_F(PointPipeline, BrokenFilesCostTheirScanAloneAndTheSummaryIsWritten) {
    const fs::path in = root_ / "in";
    write_cloud(in / "good_las.las");
    std::map<std::string, std::string> broken;  // scan_id -> path
    std::map<std::string, std::string> pointless;  // read without error, fail later: id -> reason
    std::vector<lsc::testing::BrokenFile> files = lsc::testing::broken_point_files();
    for (const auto& f : lsc::testing::pointless_point_files()) {
        files.push_back(f);
        pointless[f.name.substr(0, f.name.rfind('.')) + "_" + f.name.substr(f.name.rfind('.') + 1)] = f.expected;
    }
    for (const auto& f : files) {
        lsc::testing::BrokenFile named = f;
        const std::string ext = f.name.substr(f.name.rfind('.'));
        named.name = f.name.substr(0, f.name.rfind('.')) + "_" + ext.substr(1) + ext;  // unique ids
        if (ext != ".las" && ext != ".laz" && ext != ".pcd" && ext != ".xyz") continue;
        broken[named.name.substr(0, named.name.find('.'))] =
            lsc::testing::make_entry(in, named).string();
    }
    fs::create_directories(in / "site2");
    write_cloud(in / "site2" / "good_xyz.xyz");

    NullProgress sink;
    RunRequest r;
    ASSERT_NO_THROW(r = run(Tool::Cloudlight, in, root_ / "out", nullptr, sink));
    const SummaryTable s(r.meta_data_path);
    ASSERT_EQ(s.rows.size(), broken.size() + 2);
    std::size_t completed = 0;
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const std::string id = s.cell(i, "id");
        SCOPED_TRACE(id);
        if (id == "good_las" || id == "good_xyz") {
            EXPECT_EQ(s.cell(i, "pc_n_points"), std::to_string(61 * 49));
            EXPECT_NE(s.cell(i, "img_width"), "ERROR");
            ++completed;
            continue;
        }
        ASSERT_EQ(broken.count(id), 1u);
        for (const char* c : {"img_width", "final_pc_resolution", "proc_time"}) {
            EXPECT_EQ(s.cell(i, c), "ERROR") << c;
        }
        EXPECT_EQ(s.cell(i, "pc_n_points"), pointless.count(id) ? "0" : "ERROR");
        EXPECT_EQ(s.cell(i, "mesh_n_vertices"), "");  // the point run's own empty cells stay
    }
    EXPECT_EQ(completed, 2u);

    std::string reports;
    for (const fs::path& p : error_files(root_ / "out")) {
        const std::string report = lsc::testing::read_all(p);
        reports += report;
        // A file that yields no points says so, not what a later stage made of it.
        for (const auto& [id, reason] : pointless) {
            if (report.find("file: " + broken[id] + "\n") == std::string::npos) continue;
            EXPECT_NE(report.find(reason), std::string::npos) << id << "\n" << report;
        }
    }
    for (const auto& [id, path] : broken) EXPECT_NE(reports.find("file: " + path + "\n"), std::string::npos) << id;
    EXPECT_EQ(reports.find("good_las"), std::string::npos);
}

TEST_F(PointPipeline, ATypedOutputFolderInsideTheInputIsNeverInputAgain) {
    const fs::path in = root_ / "in";
    write_cloud(in / "scan.pcd");
    write_cloud(in / "scan2.las");
    auto arrays = [](TabValues& v) { v.array = true; };
    NullProgress sink;
    const RunRequest first = run(Tool::Cloudlight, in, in / "typed_out", arrays, sink);
    ASSERT_EQ(first.files.size(), 2u);
    ASSERT_TRUE(fs::exists(in / "typed_out" / "scan" / "original.pcd"));
    EXPECT_TRUE(fs::exists(in / "typed_out" / kOutputMarker));
    EXPECT_FALSE(fs::exists(in / "typed_out" / "scan" / kOutputMarker));  // the folder above says it

    // A second run into another typed folder: the first run's point files are not scans.
    const RunRequest second = run(Tool::Cloudlight, in, in / "again", arrays, sink);
    EXPECT_EQ(second.files.size(), 2u);
    const SummaryTable s(second.meta_data_path);
    EXPECT_EQ(s.rows.size(), 2u);
    // Neither tool walks a marked folder; an unmarked one is walked as before.
    fs::create_directories(in / "plain");
    fs::copy_file(in / "scan.pcd", in / "plain" / "p.pcd");
    std::ofstream(in / "typed_out" / "m.ply") << "ply";
    std::ofstream(in / "plain" / "m.ply") << "ply";
    EXPECT_EQ(discover_scans(Tool::Cloudlight, in.string() + "/", "").size(), 3u);
    const auto meshes = discover_scans(Tool::Meshlight, in.string() + "/", "");
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].read_path, (in / "plain" / "m.ply").string());
}

TEST_F(PointPipeline, TheInputFolderItselfIsNeverMarked) {
    write_cloud(root_ / "in" / "scan.xyz");
    NullProgress sink;
    run(Tool::Cloudlight, root_ / "in", root_ / "in", nullptr, sink);
    EXPECT_FALSE(fs::exists(root_ / "in" / kOutputMarker));
    EXPECT_TRUE(fs::exists(root_ / "in" / "scan" / kOutputMarker));
    // A run over the folder above still finds the scan.
    EXPECT_EQ(discover_scans(Tool::Cloudlight, root_.string() + "/", "").size(), 1u);
}

namespace {

// A run over `in` with the memory budget `max_memory_bytes` (0: the default)
// and the rotation choice; returns the summary and all error reports.
std::pair<SummaryTable, std::string> budget_run(const fs::path& in, const fs::path& out,
                                                std::uint64_t max_memory_bytes, bool rotate) {
    TabValues v;
    v.input_dir = in.string();
    v.output_dir = out.string();
    v.output_type = "GREY";
    v.rotate = rotate;
    FormedRequest f = form_request(Tool::Cloudlight, v, std::chrono::system_clock::now());
    f.request.files = discover_scans(Tool::Cloudlight, f.request.data_path, f.request.save_path);
    f.request.max_memory_bytes = max_memory_bytes;
    NullProgress sink;
    cloudlight::start_cl(f.request, sink);
    std::string reports;
    for (const std::string& name : files_below(out)) {
        if (fs::path(name).filename().string().rfind("error_", 0) == 0)
            reports += lsc::testing::read_all(out / name);
    }
    return {SummaryTable(f.request.meta_data_path), reports};
}

}  // namespace

// A binary PCD with 145 bytes inserted in its data: the records after them are
// read out of step, some coordinates become 1e34 to 1e38, and the raster would
// hold 2,486 cells a point (the whole 20,151-point file: 10,650, 15 GB). It
// fails at once, as does a scan over the memory budget; the scans after them run.
TEST_F(PointPipeline, DamagedOrOverBudgetScansFailAloneNamingTheSizes) {
    const fs::path in = root_ / "in";
    fs::create_directories(in / "a");
    fs::copy_file(fs::path(LSC_TEST_FIXTURES_DIR) / "damaged" / "pcd_records_shifted.pcd",
                  in / "a" / "shifted.pcd");
    fs::create_directories(in / "b");
    write_cloud(in / "b" / "panel.pcd");  // 2,989 points, 12,000 cells
    {
        // 40,401 points, 157,609 cells: about 11.9 MB at its fullest.
        const SyntheticSurface s = make_carved_surface(201, 201, 1.0, 7);
        open3d::geometry::PointCloud c;
        c.points_ = s.vertices;
        c.normals_ = s.normals;
        fs::create_directories(in / "c");
        ASSERT_TRUE(open3d::io::WritePointCloud((in / "c" / "large.pcd").string(), c));
    }

    const auto [s, reports] = budget_run(in, root_ / "out", 11ull << 20, false);
    ASSERT_EQ(s.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string id = s.cell(i, "id");
        EXPECT_EQ(s.cell(i, "img_width") == "ERROR", id != "panel") << id;
        EXPECT_EQ(s.cell(i, "pc_n_points") == "ERROR", false) << id;
    }
    EXPECT_NE(reports.find("stage: Creating images\nlsc::LscError: Creating images: shifted: the "
                           "raster would be "),
              std::string::npos)
        << reports;
    EXPECT_NE(reports.find("cells per point); the limit is 1000 cells per point"),
              std::string::npos)
        << reports;
    EXPECT_NE(reports.find("large: the raster would be 397 × 397 cells (about 11.9 MB for this "
                           "scan) for 40401 points; the limit is 11.0 MB (--max-memory)"),
              std::string::npos)
        << reports;
}

// 300 points on a line fail with one message, aligned by their principal axes
// (which leaves them a width of rounding) or not.
TEST_F(PointPipeline, PointsOnOneLineFailAlikeWithAndWithoutRotation) {
    const fs::path in = root_ / "in";
    {
        std::ofstream out(in / "line.xyz");
        out.precision(17);
        for (int k = 0; k < 300; ++k) out << 0.8 * k << " " << 0.6 * k << " " << 5.0 << "\n";
    }
    for (const bool rotate : {false, true}) {
        const auto [s, reports] =
            budget_run(in, root_ / (rotate ? "out_auto" : "out_none"), 0, rotate);
        ASSERT_EQ(s.rows.size(), 1u);
        EXPECT_EQ(s.cell(0, "img_width"), "ERROR") << rotate;
        const std::size_t at = reports.find("lsc::LscError: ");
        ASSERT_NE(at, std::string::npos) << reports;
        const std::string message = reports.substr(at);
        EXPECT_EQ(message,
                  "lsc::LscError: Creating images: line: all points lie on one line in x and y, "
                  "so there is no surface to rasterise\n")
            << rotate;
    }
}
