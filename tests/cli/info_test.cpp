// `lithoscribe-batch info` as a user calls it, on published LAS files and on
// small files written here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "las/las.h"
#include "las/las_writer.h"

namespace fs = std::filesystem;

namespace {

const fs::path kLasDir = fs::path(LSC_SHARED_FIXTURES_DIR) / "las";

struct Result {
    int status = -1;
    std::string out;  // standard output alone
    std::string err;
};

// With a time limit, a run that waits too long is killed (status 124 or 137).
Result run(const std::string& args, int seconds = 0) {
    const fs::path err_file =
        fs::temp_directory_path() / ("lsc_info_err_" + std::to_string(::getpid()));
    const std::string limit = seconds > 0 ? "timeout -s KILL " + std::to_string(seconds) + " " : "";
    const std::string cmd = limit + std::string(LSC_BINARY_DIR) + "/src/cli/lithoscribe-batch " + args +
                            " 2>'" + err_file.string() + "'";
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 65536> buf{};
    std::size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), got);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream e(err_file);
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    fs::remove(err_file);
    return r;
}

std::string quoted(const fs::path& p) {
    std::string s = "'";
    s += p.string();
    s += "'";
    return s;
}

class Info : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("lsc_info_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    fs::path dir;
};

}  // namespace

// Every point, in record order, as text that reads back to the very doubles
// the reader yields; nothing else on standard output.
TEST_F(Info, PointsRoundTripExactlyInRecordOrder) {
    for (const char* name : {"laspy/vegetation_1_3.las", "laz-perf/1815.las", "laspy/1_4_w_evlr.las"}) {
        SCOPED_TRACE(name);
        const std::vector<double> expected = lsc::las::read_las_file(kLasDir / name);
        const Result r = run("info --points " + quoted(kLasDir / name));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::istringstream lines(r.out);
        std::string line;
        std::size_t i = 0;
        while (std::getline(lines, line)) {
            ASSERT_LT(i, expected.size()) << "more lines than points";
            std::istringstream fields(line);
            std::string tok[4];
            fields >> tok[0] >> tok[1] >> tok[2];
            ASSERT_FALSE(fields >> tok[3]) << "line " << line;
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(std::strtod(tok[a].c_str(), nullptr), expected[i + a]) << "line " << line;
            }
            i += 3;
        }
        EXPECT_EQ(i, expected.size());
        EXPECT_EQ(r.out.back(), '\n');
    }
}

TEST_F(Info, PointsAreInShortestForm) {
    lsc::test::LasSpec s;
    s.scale = {0.01, 0.5, 1};
    s.offset = {100, -20, 0};
    s.points = {{250, -3, 7}, {0, 0, -1}};
    const Result r = run("info --points " + quoted(write("a.las", lsc::test::make_las(s))));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "102.5 -21.5 7\n100 -20 -1\n");
}

// Several files: each good one is described, a broken one is named on
// standard error with its cause, the others still shown, and the status says so.
TEST_F(Info, DescribesEachFileAndReportsBrokenOnes) {
    std::vector<std::uint8_t> broken = lsc::test::make_las(lsc::test::LasSpec{});
    broken[104] = 12;
    const fs::path bad = write("bad.las", broken);
    const fs::path v14 = kLasDir / "laspy/extrabytes.las";
    const fs::path empty = kLasDir / "pdal/no-points.las";
    const Result r = run("info " + quoted(v14) + " " + quoted(bad) + " " + quoted(empty));
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find(bad.string() + ": unknown point format 12"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("bad.las"), std::string::npos);

    const std::string first = r.out.substr(0, r.out.find(empty.string()));
    for (const char* want :
         {"version:        1.4", "point format:   3\n", "record length:  61 bytes (27 extra)",
          "points:         1065", "scale:          0.01 0.01 0.01", "offset:         0 0 0",
          "header min:     635619.85 848899.7000000001 406.59000000000003",
          "measured max:   638982.55 853535.43 586.38"}) {
        EXPECT_NE(first.find(want), std::string::npos) << want << "\n" << first;
    }
    const std::string second = r.out.substr(first.size());
    for (const char* want : {"version:        1.2", "points:         0", "scale:          0.0000001 0.0000001 0.01",
                             "measured min:   (no points)"}) {
        EXPECT_NE(second.find(want), std::string::npos) << want << "\n" << second;
    }
}

TEST_F(Info, RefusesPointsOfSeveralFilesAndMissingFiles) {
    const fs::path a = kLasDir / "laz-perf/point10-1.0.las";
    Result r = run("info --points " + quoted(a) + " " + quoted(a));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("one file"), std::string::npos) << r.err;

    r = run("info " + quoted(dir / "missing.las"));
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("missing.las: cannot open the file: No such file or directory"), std::string::npos) << r.err;
}

// A named pipe once made info wait forever for a writer. Anything but a regular
// file (links followed) is named with what it is, and the other files are shown.
TEST_F(Info, EntriesThatAreNoRegularFileAreRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((dir / "pipe.las").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", dir / "device.las");
    fs::create_directories(dir / "folder.las");
    const fs::path good = write("good.las", lsc::test::make_las(lsc::test::LasSpec{}));
    const Result r = run("info " + quoted(dir / "pipe.las") + " " + quoted(dir / "device.las") + " " +
                         quoted(dir / "folder.las") + " " + quoted(good), 60);
    EXPECT_EQ(r.status, 4) << r.err;  // 124: it waited until the guard stopped it
    for (const char* want : {"pipe.las: not a regular file (a named pipe)",
                             "device.las: not a regular file (a character device)",
                             "folder.las: not a regular file (a folder)"}) {
        EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
    }
    EXPECT_NE(r.out.find("good.las"), std::string::npos) << r.out;
}

// One notation on each line: plain decimals for coordinates of a projected
// system (once "offset: 6e+05 4800000 0"), exponents only where a value needs them.
TEST_F(Info, EachLineUsesOneNotation) {
    lsc::test::LasSpec s;
    s.scale = {0.01, 0.01, 0.001};
    s.offset = {600000, 4800000, 0};
    s.points = {{25, -300, 7}};
    Result r = run("info " + quoted(write("utm.las", lsc::test::make_las(s))));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("offset:         600000 4800000 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("measured min:   600000.25 4799997 0.007\n"), std::string::npos) << r.out;
    r = run("info --points " + quoted(write("utm2.las", lsc::test::make_las(s))));
    EXPECT_EQ(r.out, "600000.25 4799997 0.007\n");

    s.scale = {1e-9, 0.01, 0.01};
    s.offset = {0, 0, 0};
    s.points = {{1, 2, 3}};
    r = run("info " + quoted(write("tiny.las", lsc::test::make_las(s))));
    EXPECT_NE(r.out.find("scale:          1e-09 1e-02 1e-02\n"), std::string::npos) << r.out;
}
