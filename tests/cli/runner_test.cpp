// The headless runner as a user calls it: exit codes, messages and the final line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "imaging/synthetic.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int status;
    std::string output;  // standard output and standard error together
};

Result run(const std::string& args) {
    const std::string cmd = std::string(LSC_BINARY_DIR) + "/src/cli/lithoscribe-batch " + args + " 2>&1";
    Result r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (fgets(buf.data(), buf.size(), p)) r.output += buf.data();
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A 40 x 30 carved panel that every run completes.
void write_good_mesh(const fs::path& path) {
    const auto s = lsc::make_carved_surface(41, 31, 1.0, 3);
    open3d::geometry::TriangleMesh m;
    m.vertices_ = s.vertices;
    m.triangles_ = s.triangles;
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), m));
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("lsc_runner_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "in");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

}  // namespace

TEST_F(Runner, CompletedRunWithAFailedScanExitsFourAndSaysSo) {
    write_good_mesh(root / "in" / "good.ply");
    const std::string out = "' --output '" + (root / "out").string() + "' --type rgb --ext jpg";

    // Every scan completed: status 0.
    Result r = run("mesh '" + (root / "in").string() + out);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("1 scan(s) done, 0 failed"), std::string::npos) << r.output;

    // One scan failed, the run completed: status 4.
    fs::create_directories(root / "in" / "sub");
    { FILE* f = fopen((root / "in" / "sub" / "empty.stl").c_str(), "w"); fclose(f); }
    r = run("mesh '" + (root / "in").string() + out);
    EXPECT_EQ(r.status, 4) << r.output;
    EXPECT_NE(r.output.find("2 scan(s) found"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[1/2"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("1 scan(s) done, 1 failed"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(root / "out" / "good" / "good_depth_map.jpg"));
}

TEST_F(Runner, RunsThatCannotStartOrFinishGiveTheirStatusNamingWhatTheUserTyped) {
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    const std::string in = "'" + (root / "in").string() + "'";
    const Case cases[] = {
        {"mesh " + in + " --downsample abc", 2, "--downsample: \"abc\" is not a number"},
        {"mesh " + in + " --scale 1,5", 2, "--scale: \"1,5\" is not a number"},
        {"mesh " + in + " --fill 9.5", 2, "--fill: \"9.5\" is not a whole number"},
        {"mesh '" + (root / "missing").string() + "'", 2,
         "INPUT_DIR: \"" + (root / "missing").string() + "\" is not an existing folder"},
        {"mesh " + in + " --ext bmp", 2, "--ext"},
        {"mesh " + in + " --bogus", 2, "unknown option --bogus"},
        {"mesh --bogus", 2, "unknown option --bogus"},  // also when INPUT_DIR is missing
        {"--bogus", 2, "unknown option --bogus"},       // also when the command is missing
        {"mesh " + in + " more", 2, "unexpected argument more"},
        {"mesh", 2, "INPUT_DIR is required"},
        {"", 2, "a command is required: mesh, cloud, merge or info"},
        {"cloud " + in + " --fill 9", 2, "unknown option --fill"},  // point runs fill no holes
        {"cloud " + in + " --downsample two", 2, "--downsample: \"two\" is not a number"},
        // The output folder's name is taken by a file: refused before anything runs.
        {"mesh " + in + " --output '" + (root / "taken").string() + "'", 2,
         "--output: \"" + (root / "taken").string() + "\" is a file, not a folder"},
        // The output folder would lie below a file: the summary cannot be written.
        {"mesh " + in + " --output '" + (root / "taken" / "sub").string() + "'", 1,
         "the run stopped"},
    };
    { FILE* f = fopen((root / "taken").c_str(), "w"); fclose(f); }
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
        for (const char* field : {"Voxel Multiplier", "Scale Multiplier", "Octree Depth",
                                  "Input Directory"}) {
            EXPECT_EQ(r.output.find(field), std::string::npos) << c.args << "\n" << r.output;
        }
    }
    EXPECT_FALSE(fs::exists(root / "in" / "LSC"));  // nothing was written
}

TEST_F(Runner, MaxMemoryTakesSizesAndRefusesOtherText) {
    write_good_mesh(root / "in" / "good.ply");
    const std::string in = "'" + (root / "in").string() + "' --type grey --output '";
    for (const char* bad : {"0", "-1G", "8X", "1.5", "lots", "'8 GB please'"}) {
        const Result r = run("mesh " + in + (root / "out").string() + "' --max-memory=" + bad);
        EXPECT_EQ(r.status, 2) << bad << "\n" << r.output;
        EXPECT_NE(r.output.find("--max-memory: \""), std::string::npos) << bad << "\n" << r.output;
        EXPECT_NE(r.output.find("is not a size"), std::string::npos) << bad << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists(root / "out"));  // nothing was run
    // A size the scan fits in runs it; one it does not fit in fails it by name.
    Result r = run("mesh " + in + (root / "out").string() + "' --max-memory 8G");
    EXPECT_EQ(r.status, 0) << r.output;
    r = run("cloud " + in + (root / "out").string() + "' --max-memory 512M");
    EXPECT_EQ(r.status, 0) << r.output;  // no point files: nothing to do
    r = run("mesh " + in + (root / "out_small").string() + "' --max-memory 64K");
    EXPECT_EQ(r.status, 4) << r.output;
    std::string report;
    for (const auto& e : fs::directory_iterator(root / "out_small")) {
        if (e.path().filename().string().rfind("error_", 0) == 0) {
            std::ifstream f(e.path());
            report.assign(std::istreambuf_iterator<char>(f), {});
        }
    }
    EXPECT_NE(report.find("the limit is 64.0 KB (--max-memory)"), std::string::npos) << report;
}

TEST_F(Runner, RunWithoutScansWritesTheHeaderOnlySummaryIntoTheGeneratedFolder) {
    { FILE* f = fopen((root / "in" / "notes.txt").c_str(), "w"); fclose(f); }
    const Result r = run("mesh '" + (root / "in").string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("No scans found: no .stl .ply .obj files"), std::string::npos)
        << r.output;
    ASSERT_TRUE(fs::is_directory(root / "in" / "LSC"));
    std::vector<fs::path> summaries;
    for (const auto& e : fs::recursive_directory_iterator(root / "in" / "LSC")) {
        if (e.path().filename().string().rfind("summary_", 0) == 0) summaries.push_back(e.path());
    }
    ASSERT_EQ(summaries.size(), 1u) << r.output;
    std::ifstream f(summaries[0]);
    std::string header, rest;
    std::getline(f, header);
    EXPECT_EQ(header.rfind("id,mesh_edge_resolution,", 0), 0u) << header;
    EXPECT_FALSE(std::getline(f, rest));
}

TEST_F(Runner, HelpStatesTheExitStatuses) {
    for (const char* args : {"--help", "mesh --help", "cloud --help"}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << args;
        for (const char* line : {"0  the run completed and every scan completed",
                                 "4  the run completed but some scans failed",
                                 "2  the command line or a setting was refused"}) {
            EXPECT_NE(r.output.find(line), std::string::npos) << args << "\n" << r.output;
        }
    }
    EXPECT_EQ(run("--help").output.find("not available"), std::string::npos);
}

namespace {

void write_mesh(const fs::path& path, std::uint32_t seed) {
    const auto s = lsc::make_carved_surface(31, 25, 1.0, seed);
    open3d::geometry::TriangleMesh m;
    m.vertices_ = s.vertices;
    m.triangles_ = s.triangles;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), m));
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(Runner, ShardAndMergeInvocationsThatAreRefused) {
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    std::string in = "'";
    in += (root / "in").string();
    in += "'";
    std::string o = " --output '";
    o += (root / "o").string();
    o += "'";
    const Case cases[] = {
        {"mesh " + in + " --shard 1/2", 2, "--output"},
        {"mesh " + in + " --shard 1/2 --output ''", 2, "--output"},
        {"mesh " + in + " --shard 3/2" + o, 2, "must not exceed"},
        {"mesh " + in + " --shard 0/2" + o, 2, "K/N"},
        {"mesh " + in + " --shard half" + o, 2, "K/N"},
        {"merge", 2, "OUT is required"},
        {"merge " + in, 1, "no summary parts"},
        {"merge '" + (root / "missing").string() + "'", 1, "not an existing folder"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists(root / "o"));
    EXPECT_TRUE(names(root / "in").empty());
}

TEST_F(Runner, TwoTasksAndTheMergeGiveTheRunSummary) {
    write_mesh(root / "in" / "a.ply", 1);
    write_mesh(root / "in" / "b.ply", 2);
    write_mesh(root / "in" / "sub" / "c.obj", 3);
    const std::string in = "mesh '" + (root / "in").string() + "' --type grey --quiet --output '";
    const std::string o = (root / "o").string() + "'";

    Result r = run(in + o + " --shard 2/2");
    ASSERT_EQ(r.status, 0) << r.output;
    r = run("merge '" + o);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("part 1 of 2 never started"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--shard K/2"), std::string::npos) << r.output;

    r = run(in + o + " --shard 1/2");
    ASSERT_EQ(r.status, 0) << r.output;
    r = run("merge '" + o);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Merged 2 part(s), 3 scan(s). Summary: "), std::string::npos)
        << r.output;

    // A run without --shard leaves no part files, only its summary and report.
    r = run(in + (root / "whole").string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto files = names(root / "whole");
    // the output marker, a, b, report.html, report.thumbs, sub, summary_<stamp>.csv
    ASSERT_EQ(files.size(), 7u);
    EXPECT_EQ(files[0], ".lithoscribe-output");
    EXPECT_EQ(files[3], "report.html");
    EXPECT_EQ(files[6].rfind("summary_", 0), 0u);
    EXPECT_EQ(files[6].size(), std::string("summary_261216101500.csv").size());
}
