// End-to-end Meshlight runs on a small generated carved surface: the files each
// option writes, the summary's 20 columns, the array archives read back, and a
// scan that loses all its points to outlier removal while the next completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <variant>
#include <sstream>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>

#include "batch/meshlight.h"
#include "batch/run_request.h"
#include "batch/summary_csv.h"
#include "batch/scan_stages.h"
#include "base/error.h"
#include "geometry/pc_mesh.h"
#include "imaging/npz.h"
#include "imaging/synthetic.h"
#include "library_types.h"

namespace fs = std::filesystem;
using namespace lsc;
using lsc::testing::files_below;

namespace {

// Splits on commas outside quotes. A quote only flips the state and is itself dropped, so
// a,"b,c",d gives the three fields a / b,c / d, and a doubled quote inside a field leaves nothing
// behind. An empty line gives one empty field, never zero.
std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> out{""};
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// The summary file as text, with cells looked up by column name so that the tests do not depend on
// the column order.
struct Summary {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // An unknown column records a failure and returns an empty string, so the test carries on. A
    // missing row, or a row shorter than the header, makes at() throw and ends the test instead.
    std::string cell(std::size_t row, const std::string& col) const {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == col) return rows.at(row).at(i);
        }
        ADD_FAILURE() << "no column " << col;
        return {};
    }
};

// Takes each physical line as one record. If the file cannot be opened, the header comes back as a
// single empty field and there are no rows, which is why tests check the sizes before reading
// cells.
Summary read_summary(const std::string& path) {
    std::ifstream f(path);
    Summary s;
    std::string line;
    std::getline(f, line);
    s.header = split_csv_line(line);
    while (std::getline(f, line)) s.rows.push_back(split_csv_line(line));
    return s;
}

// The surface has nx by ny vertices, so 61 x 49 gives the 2,989 points the summary tests expect.
// The ASSERT in here leaves just this helper on failure; the caller goes on.
void write_mesh(const fs::path& path, std::size_t nx, std::size_t ny, double spacing) {
    const SyntheticSurface s = make_carved_surface(nx, ny, spacing, 7);
    open3d::geometry::TriangleMesh m;
    m.vertices_ = s.vertices;
    m.triangles_ = s.triangles;
    m.ComputeTriangleNormals(false);
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), m));
}

// A few triangles far apart: no point has 15 neighbours within the outlier radius.
void write_scattered_mesh(const fs::path& path) {
    // Six triangles with legs of 1 unit, 100 units apart: 18 vertices in all, each with just the
    // two others of its own triangle nearby.
    open3d::geometry::TriangleMesh m;
    for (int i = 0; i < 6; ++i) {
        const double x = 100.0 * i;
        // Taken before the insert, so it is the index of the first of the three new vertices: for
        // i = 2 it is 6, and the triangle is 6, 7, 8.
        const int b = static_cast<int>(m.vertices_.size());
        m.vertices_.insert(m.vertices_.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
        m.triangles_.emplace_back(b, b + 1, b + 2);
    }
    m.ComputeTriangleNormals(false);
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), m));
}

// The input panel and the root folder are made once and shared by every test of the suite. Runs
// are kept apart by name alone: each test must pass run() names that no other test uses, or it
// would find the other's files in its folder.
class MeshPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time out of each other's
        // folders; the removal below clears what an earlier process with the same id may have
        // left.
        root_ = fs::temp_directory_path() / ("lsc_e2e_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "in");
        // 60 x 48 mm panel at 1 mm spacing: about 2,900 vertices.
        write_mesh(root_ / "in" / "panel.ply", 61, 49, 1.0);
        // Previews are recorded by title. The handler stays in place for the whole suite, so the
        // titles pile up across tests until one clears them.
        pc_mesh::set_preview_handler(
            [](const auto&, const std::string& title) { previews_.push_back(title); });
    }
    static void TearDownTestSuite() {
        // The handler is global to the process, so it is taken out again before later suites run.
        pc_mesh::set_preview_handler({});
        fs::remove_all(root_);
    }

    // Runs one batch over `in` into a fresh output folder; returns the request.
    RunRequest run(const std::string& name, void (*setup)(TabValues&),
                   const fs::path& in = root_ / "in", ProgressSink* progress = nullptr) {
        // Starts from the default values of the form and goes through the same steps for each
        // test: form the request, discover the scans, run the batch. What a scan's failure leaves
        // behind is read from the summary and the error files, not from a return value.
        TabValues v;
        v.input_dir = in.string();
        // Tests that put an obstacle in the way of an output must create it under "out_" plus the
        // run's name before calling run().
        v.output_dir = (root_ / ("out_" + name)).string();
        // The setup is a plain function pointer, so a lambda passed here cannot capture; values
        // that vary per case have to reach it through static variables. Null keeps the defaults.
        if (setup) setup(v);
        FormedRequest f = form_request(Tool::Meshlight, v, std::chrono::system_clock::now());
        // Discovery works on the paths of the formed request rather than on the form's own
        // strings, so the files match the folders the run will use.
        f.request.files = discover_scans(Tool::Meshlight, f.request.data_path, f.request.save_path);
        NullProgress sink;
        meshlight::start_ml(f.request, progress ? *progress : sink);
        return f.request;
    }

    // Static because the suite set-up fills it before any test object exists. The default argument
    // of run() is evaluated at each call, so it sees the path set there and not the empty initial
    // one.
    static inline fs::path root_;
    static inline std::vector<std::string> previews_;
};

// Keeps the progress texts in the order they arrive, repeats included, so that a test can compare
// the whole sequence.
struct RecordingProgress : ProgressSink {
    void set_text(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

// A flat-topped ridge along x on a grid of unit spacing whose every triangle starts
// with an edge along x: the edge-length estimate is exactly 1.
void write_unit_edge_mesh(const fs::path& path) {
    open3d::geometry::TriangleMesh m;
    // Gives 30 x 24 = 720 vertices and 2 x 29 x 23 = 1,334 triangles.
    const int nx = 30, ny = 24;
    for (int j = 0; j < ny; ++j) {
        // The height depends on j alone, so a step along i changes x by 1 and nothing else. That
        // is what makes the first edges exactly 1 long; any height change along x would lengthen
        // them.
        for (int i = 0; i < nx; ++i) m.vertices_.emplace_back(i, j, 0.3 * std::sin(0.5 * j));
    }
    for (int j = 0; j + 1 < ny; ++j) {
        for (int i = 0; i + 1 < nx; ++i) {
            // Row by row index of the cell's lower corner. For i = 2, j = 1 it is 32, and the two
            // triangles are 32, 33, 63 and 63, 62, 32: both start with an edge between neighbours
            // in x, and both wind the same way.
            const int a = j * nx + i;
            m.triangles_.emplace_back(a, a + 1, a + nx + 1);       // first edge along +x
            m.triangles_.emplace_back(a + nx + 1, a + nx, a);      // first edge along -x
        }
    }
    ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), m));
}

// The 15 files of a colour run, five of them colorbar strips. The names are compared exactly, so
// the spaces around the level in the topo colorbar names are part of what is tested.
const std::set<std::string> kColourSet = {
    "panel_depth_map.png",
    "panel_depth_map_colorbar.png",
    "panel_normal_map.png",
    "panel_derivative_map.png",
    "topo_maps/panel_topo_map_ texture_level _colorbar.png",
    "topo_maps/panel_topo_map_texture_level.png",
    "topo_maps/panel_topo_map_ object_level _colorbar.png",
    "topo_maps/panel_topo_map_object_level.png",
    "enhanced_topo_maps/panel_enhanced_topo_map_ texture_level _colorbar.png",
    "enhanced_topo_maps/panel_enhanced_topo_map_texture_level.png",
    "enhanced_topo_maps/panel_enhanced_topo_map_ object_level _colorbar.png",
    "enhanced_topo_maps/panel_enhanced_topo_map_object_level.png",
    "panel_texture_map.png",
    "blended_maps/panel_blended_map_texture_level.png",
    "blended_maps/panel_blended_map_object_level.png",
};
// The seven files that make up the grey set in a run writing both. The texture map is also in the
// colour set, so the two together are 15 + 7 - 1 = 21 files.
const std::set<std::string> kGreyWithoutExtra = {
    "topo_maps/panel_topo_map_texture_level_grey.png",
    "topo_maps/panel_topo_map_object_level_grey.png",
    "enhanced_topo_maps/panel_enhanced_topo_map_texture_level_grey.png",
    "enhanced_topo_maps/panel_enhanced_topo_map_object_level_grey.png",
    "panel_texture_map.png",
    "blended_maps/panel_blended_map_texture_level_grey.png",
    "blended_maps/panel_blended_map_object_level_grey.png",
};

std::set<std::string> with_ext(const std::set<std::string>& names, const std::string& ext) {
    std::set<std::string> out;
    for (std::string n : names) {
        if (n.find("_colorbar.png") == std::string::npos) n = n.substr(0, n.size() - 3) + ext;
        out.insert(n);
    }
    return out;
}

}  // namespace

// The defaults stand for output of both sets, no arrays, no cleaning and no rotation, so this test
// also fixes what an untouched form means.
TEST_F(MeshPipeline, NoOptionsWritesBothSetsAndTheSummary) {
    const RunRequest r = run("plain", nullptr);
    const fs::path scan = fs::path(r.save_path) / "panel";
    // Being a set, the union holds the shared texture map once. The comparison below is for
    // equality, so an unexpected extra file fails the test just as a lost one does.
    std::set<std::string> expected = kColourSet;
    expected.insert(kGreyWithoutExtra.begin(), kGreyWithoutExtra.end());
    EXPECT_EQ(files_below(scan), expected);
    EXPECT_FALSE(fs::exists(scan / "arrays"));

    const Summary s = read_summary(r.meta_data_path);
    ASSERT_EQ(s.header.size(), 20u);
    ASSERT_EQ(s.rows.size(), 1u);
    EXPECT_EQ(s.cell(0, "id"), "panel");
    EXPECT_EQ(s.cell(0, "coord_units_updated"), "False");
    // 61 x 49 vertices. With neither downsampling nor cleaning the point cloud keeps one point per
    // vertex, so both counts agree.
    EXPECT_EQ(s.cell(0, "mesh_n_vertices"), "2989");
    EXPECT_EQ(s.cell(0, "pc_n_points"), "2989");
    // A skipped step leaves a phrase in its columns in place of a number; a caller that parses
    // these cells must know the step ran.
    EXPECT_EQ(s.cell(0, "pc_cleaned_n_points"), "Outlier removal skipped");
    for (const char* c : {"n_wrong_n_dir", "rot_z_cc_deg", "scale", "scan_width", "scan_height",
                          "scan_depth", "scan_depth_per_m2"}) {
        EXPECT_EQ(s.cell(0, c), "Auto-rotation skipped") << c;
    }
    // First edges alternate between the unit side and the diagonal of each cell.
    EXPECT_NEAR(std::stod(s.cell(0, "mesh_edge_resolution")), (1.0 + std::sqrt(2.0)) / 2, 0.03);
    // The panel is 60 units wide at 1 unit spacing, so the raster has to be finer than one pixel
    // per vertex step to pass.
    EXPECT_GT(std::stoi(s.cell(0, "img_width")), 60);
    // rfind with position 0 is a prefix test: the run must have taken less than a minute, and the
    // seconds are left open.
    EXPECT_EQ(s.cell(0, "proc_time").rfind("0 days 00:00:", 0), 0u);
    EXPECT_EQ(s.cell(0, "rotation"), "None");
    EXPECT_EQ(s.cell(0, "cleaning"), "False");
    EXPECT_EQ(s.cell(0, "downsampling"), "None");
}

TEST_F(MeshPipeline, AllOptionsWithArrays) {
    // Earlier tests of the suite may have added titles to the shared list, and the check below
    // compares the whole list.
    previews_.clear();
    const RunRequest r = run("all", [](TabValues& v) {
        v.downsample = true;
        v.voxel_multiplier = "1.5";
        v.fill = true;
        v.octree_depth = "5";
        v.rotate = true;
        v.rotation = "AUTO";
        v.clean_noise = true;
        v.update_resolution = true;
        v.scale_multiplier = "2.0";
        v.array = true;
        v.visualize = true;
        v.output_type = "RGB";
    });
    const fs::path scan = fs::path(r.save_path) / "panel";
    // Colour images, three point files and eight archives: 15 + 3 + 8 = 26 files. The grey set
    // must be absent because the output type is RGB.
    std::set<std::string> expected = kColourSet;
    for (const char* f : {"original.pcd", "cleaned.pcd", "transformed.pcd"}) expected.insert(f);
    for (const char* a : {"transform_meta", "pix_to_coords_map", "depth_map", "normal_map",
                          "topo_map_texture_level", "topo_map_object_level",
                          "enhanced_topo_map_texture_level", "enhanced_topo_map_object_level"}) {
        expected.insert(std::string("arrays/") + a + ".npz");
    }
    EXPECT_EQ(files_below(scan), expected);
    // Titles are compared in order, so this also fixes which stage shows its preview first.
    EXPECT_EQ(previews_, (std::vector<std::string>{"Mesh - LSC", "Scaled Point Cloud - LSC",
                                                    "Outliers - LSC", "Final Point Cloud - LSC"}));

    const Summary s = read_summary(r.meta_data_path);
    EXPECT_EQ(s.cell(0, "coord_units_updated"), "True");
    EXPECT_EQ(s.cell(0, "rotation"), "Auto");
    EXPECT_EQ(s.cell(0, "cleaning"), "True");
    EXPECT_EQ(s.cell(0, "downsampling"), "1.5");
    EXPECT_EQ(s.cell(0, "scale"), "2.0");
    // The angle is in whole degrees within a half turn; it is read as an integer here because the
    // archive stores it as one, and the two are compared further down.
    const int rot = std::stoi(s.cell(0, "rot_z_cc_deg"));
    EXPECT_GE(rot, 0);
    EXPECT_LE(rot, 179);
    const double w = std::stod(s.cell(0, "scan_width")), h = std::stod(s.cell(0, "scan_height"));
    const double d = std::stod(s.cell(0, "scan_depth"));
    EXPECT_GT(w, h);  // turned for the most elongated x extent
    // Recomputed from the three printed extents. The tolerance has a relative part for the
    // rounding of printed numbers and a small fixed part for results near zero.
    EXPECT_NEAR(std::stod(s.cell(0, "scan_depth_per_m2")), d / (w * h), 1e-12 + 1e-9 * d);
    // Outlier removal can only take points away; equal counts are allowed because a scan may have
    // no outliers.
    EXPECT_GE(std::stoll(s.cell(0, "pc_n_points")), std::stoll(s.cell(0, "pc_cleaned_n_points")));

    // Archives: shapes, and the depth archive against the image size.
    const auto depth = pc_image::read_npz((scan / "arrays/depth_map.npz").string());
    ASSERT_EQ(depth.size(), 1u);
    EXPECT_EQ(depth[0].key, "data");
    // The summary's image size is the reference for the archive shapes: height comes first,
    // normals carry three values last for each cell, and the coordinate map has its two planes
    // first.
    const std::size_t H = std::stoul(s.cell(0, "img_height")), W = std::stoul(s.cell(0, "img_width"));
    EXPECT_EQ(depth[0].shape, (std::vector<std::size_t>{H, W}));
    const auto normals = pc_image::read_npz((scan / "arrays/normal_map.npz").string());
    EXPECT_EQ(normals[0].shape, (std::vector<std::size_t>{H, W, 3}));
    const auto coords = pc_image::read_npz((scan / "arrays/pix_to_coords_map.npz").string());
    EXPECT_EQ(coords[0].shape, (std::vector<std::size_t>{2, H, W}));
    const auto meta = pc_image::read_npz((scan / "arrays/transform_meta.npz").string());
    // The entries are read by position below, so both their number and their order matter:
    // components, mean, rotation.
    ASSERT_EQ(meta.size(), 3u);
    EXPECT_EQ(meta[0].key, "components");
    EXPECT_EQ(meta[0].shape, (std::vector<std::size_t>{3, 3}));
    EXPECT_EQ(meta[1].key, "mean");
    EXPECT_EQ(meta[1].shape, (std::vector<std::size_t>{3}));
    EXPECT_EQ(meta[2].key, "rotation");
    // An empty shape means a single number, not an empty array: the values still hold one element,
    // the angle.
    EXPECT_TRUE(meta[2].shape.empty());
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(meta[2].values).at(0), rot);

    // The archive reproduces the transformed points from the cleaned ones.
    const auto& comps = std::get<std::vector<double>>(meta[0].values);
    const auto& mean = std::get<std::vector<double>>(meta[1].values);
    // Filled row by row from the flat array, so C(1, 2) is element 5. Reading it column by column
    // would give the transpose, which turns the other way.
    Eigen::Matrix3d C;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) C(r, c) = comps[r * 3 + c];
    const double a = rot * M_PI / 180.0;
    // Counter-clockwise turn about z: at 90 degrees the point (1, 0, 0) goes to (0, 1, 0).
    Eigen::Matrix3d Rz;
    Rz << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
    open3d::geometry::PointCloud cleaned, transformed;
    ASSERT_TRUE(open3d::io::ReadPointCloud((scan / "cleaned.pcd").string(), cleaned));
    ASSERT_TRUE(open3d::io::ReadPointCloud((scan / "transformed.pcd").string(), transformed));
    // The points are compared index by index, which needs both files to hold the same points in
    // the same order.
    ASSERT_EQ(cleaned.points_.size(), transformed.points_.size());
    const Eigen::Vector3d m(mean[0], mean[1], mean[2]);
    double worst = 0;
    for (std::size_t i = 0; i < cleaned.points_.size(); ++i) {
        // The order matters: take off the mean, apply the components, then turn about z. The
        // largest distance is kept so that one misplaced point cannot hide in an average.
        worst = std::max(worst, (Rz * C * (cleaned.points_[i] - m) - transformed.points_[i]).norm());
    }
    EXPECT_LT(worst, 1e-4);  // point files hold 32-bit floats

    // Depth and normal archives share their no-data cells, and the depth lies within
    // the transformed cloud's z range.
    const auto& dv = std::get<std::vector<double>>(depth[0].values);
    const auto& nv = std::get<std::vector<double>>(normals[0].values);
    // Start values beyond any real height, so the first point replaces both.
    double zmin = 1e300, zmax = -1e300;
    for (const auto& p : transformed.points_) {
        zmin = std::min(zmin, p.z());
        zmax = std::max(zmax, p.z());
    }
    std::size_t valid = 0;
    for (std::size_t i = 0; i < dv.size(); ++i) {
        // The normal archive holds three values per cell, so cell i starts at 3 * i. Checking its
        // first value is enough to compare the two no-data patterns.
        ASSERT_EQ(std::isnan(dv[i]), std::isnan(nv[3 * i])) << i;
        if (std::isnan(dv[i])) continue;
        ++valid;
        EXPECT_GE(dv[i], zmin - 1e-9);
        EXPECT_LE(dv[i], zmax + 1e-9);
    }
    // Without this, archives full of no-data cells would pass every check above.
    EXPECT_GT(valid, dv.size() / 2);
}

// The strict flip together with scaling. The flip is a fixed turn and not an alignment, so the
// columns and files of the automatic rotation must stay as if it were skipped.
TEST_F(MeshPipeline, StrictFlipWithRescale) {
    const RunRequest r = run("strict", [](TabValues& v) {
        v.rotate = true;
        v.rotation = "STRICT";
        v.update_resolution = true;
        v.scale_multiplier = "10";
        v.array = true;
        v.output_type = "GREY";
    });
    const Summary s = read_summary(r.meta_data_path);
    EXPECT_EQ(s.cell(0, "rotation"), "Strict");
    EXPECT_EQ(s.cell(0, "coord_units_updated"), "True");
    // This column belongs to the automatic rotation; that a rescale happened shows in
    // coord_units_updated instead.
    EXPECT_EQ(s.cell(0, "scale"), "Auto-rotation skipped");
    // The rasteriser works on the scaled cloud: about ten times the mesh spacing.
    EXPECT_NEAR(std::stod(s.cell(0, "pc_resolution")) / std::stod(s.cell(0, "mesh_edge_resolution")),
                10.0, 3.0);
    const fs::path scan = fs::path(r.save_path) / "panel";
    EXPECT_TRUE(fs::exists(scan / "original.pcd"));
    EXPECT_FALSE(fs::exists(scan / "transformed.pcd"));
    EXPECT_FALSE(fs::exists(scan / "arrays/transform_meta.npz"));
    // The eight archives of a run with automatic rotation less transform_meta, which has nothing
    // to record here.
    EXPECT_EQ(files_below(scan / "arrays").size(), 7u);

    // original.pcd: the mesh's vertices flipped and scaled, its normals flipped only.
    const auto [mesh, res] =
        pc_mesh::read_mesh((root_ / "in" / "panel.ply").string(), false, 1.0, false, 8);
    open3d::geometry::PointCloud original;
    ASSERT_TRUE(open3d::io::ReadPointCloud((scan / "original.pcd").string(), original));
    ASSERT_EQ(original.points_.size(), mesh->vertices_.size());
    ASSERT_EQ(original.normals_.size(), mesh->vertices_.size());
    // A half turn about the x axis: (1, 2, 3) becomes (1, -2, -3), and with the factor 10 the
    // stored point is (10, -20, -30). Normals must keep their length, so they take the signs but
    // not the factor.
    const Eigen::Vector3d flip(1, -1, -1);
    double worst_point = 0, worst_normal = 0;
    for (std::size_t i = 0; i < original.points_.size(); ++i) {
        const Eigen::Vector3d p = 10.0 * mesh->vertices_[i].cwiseProduct(flip);
        const Eigen::Vector3d n = mesh->vertex_normals_[i].cwiseProduct(flip);  // not scaled
        // Relative to the size of the point, since the rounding of a 32-bit float grows with the
        // value. Near 600 it can be about 3e-5, far over the limit as an absolute error but only
        // about 5e-8 once divided by 601.
        worst_point = std::max(worst_point, (original.points_[i] - p).norm() / (1 + p.norm()));
        worst_normal = std::max(worst_normal, (original.normals_[i] - n).norm());
    }
    EXPECT_LT(worst_point, 1e-6);  // point files hold 32-bit floats
    EXPECT_LT(worst_normal, 1e-6);
}

TEST_F(MeshPipeline, EachOutputTypeAndImageType) {
    struct Case {
        const char* type;
        std::size_t images;  // files other than arrays
    };
    // BOTH is 21 and not 15 + 11 because the grey run alone also writes files the colour set
    // already has: seven from the grey list plus four more.
    const Case types[] = {{"RGB", 15}, {"GREY", 11}, {"BOTH", 21}};
    for (const char* ext : {"png", "jpg", "tif"}) {
        for (const Case& c : types) {
            SCOPED_TRACE(std::string(c.type) + " " + ext);
            // Static so that the lambda can read them without capturing, which a function pointer
            // would not allow. They are assigned anew for each case before the run.
            static std::string type_s, ext_s;
            type_s = c.type;
            ext_s = ext;
            // Type and extension both go into the name, giving each of the nine runs its own
            // folder; a shared one would add up the files of several runs.
            const RunRequest r = run(std::string(c.type) + "_" + ext, [](TabValues& v) {
                v.output_type = type_s;
                v.img_type = ext_s;
            });
            const auto files = files_below(fs::path(r.save_path) / "panel");
            EXPECT_EQ(files.size(), c.images);
            if (std::string(c.type) != "GREY") {
                for (const auto& f : with_ext(kColourSet, ext)) EXPECT_TRUE(files.count(f)) << f;
            }
            std::size_t strips = 0;
            // Adds 1 for each name that holds the colorbar suffix. The strips are counted for
            // every image type because they keep the .png ending in all of them.
            for (const auto& f : files) strips += f.find("_colorbar.png") != std::string::npos;
            EXPECT_EQ(strips, std::string(c.type) == "GREY" ? 1u : 5u);
        }
    }
}

TEST_F(MeshPipeline, FailingArchiveLeavesExactlyTheArchivesBeforeIt) {
    // depth_map.npz cannot be written (a folder holds its name): the coordinate
    // archive before it stays, the normal archive after it is never written.
    const fs::path out = root_ / "out_blocked_archive";
    // Creating the archive's own path as a folder is what blocks the write. The folder name has to
    // match the run name below, or the run would go elsewhere and succeed.
    fs::create_directories(out / "panel" / "arrays" / "depth_map.npz");
    const RunRequest r = run("blocked_archive", [](TabValues& v) { v.array = true; });
    const fs::path arrays = out / "panel" / "arrays";
    // The blocking folder is not in the expected list because just files are listed, so this shows
    // both that the earlier archive is kept and that no partial or later one appears.
    EXPECT_EQ(files_below(arrays), (std::set<std::string>{"pix_to_coords_map.npz"}));
    EXPECT_FALSE(fs::exists(out / "panel" / "panel_depth_map.png"));
    const Summary s = read_summary(r.meta_data_path);
    // Cells filled before the failure keep their values and those still open become ERROR: the
    // image size was known by then, the processing time was not.
    EXPECT_NE(s.cell(0, "img_width"), "ERROR");
    EXPECT_EQ(s.cell(0, "proc_time"), "ERROR");
}

TEST_F(MeshPipeline, ScanLosingAllPointsFailsAloneAndNextCompletes) {
    const fs::path in = root_ / "in_scattered";
    // Each scan sits in a subfolder of its own, so that the error file can be told to belong to
    // the failing scan by the folder it lands in.
    fs::create_directories(in / "a");
    write_scattered_mesh(in / "a" / "scattered.ply");
    fs::create_directories(in / "b");
    fs::copy_file(root_ / "in" / "panel.ply", in / "b" / "panel.ply");
    const RunRequest r = run("scattered", [](TabValues& v) { v.clean_noise = true; }, in);
    const Summary s = read_summary(r.meta_data_path);
    ASSERT_EQ(s.rows.size(), 2u);
    // The order of the rows is not assumed: the failing scan is looked up by id and the other row
    // is the remaining one of two.
    const std::size_t bad = s.cell(0, "id") == "scattered" ? 0 : 1;
    const std::size_t good = 1 - bad;
    for (const char* c : {"mesh_edge_resolution", "mesh_n_vertices", "coord_units_updated",
                          "pc_n_points"}) {
        EXPECT_NE(s.cell(bad, c), "ERROR") << c;
    }
    EXPECT_EQ(s.cell(bad, "rotation"), "None");
    EXPECT_EQ(s.cell(bad, "cleaning"), "True");
    // The count is recorded before the scan fails, so it reads 0 rather than ERROR; the columns of
    // the stages after it are the ones marked.
    EXPECT_EQ(s.cell(bad, "pc_cleaned_n_points"), "0");
    EXPECT_EQ(s.cell(bad, "n_wrong_n_dir"), "Auto-rotation skipped");
    for (const char* c : {"pc_resolution", "img_width", "img_height", "proc_time"}) {
        EXPECT_EQ(s.cell(bad, c), "ERROR") << c;
    }
    EXPECT_EQ(s.cell(good, "id"), "panel");
    EXPECT_NE(s.cell(good, "img_width"), "ERROR");
    // The rest of the error file's name is left open, so the prefix is searched for among all
    // entries of the scan's output folder.
    bool error_file = false;
    for (const auto& e : fs::directory_iterator(fs::path(r.save_path) / "a")) {
        error_file |= e.path().filename().string().rfind("error_", 0) == 0;
    }
    EXPECT_TRUE(error_file);
}

// A damaged vertex (its coordinates read as 1e6 on a 60-unit panel) would
// spread the raster over 4,200 x 4,200 cells for 2,989 points: the scan fails
// before making it, naming the sizes, and the next scan completes.
TEST_F(MeshPipeline, FarFlungVertexFailsItsScanBeforeTheRasterIsMade) {
    const fs::path in = root_ / "in_far";
    fs::create_directories(in / "a");
    {
        const SyntheticSurface s = make_carved_surface(61, 49, 1.0, 7);
        open3d::geometry::TriangleMesh m;
        m.vertices_ = s.vertices;
        m.triangles_ = s.triangles;
        // The height is kept, so only the extents in x and y are blown up. With 4,200 x 4,200 =
        // 17,640,000 cells for 2,989 points there are about 5,900 cells per point, well over the
        // limit of 1,000.
        m.vertices_[1500] = {1e6, 1e6, m.vertices_[1500].z()};
        ASSERT_TRUE(open3d::io::WriteTriangleMesh((in / "a" / "far.ply").string(), m));
    }
    fs::create_directories(in / "b");
    fs::copy_file(root_ / "in" / "panel.ply", in / "b" / "panel.ply");
    const RunRequest r = run("far", nullptr, in);
    const Summary s = read_summary(r.meta_data_path);
    ASSERT_EQ(s.rows.size(), 2u);
    const std::size_t bad = s.cell(0, "id") == "far" ? 0 : 1;
    EXPECT_EQ(s.cell(bad, "img_width"), "ERROR");
    // The points were counted before the raster was refused, so this cell keeps its number.
    EXPECT_EQ(s.cell(bad, "pc_n_points"), "2989");
    EXPECT_NE(s.cell(1 - bad, "img_width"), "ERROR");
    // Stays empty if there is no error file, in which case the searches below fail and print the
    // empty text. They look for the wording around the computed sizes, so the exact raster size
    // may shift without breaking the test.
    std::string report;
    for (const auto& e : fs::directory_iterator(fs::path(r.save_path) / "a")) {
        if (e.path().filename().string().rfind("error_", 0) == 0) {
            std::ifstream f(e.path());
            report.assign(std::istreambuf_iterator<char>(f), {});
        }
    }
    EXPECT_NE(report.find("Creating images: far: the raster would be "), std::string::npos)
        << report;
    EXPECT_NE(report.find(" cells for 2989 points ("), std::string::npos) << report;
    EXPECT_NE(report.find("the limit is 1000 cells per point"), std::string::npos) << report;
}

TEST_F(MeshPipeline, PointFileThatCannotBeWrittenFailsTheScanNamingIt) {
    // A folder holds the name of original.pcd: the scan must not pass as complete.
    const fs::path out = root_ / "out_blocked_point_file";
    // Made under the name of the run below, which has to find these folders and the obstacle
    // already in place.
    fs::create_directories(out / "panel" / "arrays");
    for (const char* sub : {"topo_maps", "enhanced_topo_maps", "blended_maps"}) {
        fs::create_directories(out / "panel" / sub);
    }
    fs::create_directories(out / "panel" / "original.pcd");
    const RunRequest r = run("blocked_point_file", [](TabValues& v) { v.array = true; });
    const Summary s = read_summary(r.meta_data_path);
    ASSERT_EQ(s.rows.size(), 1u);
    // The conversion to points came before the failed write and keeps its count; the image size
    // comes after it and is lost.
    EXPECT_NE(s.cell(0, "pc_n_points"), "ERROR");
    EXPECT_EQ(s.cell(0, "img_width"), "ERROR");
    EXPECT_EQ(s.cell(0, "proc_time"), "ERROR");
    std::string report;
    // The panel lies directly in the input folder, so its error file lies directly in the output
    // folder and not in a subfolder.
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().filename().string().rfind("error_", 0) == 0) {
            std::ifstream f(e.path());
            report.assign(std::istreambuf_iterator<char>(f), {});
        }
    }
    EXPECT_NE(report.find((out / "panel" / "original.pcd").string()), std::string::npos)
        << report;
}

// Calls the writer directly, without a run. Each failure must be an LscError that carries the path
// it was given; another exception type is not caught here and fails the test.
TEST(WritePointFile, FailuresNameTheFileAndLeaveNoPartialFile) {
    const fs::path dir = fs::temp_directory_path() / ("lsc_point_file_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "taken.pcd");
    PointCloud cloud;
    cloud.points_ = {{0, 0, 0}, {1, 2, 3}};
    cloud.normals_ = {{0, 0, 1}, {0, 1, 0}};
    struct Case {
        std::string path;
        const PointCloud* cloud;
    };
    const PointCloud empty;
    const Case cases[] = {
        {(dir / "taken.pcd").string(), &cloud},          // a folder holds the name
        {(dir / "missing" / "a.pcd").string(), &cloud},  // no such folder
        {(dir / "empty.pcd").string(), &empty},          // the writer refuses an empty cloud
    };
    for (const Case& c : cases) {
        try {
            write_point_file(c.path, *c.cloud);
            ADD_FAILURE() << c.path << " reported as written";
        } catch (const LscError& e) {
            EXPECT_EQ(e.file(), c.path);
        }
    }
    // A good write replaces an earlier file whole; only final names are left.
    { std::ofstream(dir / "good.pcd") << std::string(100000, 'x'); }
    // The earlier file is 100,000 bytes, far longer than two points need, so a write that did not
    // replace it whole would leave a tail of it behind.
    write_point_file((dir / "good.pcd").string(), cloud);
    open3d::geometry::PointCloud back;
    ASSERT_TRUE(open3d::io::ReadPointCloud((dir / "good.pcd").string(), back));
    EXPECT_EQ(back.points_.size(), 2u);
    // Files only: the list shows that neither the failed writes nor the good one left a temporary
    // or half-written file. The folder holding the taken name must outlive the failed write, which
    // the next check covers.
    EXPECT_EQ(files_below(dir), (std::set<std::string>{"good.pcd"}));
    EXPECT_TRUE(fs::is_directory(dir / "taken.pcd"));
    fs::remove_all(dir);
}

TEST(WritePointFile, BytesAreTheLibraryWritersForEveryKindOfCloud) {
    // Earlier point files came from Open3D's writer; ours must make the same bytes,
    // over several write blocks, with values a float cannot hold and colours
    // outside [0, 1].
    const fs::path dir = fs::temp_directory_path() / ("lsc_pcd_bytes_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::mt19937_64 gen(7);
    // The second range runs past both ends of [0, 1] so that the clamping of colours is compared
    // too.
    std::uniform_real_distribution<double> coord(-1e4, 1e4), unit(-0.25, 1.25);
    open3d::geometry::PointCloud full;
    for (std::size_t i = 0; i < 150000; ++i) {
        full.points_.push_back({coord(gen), coord(gen), coord(gen)});
        full.normals_.push_back({unit(gen), unit(gen), unit(gen)});
        full.colors_.push_back({unit(gen), unit(gen), unit(gen)});
    }
    full.points_[0] = {nan, inf, -inf};
    // Narrowing edge cases: 1e39 is beyond the largest float and becomes infinity, -1e-46 is below
    // the smallest and becomes negative zero, and -0.0 must keep its sign bit, which a comparison
    // of values would miss but one of bytes does not.
    full.points_[1] = {1e39, -1e-46, -0.0};
    // The middle value lies halfway between the largest float and the next power of two, the point
    // from which rounding gives infinity; 1e-310 is a tiny double that becomes zero.
    full.normals_[0] = {nan, 3.4028235677973366e38, 1e-310};
    full.colors_[0] = {nan, -inf, inf};
    // These land on or next to the half steps of a 0 to 255 channel, where rounding and truncating
    // give different bytes.
    full.colors_[1] = {0.5 / 255, 1.5 / 255, 254.5 / 255};
    // A cloud without colours written with a uniform colour is the cloud
    // painted that colour; colours of its own win over it.
    struct Case {
        const char* name;
        bool normals, colours;
        std::size_t points;
        std::optional<Eigen::Vector3d> uniform = std::nullopt;
    };
    // Covers the combinations of fields, large clouds that span several write blocks, and clouds
    // down to a single point. The prescribed values sit at the front of the full cloud, so even
    // the smallest case takes in some of them.
    const Case cases[] = {
        {"points", false, false, 150000}, {"normals", true, false, 150000},
        {"colours", false, true, 3},      {"all", true, true, 150000},
        {"one", true, true, 1},
        {"grey", true, false, 150000, Eigen::Vector3d::Constant(0.7)},
        {"own colours", true, true, 70000, Eigen::Vector3d::Constant(0.7)},
    };
    const auto bytes_of = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    for (const Case& c : cases) {
        open3d::geometry::PointCloud cloud;
        cloud.points_.assign(full.points_.begin(), full.points_.begin() + c.points);
        if (c.normals) cloud.normals_.assign(full.normals_.begin(), full.normals_.begin() + c.points);
        if (c.colours) cloud.colors_.assign(full.colors_.begin(), full.colors_.begin() + c.points);
        if (!c.colours && !c.uniform) cloud.colors_.assign(full.colors_.begin(), full.colors_.begin() + 2);  // not one each: left out
        const fs::path ours = dir / (std::string(c.name) + "_ours.pcd");
        const fs::path theirs = dir / (std::string(c.name) + "_library.pcd");
        write_point_file(ours.string(), lsc::testing::from_library(cloud), c.uniform);
        // Painted only after our file is written, so that our writer gets a cloud without colours
        // and has to apply the uniform one itself. A cloud with its own colours is not painted,
        // since those win.
        if (c.uniform && !c.colours) cloud.PaintUniformColor(*c.uniform);
        ASSERT_TRUE(open3d::io::WritePointCloud(theirs.string(), cloud)) << c.name;
        const std::string a = bytes_of(ours), b = bytes_of(theirs);
        EXPECT_EQ(a.size(), b.size()) << c.name;
        // Compared as a plain condition so that a mismatch does not print two files of binary
        // data; the size check above gives the first hint.
        EXPECT_TRUE(a == b) << c.name;
    }
    fs::remove_all(dir);
}

// Relief maps on: their seven images in "relief_maps" and, with arrays, their
// five archives, each H x W with no data exactly where the depth map has none;
// the stage is announced after the export sets. The other outputs are those
// of a run without them.
TEST_F(MeshPipeline, ReliefMapsWithArrays) {
    RecordingProgress progress;
    const RunRequest r = run(
        "relief",
        [](TabValues& v) {
            v.relief = true;
            v.relief_radius = "4";
            v.array = true;
            v.output_type = "GREY";
            v.img_type = "jpg";
        },
        root_ / "in", &progress);
    const fs::path scan = fs::path(r.save_path) / "panel";
    std::set<std::string> expected;
    for (const char* name : {"slope", "hillshade", "multi_hillshade", "sky_view_factor",
                             "openness_positive", "openness_negative", "relief_composite"}) {
        expected.insert(std::string("relief_maps/panel_") + name + ".jpg");
    }
    const std::set<std::string> files = files_below(scan);
    // Picked out by folder so that this check covers the relief images alone and does not depend
    // on the rest of the grey set.
    std::set<std::string> relief_files;
    for (const std::string& f : files) {
        if (f.rfind("relief_maps/", 0) == 0) relief_files.insert(f);
    }
    EXPECT_EQ(relief_files, expected);
    const auto depth = pc_image::read_npz((scan / "arrays/depth_map.npz").string());
    ASSERT_EQ(depth.size(), 1u);
    const auto& h = std::get<std::vector<double>>(depth[0].values);
    for (const char* a : {"slope_map", "hillshade_map", "sky_view_factor_map",
                          "openness_positive_map", "openness_negative_map"}) {
        SCOPED_TRACE(a);
        const auto archive = pc_image::read_npz((scan / "arrays" / (std::string(a) + ".npz")).string());
        ASSERT_EQ(archive.size(), 1u);
        EXPECT_EQ(archive[0].key, "data");
        EXPECT_EQ(archive[0].shape, depth[0].shape);
        const auto& v = std::get<std::vector<double>>(archive[0].values);
        ASSERT_EQ(v.size(), h.size());
        // Stops at the first cell that differs, and the index printed with it tells which; going
        // on could report thousands.
        for (std::size_t i = 0; i < h.size(); ++i) ASSERT_EQ(std::isnan(v[i]), std::isnan(h[i])) << i;
    }
    // The seven archives of a run without automatic rotation plus the five relief ones.
    EXPECT_EQ(files_below(scan / "arrays").size(), 12u);
    const auto saving = std::find(progress.texts.begin(), progress.texts.end(),
                                  "panel: Saving images...");
    // Both checks come before the iterator is read: the label must exist and must not be the last
    // one.
    ASSERT_NE(saving, progress.texts.end());
    ASSERT_NE(saving + 1, progress.texts.end());
    EXPECT_EQ(*(saving + 1), "panel: Creating relief maps...");
}

TEST_F(MeshPipeline, ProgressLabelsInStageOrder) {
    // The two flags say which optional labels to expect; they are set by hand and not worked out
    // from the setup, so the table states the rule being tested.
    struct Case {
        const char* name;
        void (*setup)(TabValues&);
        bool cleaning, aligning;
    };
    const Case cases[] = {
        {"labels_plain", nullptr, false, false},
        {"labels_clean", [](TabValues& v) { v.clean_noise = true; }, true, false},
        {"labels_auto",
         [](TabValues& v) {
             v.rotate = true;
             v.rotation = "AUTO";
         },
         false, true},
        {"labels_strict",  // the strict flip is no alignment
         [](TabValues& v) {
             v.rotate = true;
             v.rotation = "STRICT";
         },
         false, false},
        {"labels_both",
         [](TabValues& v) {
             v.clean_noise = true;
             // The rotation mode is left at its default here, and an alignment label is expected
             // all the same.
             v.rotate = true;
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProgress progress;
        run(c.name, c.setup, root_ / "in", &progress);
        // The first label stands for the whole batch and has no scan name in front; the later ones
        // carry the id of the scan.
        std::vector<std::string> expected = {"Organising input", "panel: Reading mesh...",
                                             "panel: Computing normals...",
                                             "panel: Converting mesh to point cloud..."};
        if (c.cleaning) expected.push_back("panel: Removing outliers...");
        if (c.aligning) expected.push_back("panel: Transforming point cloud...");
        for (const char* label : {"Creating images", "Creating topo maps", "Enhancing images",
                                  "Saving images", "Saving summary", "Processing finished"}) {
            expected.push_back(std::string("panel: ") + label + "...");
        }
        // The full lists are compared, so a label that is missing, repeated or out of order fails.
        EXPECT_EQ(progress.texts, expected);
    }
}

TEST_F(MeshPipeline, CoordUnitsUpdatedWhenTheEdgeLengthChangesByAThousandthOrMore) {
    // A folder of its own, so that the grid is the one scan found and the summary has a single
    // row.
    const fs::path in = root_ / "in_unit_edges";
    fs::create_directories(in);
    write_unit_edge_mesh(in / "grid.ply");
    struct Case {
        const char* scale;  // "" = "Update Resolution" off
        const char* updated;
    };
    // The cases sit on both sides of the limit in both directions: with an edge of exactly 1, the
    // factor 1.0005 changes it by 0.0005 and counts as unchanged, while 1.0011 changes it by
    // 0.0011 and counts as updated.
    const Case cases[] = {
        {"", "False"},       {"1.0", "False"},  {"1.0005", "False"}, {"0.9995", "False"},
        {"1.0011", "True"},  {"0.9989", "True"}, {"1000", "True"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        static std::string scale;
        scale = c.scale;
        const RunRequest r = run(std::string("units_") + c.scale, [](TabValues& v) {
            // An empty scale switches the option off, so the first case runs without any
            // rescaling.
            v.update_resolution = !scale.empty();
            v.scale_multiplier = scale;
            v.output_type = "GREY";
        }, in);
        const Summary s = read_summary(r.meta_data_path);
        ASSERT_EQ(s.rows.size(), 1u);
        // The same for every factor: this column gives the edge length of the mesh as read, before
        // scaling.
        EXPECT_EQ(s.cell(0, "mesh_edge_resolution"), "1.0");
        EXPECT_EQ(s.cell(0, "coord_units_updated"), c.updated);
        EXPECT_NE(s.cell(0, "proc_time"), "ERROR");
    }
}
