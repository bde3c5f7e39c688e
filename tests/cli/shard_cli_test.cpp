// The runner's sharded runs as a user calls them: --shard, merge, exit codes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "imaging/synthetic.h"

namespace fs = std::filesystem;

namespace {

// Drives the built command-line program through the shell and checks its exit codes and printed
// text. The fixture gives each test a scratch folder with an input folder inside it, writes
// generated meshes there and hands out shell-quoted paths. Each call goes through one helper that
// returns exit code and output together, so a failed check can print what the program said. One
// test covers refused arguments, the other a complete sharded run and its merge.
struct Result {
    int status;
    std::string output;  // standard output and standard error together
};

// Yields the exit code 0 to 255, or -1 when the pipe could not be opened or the program did not
// exit normally, for instance when a signal ended it.
Result run(const std::string& args) {
    const std::string cmd =
        std::string(LSC_BINARY_DIR) + "/src/cli/lithoscribe-batch " + args + " 2>&1";
    Result r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (fgets(buf.data(), buf.size(), p)) r.output += buf.data();
    // pclose waits for the child and returns a wait status, not the exit code, so it has to be
    // unpacked.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Lists one level only, subfolders included by name. Directory order is unspecified, so the sort
// is what lets callers compare lists and use fixed indexes.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class ShardCli : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("lsc_shard_cli_" + std::to_string(::getpid()));
        // A folder left by an earlier process with the same id would otherwise add stray files to
        // the input.
        fs::remove_all(root);
        fs::create_directories(root / "in");
        in = out("in");
    }
    void TearDown() override { fs::remove_all(root); }

    // A name with a subfolder needs that folder to exist already. The ASSERT leaves only this
    // helper, so the calling test goes on after a failed write.
    void mesh(const std::string& name, std::uint32_t seed) {
        const auto s = lsc::make_carved_surface(31, 25, 1.0, seed);
        open3d::geometry::TriangleMesh m;
        m.vertices_ = s.vertices;
        m.triangles_ = s.triangles;
        ASSERT_TRUE(open3d::io::WriteTriangleMesh((root / "in" / name).string(), m));
    }
    // Quoted for the shell, so a temp path with spaces stays one argument. Use `root / name` for
    // filesystem calls, where the quotes would become part of the name.
    std::string out(const std::string& name) const {
        std::string quoted = "'";
        quoted += (root / name).string();
        return quoted + "'";
    }

    fs::path root;
    std::string in;
};

}  // namespace

TEST_F(ShardCli, RefusedInvocations) {
    struct Case {
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {"mesh " + in + " --shard 1/2", "--output"},
        {"mesh " + in + " --shard 1/2 --output ''", "--output"},
        {"mesh " + in + " --shard 3/2 --output " + out("o"), "must not exceed"},
        {"mesh " + in + " --shard 0/2 --output " + out("o"), "K/N"},
        {"mesh " + in + " --shard half --output " + out("o"), "K/N"},
        {"merge", "out"},
        {"merge " + out("in"), "no summary parts"},
        {"merge " + out("missing"), "not an existing folder"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    // A refused run must not leave an output folder behind or write into the input.
    EXPECT_FALSE(fs::exists(root / "o"));
    EXPECT_EQ(names(root / "in"), std::vector<std::string>{});
}

TEST_F(ShardCli, TwoTasksAndTheMergeGiveTheRunSummary) {
    mesh("a.ply", 1);
    mesh("b.ply", 2);
    fs::create_directories(root / "in" / "sub");
    mesh("sub/c.obj", 3);
    const std::string opts = " --type grey --quiet";

    // The second shard runs first, so the merge in between has to name part 1 as the one missing
    // and exit with 1.
    Result r = run("mesh " + in + " --output " + out("o") + " --shard 2/2" + opts);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run("merge " + out("o"));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("part 1 of 2 never started"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--shard K/2"), std::string::npos) << r.output;

    // Same output folder as the other shard, which is where the merge looks for both parts.
    r = run("mesh " + in + " --output " + out("o") + " --shard 1/2" + opts);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run("merge " + out("o"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Merged 2 part(s), 3 scan(s). Summary: "), std::string::npos)
        << r.output;

    // A run without --shard leaves no part files, only its summary.
    r = run("mesh " + in + " --output " + out("whole") + opts);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto files = names(root / "whole");
    ASSERT_EQ(files.size(), 4u);  // a, b, sub, summary_<stamp>.csv
    // The sorted order puts "sub" before "summary_", since 'b' < 'm', so the summary is last. Its
    // stamp varies, so only prefix and length are checked.
    EXPECT_EQ(files[3].rfind("summary_", 0), 0u);
    EXPECT_EQ(files[3].size(), std::string("summary_261216101500.csv").size());
}
