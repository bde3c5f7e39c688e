// A Meshlight run over a folder of broken mesh files and two valid scans: each
// broken file costs one "ERROR" row and an error report, the valid scans
// complete, and the run writes its summary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "batch/meshlight.h"
#include "batch/run_request.h"
#include "batch/summary_csv.h"
#include "geometry/broken_mesh_files.h"
#include "imaging/synthetic.h"

namespace fs = std::filesystem;

// The mesh library's OBJ/STL importer leaks a little on every file it rejects,
// and the font library keeps its configuration to the end; those leaks are
// theirs and must not fail the sanitizer build of this test.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libassimp.so\nleak:libfontconfig.so\n";
}

using namespace lsc;

using lsc::testing::parse_csv;
using lsc::testing::read_all;

namespace {

void write_valid_mesh(const fs::path& path, std::uint32_t seed) {
    const SyntheticSurface s = make_carved_surface(45, 40, 0.02, seed);
    open3d::geometry::TriangleMesh m;
    m.vertices_ = s.vertices;
    m.triangles_ = s.triangles;
    m.ComputeTriangleNormals(false);
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), m));
}

}  // namespace

TEST(BrokenMeshRun, EveryBrokenFileCostsOneErrorRowAndTheValidScansComplete) {
    const fs::path root = fs::temp_directory_path() /
                          ("lsc_broken_run_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path in = root / "in";
    const fs::path out = root / "out";
    fs::create_directories(in / "more");

    // Broken entries in the input folder; the valid scans on either side of them,
    // one with a name that needs quoting in the summary.
    const std::string odd_id = "Felsbild \"Nord\", Stein ä";
    write_valid_mesh(in / "rock_a.ply", 3);
    std::map<std::string, int> expected_errors;  // scan_id -> rows
    std::vector<std::string> broken_paths;
    for (const lsc::testing::BrokenFile& f : lsc::testing::broken_mesh_files()) {
        const fs::path p = lsc::testing::make_entry(in, f);
        if (f.kind == lsc::testing::EntryKind::Directory) continue;  // walked as a folder
        ++expected_errors[f.name.substr(0, f.name.find('.'))];
        broken_paths.push_back(p.string());
    }
    write_valid_mesh(in / "more" / (odd_id + ".obj"), 5);

    TabValues v;
    v.input_dir = in.string();
    v.output_dir = out.string();
    v.output_type = "GREY";
    FormedRequest formed = form_request(Tool::Meshlight, v, std::chrono::system_clock::now());
    formed.request.files =
        discover_scans(Tool::Meshlight, formed.request.data_path, formed.request.save_path);
    ASSERT_EQ(formed.request.files.size(), broken_paths.size() + 2);

    NullProgress sink;
    ASSERT_NO_THROW(meshlight::start_ml(formed.request, sink));

    // The summary: one row per scan, the odd name kept whole in one cell.
    const auto rows = parse_csv(read_all(formed.request.meta_data_path));
    ASSERT_EQ(rows.size(), formed.request.files.size() + 1);
    const std::vector<std::string>& header = rows[0];
    ASSERT_EQ(header.size(), 20u);
    const auto col = [&](const std::string& name) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == name) return i;
        }
        ADD_FAILURE() << "no column " << name;
        return std::size_t{0};
    };
    std::map<std::string, int> error_rows;
    int completed = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        ASSERT_EQ(row.size(), header.size()) << "row " << r;
        const std::string& id = row[col("id")];
        if (id == "rock_a" || id == odd_id) {
            for (const char* c : {"mesh_edge_resolution", "mesh_n_vertices", "pc_n_points",
                                  "img_width", "proc_time"}) {
                EXPECT_NE(row[col(c)], "ERROR") << id << " " << c;
                EXPECT_FALSE(row[col(c)].empty()) << id << " " << c;
            }
            EXPECT_EQ(row[col("mesh_n_vertices")], std::to_string(45 * 40)) << id;
            ++completed;
            continue;
        }
        // A broken file fails while it is read: only the cells of the run's settings
        // are filled.
        ++error_rows[id];
        for (const char* c : {"mesh_edge_resolution", "coord_units_updated", "mesh_n_vertices",
                              "pc_n_points", "pc_resolution", "img_width", "proc_time"}) {
            EXPECT_EQ(row[col(c)], "ERROR") << id << " " << c;
        }
        EXPECT_EQ(row[col("rotation")], "None") << id;
        EXPECT_EQ(row[col("downsampling")], "None") << id;
    }
    EXPECT_EQ(completed, 2);
    EXPECT_EQ(error_rows, expected_errors);

    // Error reports lie next to the scan folders and name every broken file.
    std::string reports;
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("error_", 0) == 0 && e.path().extension() == ".txt") {
            reports += read_all(e.path());
        }
    }
    for (const std::string& p : broken_paths) {
        EXPECT_NE(reports.find(p), std::string::npos) << "no report for " << p;
    }
    EXPECT_EQ(reports.find("rock_a.ply"), std::string::npos);

    // The valid scans wrote their images.
    EXPECT_FALSE(fs::is_empty(out / "rock_a" / "topo_maps"));
    EXPECT_FALSE(fs::is_empty(out / "more" / odd_id / "topo_maps"));

    fs::remove_all(root);
}
