// The batch frame: progress texts, one row per scan, failure isolation, error
// files and the summary CSV, driven with stand-in stage sequences.
#include "batch/frame.h"
#include "batch/summary_csv.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace lsc;
using lsc::testing::error_files;

namespace {

// Keeps the texts in call order, so a test can compare the whole sequence, including texts that
// should not be there.
struct Recorder : ProgressSink {
    std::vector<std::string> texts;
    void set_text(const std::string& t) override { texts.push_back(t); }
};

// A file that cannot be opened reads as an empty string, so a missing summary or report shows up
// as a failed comparison and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The newline that ends the last row adds no entry: "a\nb\n" gives two lines and an empty text
// gives none. A summary's line count is therefore its header plus its rows.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = lsc::testing_support::fresh_test_dir("lsc_frame");
        fs::create_directories(root / "out");
        req.tool = Tool::Meshlight;
        // The closing slash matters: the summary name here and the subfolder in add_scan are
        // joined on as plain text.
        req.save_path = (root / "out").string() + "/";
        req.meta_data_path = req.save_path + "summary.csv";
    }
    void TearDown() override { fs::remove_all(root); }

    void add_scan(const std::string& id, const std::string& sub = "") {
        req.files.push_back({id, "/in/" + sub + id + ".ply", req.save_path + sub});
    }

    fs::path root;
    RunRequest req;
    Recorder sink;
};

// Records every column of a mesh run; fails scans whose id starts with "bad".
void stand_in_stages(ScanContext& ctx) {
    // Cells are filled by column name, not by call order: mesh_n_vertices is recorded before
    // coord_units_updated but stands after it in the row. A scan that fails below keeps the four
    // values recorded here.
    ctx.stage("Reading mesh");
    ctx.record("mesh_edge_resolution", 0.5);
    ctx.record("mesh_n_vertices", std::int64_t{100});
    ctx.record("coord_units_updated", false);
    ctx.record("pc_n_points", std::int64_t{99});
    if (ctx.job().scan_id.rfind("bad", 0) == 0) {
        // A second stage is begun before the throw so that the error report has to name the stage
        // under way, not the first one.
        ctx.stage("Removing outliers");
        throw std::runtime_error("no points left");
    }
    if (ctx.job().scan_id == "odd") throw 42;  // not a std::exception
    // Text is recorded in columns that otherwise hold numbers, so these cells must take either
    // kind.
    for (const char* c : {"pc_cleaned_n_points", "n_wrong_n_dir", "rot_z_cc_deg", "scale",
                          "scan_width", "scan_height", "scan_depth", "scan_depth_per_m2"}) {
        ctx.record(c, std::string("Auto-rotation skipped"));
    }
    ctx.record("pc_resolution", 0.25);
    ctx.record("img_width", std::int64_t{8});
    ctx.record("img_height", std::int64_t{6});
}

}  // namespace

TEST_F(FrameTest, ProgressTextsAndFolders) {
    req.array = true;
    add_scan("rock1");
    add_scan("rock2", "north/");
    run_frame(req, sink, [](ScanContext& ctx) { ctx.stage("Reading mesh"); });
    // Stage texts carry the scan's id, and the two closing texts carry the id of the last scan,
    // here rock2.
    EXPECT_EQ(sink.texts, (std::vector<std::string>{
                              "Organising input", "rock1: Reading mesh...",
                              "rock2: Reading mesh...", "rock2: Saving summary...",
                              "rock2: Processing finished..."}));
    for (const char* sub : {"topo_maps", "enhanced_topo_maps", "blended_maps", "arrays"}) {
        EXPECT_TRUE(fs::is_directory(root / "out/rock1" / sub)) << sub;
        EXPECT_TRUE(fs::is_directory(root / "out/north/rock2" / sub)) << sub;
    }
}

TEST_F(FrameTest, FailedScanGetsErrorCellsAndFileAndRunGoesOn) {
    req.clean_noise = true;
    // The failing scan comes first, so the row for "good" proves that the run went on after it.
    add_scan("bad1");
    add_scan("good");
    run_frame(req, sink, stand_in_stages);

    const auto rows = lines(slurp(req.meta_data_path));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0],
              "id,mesh_edge_resolution,coord_units_updated,mesh_n_vertices,pc_n_points,"
              "pc_cleaned_n_points,n_wrong_n_dir,rot_z_cc_deg,scale,scan_width,scan_height,"
              "scan_depth,scan_depth_per_m2,pc_resolution,img_width,img_height,proc_time,"
              "rotation,cleaning,downsampling");
    // Traced: the four values recorded before the throw stay, the twelve cells from
    // pc_cleaned_n_points to proc_time read ERROR, and the last three come from the run's
    // settings, with cleaning True because of clean_noise.
    EXPECT_EQ(rows[1],
              "bad1,0.5,False,100,99,ERROR,ERROR,ERROR,ERROR,ERROR,ERROR,ERROR,ERROR,ERROR,"
              "ERROR,ERROR,ERROR,None,True,None");
    EXPECT_EQ(rows[2].rfind("good,0.5,False,100,99,Auto-rotation skipped", 0), 0u) << rows[2];
    // Matches a proc_time below ten seconds; the remaining digits vary from run to run.
    EXPECT_NE(rows[2].find(",0 days 00:00:0"), std::string::npos);

    const auto errs = error_files(root / "out");
    ASSERT_EQ(errs.size(), 1u);
    const std::string report = slurp(errs[0]);
    EXPECT_NE(report.find("stage: Removing outliers"), std::string::npos) << report;
    EXPECT_NE(report.find("std::runtime_error: no points left\n"), std::string::npos) << report;
}

TEST_F(FrameTest, TwoFailuresInOneSecondKeepBothReports) {
    add_scan("bad1");
    add_scan("bad2");
    add_scan("odd");
    run_frame(req, sink, stand_in_stages);
    // The reports are joined before searching, so the test does not depend on how they are spread
    // over files, only on none being lost.
    std::string all;
    for (const auto& p : error_files(root / "out")) all += slurp(p);
    EXPECT_NE(all.find("scan: bad1"), std::string::npos);
    EXPECT_NE(all.find("scan: bad2"), std::string::npos);
    EXPECT_NE(all.find("scan: odd"), std::string::npos);
    EXPECT_EQ(lines(slurp(req.meta_data_path)).size(), 4u);
}

TEST_F(FrameTest, FailureBeforeFirstCellsStillGivesOneRow) {
    // A file where a parent folder should go: neither the scan folder nor the
    // error file can be made, and the run still goes on to the next scan.
    std::ofstream(root / "out" / "blocked") << "x";
    // The save path leads through the regular file "blocked", so creating any folder below it
    // fails.
    req.files.push_back({"blocked", "/in/blocked.ply", (root / "out" / "blocked" / "x").string() + "/"});
    add_scan("good");
    run_frame(req, sink, stand_in_stages);
    const auto rows = lines(slurp(req.meta_data_path));
    ASSERT_EQ(rows.size(), 3u);
    // No stage ran for this scan, so the cells are ERROR from the second column on.
    EXPECT_EQ(rows[1].rfind("blocked,ERROR,ERROR", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("good,", 0), 0u);
}

TEST_F(FrameTest, ReusedScanFolderGainsMissingSubfolders) {
    fs::create_directories(root / "out/rock1");
    std::ofstream(root / "out/rock1/keep.txt") << "earlier";
    req.array = true;
    add_scan("rock1");
    run_frame(req, sink, [](ScanContext&) {});
    EXPECT_TRUE(fs::is_directory(root / "out/rock1/arrays"));
    EXPECT_TRUE(fs::exists(root / "out/rock1/keep.txt"));
}

TEST_F(FrameTest, PointRunHasEmptyMeshCellsAndNoDownsamplingValue) {
    req.tool = Tool::Cloudlight;
    add_scan("cloud");
    run_frame(req, sink, [](ScanContext&) {});
    const auto rows = lines(slurp(req.meta_data_path));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(rows[0].rfind(',') + 1), "final_pc_resolution");
    // The stages record nothing and do not fail, yet the point count reads ERROR: that is what a
    // cell holds until it is recorded. The three mesh cells are empty instead, as they do not
    // apply to a point run.
    EXPECT_EQ(rows[1].rfind("cloud,,,,ERROR", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].find(",None,False,,ERROR"), std::string::npos) << rows[1];
}

TEST_F(FrameTest, RunWithoutScansWritesHeaderOnlyIntoANewOutputFolder) {
    // With no scans to process, the frame creates the summary's missing folder itself; compare the
    // next test, where a scan is listed.
    req.meta_data_path = (root / "not_yet" / "summary.csv").string();
    run_frame(req, sink, stand_in_stages);
    EXPECT_EQ(lines(slurp(req.meta_data_path)).size(), 1u);
    EXPECT_EQ(sink.texts, (std::vector<std::string>{"Organising input", "Saving summary...",
                                                    "Processing finished..."}));
}

TEST_F(FrameTest, SummaryThatCannotBeWrittenLeavesTheFrame) {
    req.meta_data_path = (root / "missing" / "summary.csv").string();
    add_scan("rock1");
    // Failure isolation covers scans, not the summary: this error reaches the caller, after the
    // scan's folder has been made.
    EXPECT_THROW(run_frame(req, sink, [](ScanContext&) {}), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(root / "out/rock1"));
}

namespace {

// Reads the summary as it stands on disk whenever a scan has finished.
struct SummaryWatcher : ProgressSink {
    std::string path;
    std::vector<std::size_t> rows_seen;  // summary rows after each scan
    void set_text(const std::string&) override {}
    void scan_finished(std::size_t, bool) override {
        // One is taken off for the header. A missing file would give 0 - 1, which wraps to a huge
        // count and cannot match an expected one.
        rows_seen.push_back(lines(slurp(path)).size() - 1);
    }
};

// The summary without its proc_time column, the one value that differs between runs.
std::string without_times(const std::string& csv) {
    std::string out;
    for (const auto& row : lsc::testing::parse_csv(csv)) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Column 16, counted from 0, is proc_time in the header of a mesh run; a point run or
            // a changed column order needs this index checked again. The bar keeps neighbouring
            // cells apart, so "a", "bc" differs from "ab", "c".
            if (c != 16) out += row[c] + "|";
        }
        out += "\n";
    }
    return out;
}

}  // namespace

TEST_F(FrameTest, SummaryHoldsEveryFinishedScanAfterEachScan) {
    add_scan("rock1");
    add_scan("bad1");
    add_scan("rock2", "north/");
    SummaryWatcher watcher;
    watcher.path = req.meta_data_path;
    run_frame(req, watcher, stand_in_stages);
    // The failed scan counts as well: bad1's row is on disk before rock2 starts.
    EXPECT_EQ(watcher.rows_seen, (std::vector<std::size_t>{1, 2, 3}));
    for (const auto& e : fs::directory_iterator(root / "out")) {
        EXPECT_NE(e.path().filename().string().rfind(".lsc-", 0), 0u) << e.path();  // no temporaries
    }
}

TEST_F(FrameTest, StopDropsTheScanUnderWayAndResumeDoesOnlyTheRest) {
    for (const char* id : {"rock1", "bad1", "rock2", "rock3"}) add_scan(id);
    RunRequest whole = req;
    whole.save_path = (root / "whole").string() + "/";
    whole.meta_data_path = whole.save_path + "summary.csv";
    // Each job holds its own save path, so changing only the request's would leave the reference
    // run writing into the folders of the run under test.
    for (auto& job : whole.files) job.save_path = whole.save_path;
    run_frame(whole, sink, stand_in_stages);

    // A stop asked for in the middle of rock2: its next stage does not start.
    std::vector<std::string> staged;
    // Captured by reference, so the same stages can stop the first run and let the resumed one
    // through.
    bool stop = true;
    const auto stages = [&](ScanContext& ctx) {
        staged.push_back(ctx.job().scan_id);
        if (ctx.job().scan_id == "rock2" && stop) request_stop(15);
        stand_in_stages(ctx);
    };
    try {
        run_frame(req, sink, stages);
        ADD_FAILURE() << "the run did not stop";
    } catch (const RunStopped& e) {
        EXPECT_EQ(e.signal(), 15);
        // rock1 and bad1: a failed scan counts as finished, the interrupted rock2 does not.
        EXPECT_EQ(e.finished(), 2u);
        EXPECT_EQ(e.total(), 4u);
    }
    // The request is made through a free function and not tied to one run, so it is withdrawn
    // before the resumed run starts.
    clear_stop();
    const auto rows = lines(slurp(req.meta_data_path));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].rfind("rock1,", 0), 0u);
    EXPECT_EQ(rows[2].rfind("bad1,", 0), 0u);
    EXPECT_EQ(error_files(root / "out").size(), 1u);  // bad1's only: a stop is no failure
    const std::string stopped_page = slurp(root / "out" / "report.html");
    EXPECT_NE(stopped_page.find("stopped before the end"), std::string::npos);
    EXPECT_EQ(stopped_page.find("data-scan=\"rock2\""), std::string::npos);

    staged.clear();
    stop = false;
    req.resume = true;
    run_frame(req, sink, stages);
    // bad1 is not tried again: its ERROR row already marks it as done.
    EXPECT_EQ(staged, (std::vector<std::string>{"rock2", "rock3"}));
    const std::string summary = slurp(req.meta_data_path);
    EXPECT_EQ(without_times(summary), without_times(slurp(whole.meta_data_path)));
    // Compared with proc_time included, which a second processing of rock1 would be likely to
    // change.
    EXPECT_EQ(lines(summary)[1], rows[1]);  // the finished rows are kept as they were
    const std::string page = slurp(root / "out" / "report.html");
    EXPECT_NE(page.find("finished"), std::string::npos);
    std::size_t at = 0;
    for (const char* id : {"rock1", "bad1", "rock2", "rock3"}) {
        // Each search starts at the previous hit, so an id that appears only earlier in the page
        // is not found. That is how the order is checked.
        at = page.find(std::string("data-scan=\"") + id + "\"", at);
        EXPECT_NE(at, std::string::npos) << id;  // every scan, in order
    }
    // The failure happened in the first run, so the resumed run's page must carry it over.
    EXPECT_NE(page.find("1 failed"), std::string::npos);
}
