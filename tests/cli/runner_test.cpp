// The headless runner as a user calls it: exit codes, messages and the final line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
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

TEST_F(Runner, CompletedRunWithAFailedScanExitsZeroAndSaysSo) {
    const auto s = lsc::make_carved_surface(41, 31, 1.0, 3);
    open3d::geometry::TriangleMesh m;
    m.vertices_ = s.vertices;
    m.triangles_ = s.triangles;
    ASSERT_TRUE(open3d::io::WriteTriangleMesh((root / "in" / "good.ply").string(), m));
    fs::create_directories(root / "in" / "sub");
    { FILE* f = fopen((root / "in" / "sub" / "empty.stl").c_str(), "w"); fclose(f); }

    const Result r = run("mesh '" + (root / "in").string() + "' --output '" +
                         (root / "out").string() + "' --type rgb --ext jpg");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("2 scan(s) found"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[1/2"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("1 scan(s) done, 1 failed"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(root / "out" / "good" / "good_depth_map.jpg"));
}

TEST_F(Runner, RunsThatCannotStartExitNonZeroWithAMessage) {
    struct Case {
        std::string args;
        const char* says;
    };
    std::string in = "'";
    in += (root / "in").string();
    in += "'";
    const Case cases[] = {
        {"mesh " + in + " --downsample two", "Voxel Multiplier"},
        {"mesh " + in + " --fill 9.5", "Octree Depth"},
        {"mesh '" + (root / "missing").string() + "'", "not an existing folder"},
        {"mesh " + in + " --ext bmp", "bmp"},
        {"cloud " + in + " --downsample two", "Voxel Multiplier"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists(root / "in" / "LSC"));  // nothing was written
}
