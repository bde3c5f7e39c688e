// The headless runner as a user calls it: exit codes, messages and the final line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <vector>
#include <string>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "base/version.h"
#include "imaging/synthetic.h"
#include "las/mini_json.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int status;
    std::string output;  // standard output and standard error together
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs `program` with `args`. With a time limit, a run that waits too long is
// killed (status 124 or 137).
Result run_program(const std::string& program, const std::string& args, int seconds = 0) {
    const std::string limit = seconds > 0 ? "timeout -s KILL " + std::to_string(seconds) + " " : "";
    const std::string cmd = limit + program + " " + args + " 2>&1";
    Result r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (fgets(buf.data(), buf.size(), p)) r.output += buf.data();
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The runner of this build.
Result run(const std::string& args, int seconds = 0) {
    return run_program(std::string(LSC_BINARY_DIR) + "/src/cli/lithoscribe-batch", args, seconds);
}

lsc::test::Json read_json(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return lsc::test::JsonParser(text.str()).parse();
}

// A run record's fixed parts: its keys in order, the version --version prints,
// local times with their offsets, the input folder and the scan counts.
void expect_record(const lsc::test::Json& j, const std::string& input, std::int64_t done,
                   std::int64_t failed) {
    const char* keys[] = {"version", "settings", "started", "finished",
                          "input",   "scans_done", "scans_failed"};
    ASSERT_EQ(j.members.size(), std::size(keys));
    for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(j.members[i].first, keys[i]);
    EXPECT_EQ(j["version"].text, lsc::version_text());
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(j["started"].text, iso)) << j["started"].text;
    EXPECT_TRUE(std::regex_match(j["finished"].text, iso)) << j["finished"].text;
    EXPECT_EQ(j["input"].text, input);
    EXPECT_EQ(j["scans_done"].int64(), done);
    EXPECT_EQ(j["scans_failed"].int64(), failed);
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

    // The run record beside the summary: which build, which settings, when, what.
    const lsc::test::Json record = read_json(root / "out" / "run.json");
    expect_record(record, (root / "in").string(), 1, 1);
    const lsc::test::Json& settings = record["settings"];
    EXPECT_EQ(settings["tool"].text, "mesh");
    EXPECT_EQ(settings["img_type"].text, "jpg");
    EXPECT_TRUE(settings["export_rgb"].boolean);
    EXPECT_FALSE(settings["export_grey"].boolean);
    EXPECT_FALSE(settings["auto_rotate"].boolean);
    EXPECT_EQ(settings["voxel_multiplier"].num(), 1.0);
    EXPECT_EQ(settings["save_path"].text, (root / "out").string() + "/");
    EXPECT_LE(record["started"].text, record["finished"].text);
    // The report names the build and the record.
    std::ifstream page(root / "out" / "report.html");
    const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find(lsc::version_text()), std::string::npos);
    EXPECT_NE(html.find("href=\"run.json\""), std::string::npos);
}

// The 3-D library comes from a module loaded only for the steps that need it:
// a runner whose module is missing still reads PLY meshes, and fails only the
// scans that need the library, saying why; with the module where an installed
// program has it, those scans are read too.
TEST_F(Runner, TheLibraryModuleIsLoadedOnlyWhereAScanNeedsIt) {
    write_good_mesh(root / "in" / "good.ply");
    {
        const auto s = lsc::make_carved_surface(41, 31, 1.0, 3);
        open3d::geometry::TriangleMesh m;
        m.vertices_ = s.vertices;
        m.triangles_ = s.triangles;
        ASSERT_TRUE(open3d::io::WriteTriangleMesh((root / "in" / "other.obj").string(), m));
    }
    const fs::path bin = root / "install" / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(LSC_BINARY_DIR) / "src" / "cli" / "lithoscribe-batch",
                  bin / "lithoscribe-batch");
    const auto run_copy = [&](const char* out) {
        return run_program((bin / "lithoscribe-batch").string(),
                           "mesh '" + (root / "in").string() + "' --output '" + (root / out).string() +
                               "' --type rgb --ext jpg");
    };

    Result r = run_copy("out1");
    EXPECT_EQ(r.status, 4) << r.output;
    EXPECT_NE(r.output.find("1 scan(s) done, 1 failed"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(root / "out1" / "good" / "good_depth_map.jpg"));
    std::string said = r.output;
    for (const auto& e : fs::recursive_directory_iterator(root / "out1")) {
        if (e.is_regular_file() && e.path().extension() != ".jpg") said += slurp(e.path());
    }
    EXPECT_NE(said.find("the module is missing (the installation is incomplete)"), std::string::npos)
        << said;

    const fs::path module = (bin / LSC_LIBRARY_MODULE_RELATIVE).lexically_normal();
    fs::create_directories(module.parent_path());
    fs::copy_file(fs::path(LSC_BINARY_DIR) / "lib" / "lithoscribe" / "liblithoscribe_open3d.so", module);
    r = run_copy("out2");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(root / "out2" / "other" / "other_depth_map.jpg"));
}

TEST_F(Runner, VersionNamesTheProgramAndTheBuild) {
    const Result r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string("lithoscribe-batch ") + lsc::version_text() + "\n");
    EXPECT_EQ(std::string(lsc::version_text()).rfind("0.", 0), 0u) << lsc::version_text();
}

TEST_F(Runner, RunRecordKeepsAnOddInputFolderNameAsItIs) {
    // Quotes, a backslash, a tab and a non-ASCII letter: escaped in the file,
    // read back unchanged. A run without scans still leaves its record.
    const fs::path odd = root / "in \"quoted\" back\\slash\ttab \xC3\xA9";
    fs::create_directories(odd);
    const Result r = run("mesh '" + odd.string() + "' --quiet --output '" +
                         (root / "out").string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const lsc::test::Json record = read_json(root / "out" / "run.json");
    expect_record(record, odd.string(), 0, 0);
    EXPECT_EQ(record["settings"]["data_path"].text, odd.string() + "/");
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
        {"mesh " + in + " --relief --relief-radius 0", 2,
         "--relief-radius: \"0\" is not a whole number from 1 to 100"},
        {"cloud " + in + " --relief --relief-radius 2.5", 2,
         "--relief-radius: \"2.5\" is not a whole number from 1 to 100"},
        {"mesh " + in + " --relief-radius 5", 2, "--relief"},  // the radius needs the maps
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
        // Numbers that are no voxel size or change of units: once every scan failed.
        {"cloud " + in + " --downsample 0", 2, "--downsample: \"0\" is not a positive number"},
        {"mesh " + in + " --downsample -1", 2, "--downsample: \"-1\" is not a positive number"},
        {"cloud " + in + " --downsample nan", 2, "--downsample: \"nan\" is not a number"},
        {"cloud " + in + " --downsample inf", 2, "--downsample: \"inf\" is not a number"},
        {"cloud " + in + " --scale 0", 2, "--scale: \"0\" is not a positive number"},
        {"mesh " + in + " --scale -0.001", 2, "--scale: \"-0.001\" is not a positive number"},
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
                                  "Relief Radius", "Input Directory"}) {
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
    // Known as soon as the mesh is read: no later stage is begun.
    EXPECT_NE(report.find("stage: Reading mesh\nlsc::LscError: Reading mesh: good: the point cloud "
                          "has 1271 points (about 310.3 KB for this scan); the limit is 64.0 KB "
                          "(--max-memory)"),
              std::string::npos)
        << report;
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
    // What --downsample's MULT makes of the voxel size, per kind of file.
    EXPECT_NE(run("cloud --help").output.find("0.001 x MULT for .las/.laz and MULT coordinate units for .pcd/.xyz"),
              std::string::npos);
    EXPECT_NE(run("mesh --help").output.find("MULT x the mesh's mean edge length"), std::string::npos);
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
    EXPECT_NE(r.output.find("Report: " + (root / "o" / "report.html").string()), std::string::npos)
        << r.output;
    const std::string page = slurp(root / "o" / "report.html");
    std::size_t at = 0;
    for (const char* scan : {"data-scan=\"a\"", "data-scan=\"b\"", "data-scan=\"c\""}) {
        EXPECT_NE(page.find(scan), std::string::npos) << scan;
    }
    for (int n = 1; n <= 3; ++n) {
        at = page.find("data-n=\"" + std::to_string(n) + "\"", at);
        EXPECT_NE(at, std::string::npos) << n;
    }
    EXPECT_NE(page.find("<img "), std::string::npos);

    // Each task left its record; the merge wrote the run's: the first start,
    // the last finish, the counts summed, the same version, settings and input.
    const lsc::test::Json part1 = read_json(root / "o" / "run_part_1_of_2.json");
    const lsc::test::Json part2 = read_json(root / "o" / "run_part_2_of_2.json");
    const lsc::test::Json whole = read_json(root / "o" / "run.json");
    expect_record(whole, (root / "in").string(), 3, 0);
    EXPECT_EQ(part1["scans_done"].int64() + part2["scans_done"].int64(), 3);
    EXPECT_EQ(whole["started"].text, part2["started"].text);   // task 2 ran first
    EXPECT_EQ(whole["finished"].text, part1["finished"].text);  // task 1 ended last
    for (const auto* part : {&part1, &part2}) {
        expect_record(*part, (root / "in").string(), (*part)["scans_done"].int64(), 0);
        EXPECT_EQ((*part)["settings"].members.size(), whole["settings"].members.size());
        for (std::size_t i = 0; i < whole["settings"].members.size(); ++i) {
            EXPECT_EQ((*part)["settings"].members[i].first, whole["settings"].members[i].first);
            EXPECT_EQ((*part)["settings"].members[i].second.text,
                      whole["settings"].members[i].second.text);
        }
    }
    EXPECT_EQ(whole["settings"]["img_type"].text, "png");
    EXPECT_FALSE(whole["settings"]["export_rgb"].boolean);

    // A task made by another build does not join the run: nothing is written.
    {
        std::ifstream f(root / "o" / "run_part_2_of_2.json");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::string version = std::string("\"") + lsc::version_text() + "\"";
        text.replace(text.find(version), version.size(), "\"0.0.9\"");
        std::ofstream(root / "o" / "run_part_2_of_2.json") << text;
    }
    fs::remove(root / "o" / "run.json");
    r = run("merge '" + o);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("part 2 of 2 was made with another version (0.0.9)"),
              std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(root / "o" / "run.json"));

    // A run without --shard leaves no part files, only its summary, plan, record and report.
    r = run(in + (root / "whole").string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto files = names(root / "whole");
    // the output marker, a, b, report.html, report.thumbs, run.json, sub, summary.plan,
    // summary_<stamp>.csv
    ASSERT_EQ(files.size(), 9u);
    EXPECT_EQ(files[0], ".lithoscribe-output");
    EXPECT_EQ(files[3], "report.html");
    EXPECT_EQ(files[5], "run.json");
    EXPECT_EQ(files[7], "summary.plan");
    EXPECT_EQ(files[8].rfind("summary_", 0), 0u);
    EXPECT_EQ(files[8].size(), std::string("summary_261216101500.csv").size());
}

// A named pipe called pipe.las once held the whole run up for ever. Each entry
// that is no regular file gets its own ERROR row and error file; the good scan
// runs. --quiet prints the final line alone, none of the preparation's lines.
TEST_F(Runner, EntriesThatAreNoRegularFileCostTheirRowAndNeverBlock) {
    const auto surface = lsc::make_carved_surface(31, 25, 1.0, 5);
    {
        std::ofstream xyz(root / "in" / "good.xyz");
        xyz.precision(17);
        for (const auto& v : surface.vertices) xyz << v.x() << " " << v.y() << " " << v.z() << "\n";
    }
    ASSERT_EQ(::mkfifo((root / "in" / "pipe.las").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((root / "in" / "pipe.xyz").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", root / "in" / "device.pcd");
    const std::string args = "cloud '" + (root / "in").string() + "' --type grey --output '";

    Result r = run(args + (root / "quiet").string() + "' --quiet", 300);
    ASSERT_EQ(r.status, 4) << r.output;  // 137: it waited until the guard stopped it
    EXPECT_EQ(r.output.rfind("1 scan(s) done, 3 failed in ", 0), 0u) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;

    std::ifstream summary(root / "quiet" / "pcd_output_summary.csv");
    std::string line, rows;
    while (std::getline(summary, line)) rows += line + "\n";
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 5) << rows;
    std::string reports;
    for (const auto& e : fs::directory_iterator(root / "quiet")) {
        if (e.path().filename().string().rfind("error_", 0) != 0) continue;
        std::ifstream f(e.path());
        reports += std::string(std::istreambuf_iterator<char>(f), {});
    }
    for (const char* want : {"pipe.las: not a regular file (a named pipe)",
                             "pipe.xyz: not a regular file (a named pipe)",
                             "device.pcd: not a regular file (a character device)"}) {
        EXPECT_NE(reports.find(want), std::string::npos) << want << "\n" << reports;
    }

    // Without --quiet the preparation's console lines are there.
    r = run(args + (root / "loud").string() + "'", 300);
    EXPECT_EQ(r.status, 4) << r.output;
    EXPECT_NE(r.output.find("\nrunning pcd conv\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nOrig Res: "), std::string::npos) << r.output;
}

namespace {

// Starts the runner in the background, its output to `log`; returns its process id.
pid_t start(const std::string& args, const fs::path& log) {
    const std::string cmd = "exec " + std::string(LSC_BINARY_DIR) + "/src/cli/lithoscribe-batch " +
                            args + " > '" + log.string() + "' 2>&1";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The run summary in `folder` ("" while there is none).
fs::path summary_in(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("summary_", 0) == 0 && e.path().extension() == ".csv") return e.path();
    }
    return {};
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream f(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

// The lines without proc_time (the 17th field) and mesh_edge_resolution (the
// 2nd, measured on a random sample of edges in every run); no field here is quoted.
std::vector<std::string> comparable(std::vector<std::string> rows) {
    for (std::string& row : rows) {
        std::size_t at = 0;
        for (int i = 0; i < 16; ++i) at = row.find(',', at) + 1;
        row.erase(at, row.find(',', at) - at);
        at = row.find(',') + 1;
        row.erase(at, row.find(',', at) - at);
    }
    return rows;
}

}  // namespace

TEST_F(Runner, SigtermKeepsTheFinishedScansAndResumeFinishesTheRunAsIfUninterrupted) {
    constexpr int kScans = 6;
    for (int i = 0; i < kScans; ++i) {
        const auto s = lsc::make_carved_surface(121, 101, 1.0, 10 + i);
        open3d::geometry::TriangleMesh m;
        m.vertices_ = s.vertices;
        m.triangles_ = s.triangles;
        ASSERT_TRUE(open3d::io::WriteTriangleMesh(
            (root / "in" / ("s" + std::to_string(i) + ".ply")).string(), m));
    }
    const std::string in = "mesh '" + (root / "in").string() + "' --type grey --quiet --output '";
    const fs::path out = root / "out";
    const std::string args = in + out.string() + "'";

    const pid_t pid = start(args, root / "log.txt");
    ASSERT_GT(pid, 0);
    // SIGTERM once the first scan has its row.
    for (int i = 0; i < 12000 && lines_of(summary_in(out)).size() < 2; ++i) ::usleep(10000);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    const std::string log = slurp(root / "log.txt");
    ASSERT_TRUE(WIFEXITED(st)) << log;
    ASSERT_EQ(WEXITSTATUS(st), 143) << "the run ended before the signal?\n" << log;
    EXPECT_NE(log.find("stopped by SIGTERM"), std::string::npos) << log;
    EXPECT_NE(log.find("--resume"), std::string::npos) << log;

    // Every finished scan has its whole row, the scan under way none; no file is
    // left under a temporary name.
    const fs::path summary = summary_in(out);
    const auto stopped_rows = lines_of(summary);
    ASSERT_GE(stopped_rows.size(), 2u);
    ASSERT_LT(stopped_rows.size(), kScans + 1u);
    std::map<std::string, fs::file_time_type> finished;
    for (std::size_t i = 1; i < stopped_rows.size(); ++i) {
        const std::string id = stopped_rows[i].substr(0, stopped_rows[i].find(','));
        EXPECT_EQ(std::count(stopped_rows[i].begin(), stopped_rows[i].end(), ','), 19);
        EXPECT_EQ(stopped_rows[i].find("ERROR"), std::string::npos) << stopped_rows[i];
        finished[id] = fs::last_write_time(out / id / (id + "_depth_map.png"));
    }
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(name.rfind(".lsc-", 0), 0u) << e.path();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << e.path();
        EXPECT_EQ(name.find(".part"), std::string::npos) << e.path();
    }
    EXPECT_NE(slurp(out / "report.html").find("stopped before the end"), std::string::npos);

    const std::string started = read_json(out / "run.json")["started"].text;

    // Other settings than the stopped run's are refused; the same ones resume it.
    Result r = run(args + " --resume --clean");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("clean_noise"), std::string::npos) << r.output;
    r = run(args + " --resume");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(summary_in(out), summary);  // the same summary file, completed
    for (const auto& [id, when] : finished) {
        EXPECT_EQ(fs::last_write_time(out / id / (id + "_depth_map.png")), when) << id;
    }
    r = run(in + (root / "whole").string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto resumed = lines_of(summary);
    EXPECT_EQ(resumed.size(), kScans + 1u);
    EXPECT_EQ(comparable(resumed), comparable(lines_of(summary_in(root / "whole"))));
    // The rows of the scans finished before the stop are kept as they were.
    EXPECT_TRUE(std::equal(stopped_rows.begin(), stopped_rows.end(), resumed.begin()));
    const std::string page = slurp(out / "report.html");
    EXPECT_NE(page.find(std::to_string(kScans) + " done, 0 failed"), std::string::npos);
    // The run's record counts the scans of both processes and keeps the first start.
    const lsc::test::Json record = read_json(out / "run.json");
    EXPECT_EQ(record["scans_done"].int64(), kScans);
    EXPECT_EQ(record["scans_failed"].int64(), 0);
    EXPECT_EQ(record["started"].text, started);
}

