// The headless runner as a user calls it: exit codes, messages and the final line.
#include <gtest/gtest.h>

#include <sys/wait.h>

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
    const auto s = lsc::make_carved_surface(41, 31, 1.0, 3);
    open3d::geometry::TriangleMesh m;
    m.vertices_ = s.vertices;
    m.triangles_ = s.triangles;
    ASSERT_TRUE(open3d::io::WriteTriangleMesh((root / "in" / "good.ply").string(), m));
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
        {"", 2, "a command is required: mesh, cloud or info"},
        {"cloud " + in + " --fill 9", 2, "unknown option --fill"},  // point runs fill no holes
        {"cloud " + in, 3, "not available yet"},
        // The output folder's name is taken by a file: the summary cannot be written.
        {"mesh " + in + " --output '" + (root / "taken").string() + "'", 1, "the run stopped"},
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

TEST_F(Runner, HelpStatesTheExitStatusesAndThatCloudIsNotAvailableYet) {
    for (const char* args : {"--help", "mesh --help"}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << args;
        for (const char* line : {"0  the run completed and every scan completed",
                                 "4  the run completed but some scans failed",
                                 "2  the command line or a setting was refused",
                                 "3  the mode is not available yet (cloud)"}) {
            EXPECT_NE(r.output.find(line), std::string::npos) << args << "\n" << r.output;
        }
    }
    EXPECT_NE(run("--help").output.find("not available yet"), std::string::npos);
}
