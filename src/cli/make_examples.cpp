// lithoscribe-make-examples: writes the project's own example scans, synthetic
// carved-rock panels, so a new user (and the benchmarks) have real inputs.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes synthetic carved-rock example scans (rough stone with engraved "
                 "grooves, rings, a spiral and cup marks)."};
    app.name("lithoscribe-make-examples");
    std::string out_dir;
    std::size_t single = 0;
    std::uint32_t seed = 1;
    app.add_option("out", out_dir,
                   "folder for the example set, or with --single the mesh file to write "
                   "(.ply .obj .stl)")
        ->required();
    app.add_option("--single", single, "write one mesh of about N vertices to OUT instead")
        ->type_name("N");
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
    return ok ? 0 : 1;
}
