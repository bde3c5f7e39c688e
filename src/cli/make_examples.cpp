// lithoscribe-make-examples: writes the project's own example scans, synthetic
// carved-rock panels as meshes and point files, so a new user (and the
// benchmarks) have real inputs.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>

#include <algorithm>
#include <random>

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>

#include "geometry/las_write.h"
#include "imaging/synthetic.h"

namespace fs = std::filesystem;

namespace {

open3d::geometry::TriangleMesh to_mesh(const lsc::SyntheticSurface& s) {
    open3d::geometry::TriangleMesh m;
    m.vertices_ = s.vertices;
    m.vertex_normals_ = s.normals;
    m.triangles_ = s.triangles;
    return m;
}

// A panel of about `vertices` vertices with a 5:4 aspect, 1 unit (mm) spacing scaled
// so the panel is always about 500 x 400 units.
lsc::SyntheticSurface panel(std::size_t vertices, std::uint32_t seed) {
    const double ny_f = std::sqrt(static_cast<double>(vertices) * 4.0 / 5.0);
    const auto ny = static_cast<std::size_t>(std::max(2.0, std::round(ny_f)));
    const auto nx = static_cast<std::size_t>(std::max(2.0, std::round(ny_f * 5.0 / 4.0)));
    const double spacing = 500.0 / static_cast<double>(nx - 1);
    return lsc::make_carved_surface(nx, ny, spacing, seed);
}

bool write(const std::string& path, const lsc::SyntheticSurface& s) {
    auto mesh = to_mesh(s);
    mesh.ComputeTriangleNormals(false);  // STL stores one normal per facet
    const bool ok = open3d::io::WriteTriangleMesh(path, mesh, /*write_ascii=*/false,
                                                  /*compressed=*/false, /*normals=*/true,
                                                  /*colors=*/false, /*uvs=*/false);
    if (!ok) std::cerr << "lithoscribe-make-examples: cannot write " << path << "\n";
    else std::cout << "wrote " << path << " (" << s.vertices.size() << " vertices)\n";
    return ok;
}

// Adds round(fraction * n) stray points 2 to 25 units above the panel at
// random x, y (as scanners leave them), with upward normals.
void add_outliers(lsc::SyntheticSurface& s, double fraction, std::uint32_t seed) {
    const auto n = static_cast<std::size_t>(std::llround(fraction * static_cast<double>(s.vertices.size())));
    if (n == 0 || s.vertices.empty()) return;
    Eigen::Vector3d lo = s.vertices[0], hi = s.vertices[0];
    for (const auto& v : s.vertices) {
        lo = lo.cwiseMin(v);
        hi = hi.cwiseMax(v);
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(lo.x(), hi.x()), uy(lo.y(), hi.y()), uz(2.0, 25.0);
    for (std::size_t i = 0; i < n; ++i) {
        s.vertices.emplace_back(ux(rng), uy(rng), hi.z() + uz(rng));
        s.normals.emplace_back(0.0, 0.0, 1.0);
    }
}

// Writes the panel's vertices as a point file chosen by extension: ".las"
// (LAS 1.2, point format 1, millimetre integers), ".pcd" (binary, with
// normals) or ".xyz" (text).
bool write_points(const std::string& path, const lsc::SyntheticSurface& s) {
    const std::string ext = fs::path(path).extension().string();
    bool ok = false;
    if (ext == ".las") {
        lsc::pc_point::LasWriteOptions o;
        o.offset = {-1000.0, -1000.0, -100.0};
        ok = lsc::pc_point::write_las(path, s.vertices, o);
    } else if (ext == ".xyz") {
        std::ofstream out(path);
        char line[96];
        for (const auto& v : s.vertices) {
            std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", v.x(), v.y(), v.z());
            out << line;
        }
        ok = static_cast<bool>(out);
    } else {
        open3d::geometry::PointCloud c;
        c.points_ = s.vertices;
        c.normals_ = s.normals;
        ok = open3d::io::WritePointCloud(path, c);
    }
    if (!ok) std::cerr << "lithoscribe-make-examples: cannot write " << path << "\n";
    else std::cout << "wrote " << path << " (" << s.vertices.size() << " points)\n";
    return ok;
}

bool is_point_path(const std::string& path) {
    const std::string ext = fs::path(path).extension().string();
    return ext == ".las" || ext == ".pcd" || ext == ".xyz";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes synthetic carved-rock example scans (rough stone with engraved "
                 "grooves, rings, a spiral and cup marks)."};
    app.name("lithoscribe-make-examples");
    std::string out_dir;
    std::size_t single = 0;
    std::uint32_t seed = 1;
    double outliers = 0.0;
    app.add_option("out", out_dir,
                   "folder for the example set, or with --single the file to write: a mesh "
                   "(.ply .obj .stl) or a point file (.las .pcd .xyz)")
        ->required();
    app.add_option("--single", single, "write one scan of about N vertices to OUT instead")
        ->type_name("N");
    app.add_option("--outliers", outliers,
                   "point files: add this fraction of stray points above the panel (e.g. 0.001)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", seed, "surface seed (default 1)");
    std::size_t size = 300000;
    app.add_option("--size", size,
                   "vertices of the largest panel of the set (default 300000); the others "
                   "keep their proportions")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{100}, std::size_t{100000000}));
    CLI11_PARSE(app, argc, argv);

    if (single > 0) {
        const fs::path p(out_dir);
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        if (is_point_path(out_dir)) {
            lsc::SyntheticSurface s = panel(single, seed);
            add_outliers(s, outliers, seed);
            return write_points(out_dir, s) ? 0 : 1;
        }
        return write(out_dir, panel(single, seed)) ? 0 : 1;
    }

    const fs::path dir(out_dir);
    fs::create_directories(dir / "site2");
    bool ok = true;
    const auto scaled = [size](std::size_t n) { return n * size / 300000; };
    ok &= write((dir / "panel_a.ply").string(), panel(scaled(300000), seed));
    ok &= write((dir / "panel_b.obj").string(), panel(scaled(150000), seed + 1));
    ok &= write((dir / "panel_c.stl").string(), panel(scaled(120000), seed + 2));
    ok &= write((dir / "site2" / "panel_d.ply").string(), panel(scaled(200000), seed + 3));

    // One broken file: a binary PLY cut off half-way, as an interrupted copy leaves it.
    const fs::path broken = dir / "broken_copy.ply";
    ok &= write(broken.string(), panel(std::max<std::size_t>(scaled(20000), 100), seed + 4));
    if (ok) fs::resize_file(broken, fs::file_size(broken) / 2);
    std::cout << "truncated " << broken.string() << " (the example of a broken scan)\n";

    // Point files for the Cloudlight tool, in their own folder.
    fs::create_directories(dir / "points");
    for (const auto& [name, n, s] : {std::tuple{"panel_e.las", 250000, seed + 5},
                                     std::tuple{"panel_f.pcd", 120000, seed + 6},
                                     std::tuple{"panel_g.xyz", 80000, seed + 7}}) {
        lsc::SyntheticSurface surface = panel(static_cast<std::size_t>(n), s);
        add_outliers(surface, 0.001, s);
        ok &= write_points((dir / "points" / name).string(), surface);
    }
    // One broken point file: a LAS copy cut off among its records.
    const fs::path broken_las = dir / "points" / "broken_copy.las";
    ok &= write_points(broken_las.string(), panel(20000, seed + 8));
    if (ok) fs::resize_file(broken_las, fs::file_size(broken_las) * 2 / 3);
    std::cout << "truncated " << broken_las.string() << " (the example of a broken point file)\n";
    return ok ? 0 : 1;
}
