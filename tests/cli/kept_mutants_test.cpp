// Corrupted scans kept from mutation runs (tests/fixtures/mutants): the ones
// that cost a run the most time or memory. Each runs in one batch of its
// kind, and each must end as the table says: a completed scan, or an ERROR
// row whose error file gives the expected reason; the batch itself completes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Kept {
    const char* file;
    const char* reason;  // nullptr: the scan completes; else a part of its error message
};

// clang-format off
const std::vector<Kept> kCloud{
    // One coordinate thrown far along x: a 38428 x 164 raster, 312 cells a
    // point, under the bound; every cell's gap test once searched the whole
    // cloud crowded into a bucket or two (93 s).
    {"cloud_20k-s1-0020-flip7.las", nullptr},
    // 499 bytes inserted into the binary data: the records after it are read
    // out of step, coordinates up to 1e38.
    {"cloud_20k-s1-0090-insert499at82095.pcd", "(91356 cells per point); the limit is 1000"},
    // Zeroed records: points at the offset, far from the rest.
    {"cloud_20k_format0-s1-0111-zero957at2453.las", "(1709 cells per point); the limit is 1000"},
    // A compressed coordinate replaced: a few points far off.
    {"simple_copc-s1-0168-extreme-data24821-minus1437914669.laz",
     "1294 × 1264 cells for 1065 points (1536 cells per point)"},
};
const std::vector<Kept> kMesh{
    // Far-flung vertices: long, thin rasters (1.4M and 3.5M cells).
    {"demosthenes-low-res-s1-0269-dup1386from1546at1578.obj", nullptr},
    {"mesh_20k-s1-0272-flip7.stl", nullptr},
    {"binary-s1-0195-truncate79.stl", "too short for a binary STL (79 bytes, at least 84)"},
    {"binary-s1-0215-zero79at105.stl", "the mesh is degenerate"},
};
// clang-format on

int run_batch(const std::string& args) {
    const std::string cmd =
        std::string(LSC_BINARY_DIR) + "/src/cli/lithoscribe-batch " + args + " -q >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// id -> the summary row's cells.
std::map<std::string, std::string> summary_rows(const fs::path& out) {
    std::map<std::string, std::string> rows;
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        if (name != "pcd_output_summary.csv" && name.rfind("summary_", 0) != 0) continue;
        std::istringstream in(read_all(e.path()));
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) rows[line.substr(0, line.find(','))] = line;
    }
    return rows;
}

// id -> its error report (all error files of the run together).
std::map<std::string, std::string> error_reports(const fs::path& out) {
    std::map<std::string, std::string> reports;
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().filename().string().rfind("error_", 0) != 0) continue;
        std::istringstream in(read_all(e.path()));
        std::string line, id;
        while (std::getline(in, line)) {
            if (line.rfind("scan: ", 0) == 0) id = line.substr(6);
            reports[id] += line + "\n";
        }
    }
    return reports;
}

class KeptMutants : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("lsc_kept_mutants_" + GetParam() + "_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "in");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_P(KeptMutants, EndAsExpectedInOneBatch) {
    const std::string kind = GetParam();
    const std::vector<Kept>& table = kind == "cloud" ? kCloud : kMesh;
    const fs::path kept = fs::path(LSC_TEST_FIXTURES_DIR) / "mutants" / kind;
    bool any_failure = false;
    for (const Kept& k : table) {
        fs::copy_file(kept / k.file, root / "in" / k.file);
        any_failure |= k.reason != nullptr;
    }
    const int status = run_batch(kind + " '" + (root / "in").string() + "' --output '" +
                                 (root / "out").string() + "'");
    EXPECT_EQ(status, any_failure ? 4 : 0);

    const auto rows = summary_rows(root / "out");
    const auto reports = error_reports(root / "out");
    EXPECT_EQ(rows.size(), table.size());
    for (const Kept& k : table) {
        const std::string id = std::string(k.file).substr(0, std::string(k.file).find('.'));
        SCOPED_TRACE(k.file);
        const auto row = rows.find(id);
        ASSERT_NE(row, rows.end()) << "no summary row";
        const bool error_row = row->second.find(",ERROR") != std::string::npos;
        if (k.reason == nullptr) {
            EXPECT_FALSE(error_row) << row->second;
            EXPECT_EQ(reports.count(id), 0u) << reports.at(id);
        } else {
            EXPECT_TRUE(error_row) << row->second;
            const auto report = reports.find(id);
            ASSERT_NE(report, reports.end()) << "no error report";
            EXPECT_NE(report->second.find(k.reason), std::string::npos) << report->second;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, KeptMutants, ::testing::Values("cloud", "mesh"));

}  // namespace
