/*
 * Runs a mesh batch by handing mesh_stages to run_frame, which calls it with a fresh context for
 * each scan it starts. The stages read the mesh, record its measurements, turn it into a point
 * cloud and pass that to run_cloud_stages. An exception thrown on the way goes back to run_frame.
 */
#include "batch/meshlight.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "batch/failure_report.h"
#include "batch/frame.h"
#include "batch/scan_stages.h"
#include "geometry/pc_mesh.h"
#include "imaging/rasterise.h"

namespace lsc::meshlight {

namespace {

void mesh_stages(ScanContext& ctx) {
    const RunRequest& req = ctx.request();

    ctx.stage("Reading mesh");
    const base::MemoryBudget budget = base::run_memory_budget(req.max_memory_bytes);
    // A mesh too large for the budget is refused before its vertices are read.
    const auto declared = [&](std::size_t n) {
        pc_image::check_declared_point_count(n, req.downsample_mesh || req.fill_holes, budget,
                                             ctx.job().scan_id, "Reading mesh");
    };
    // Vertex colours only ever reach the point files and the previews.
    auto [mesh, mesh_edge_resolution] =
        pc_mesh::read_mesh(ctx.job().read_path, req.downsample_mesh, req.voxel_multiplier,
                           req.fill_holes, req.depth_size, req.visualize_steps,
                           req.array || req.visualize_steps, declared);
    // Checks the vertices actually held, since their number can differ from the declared count.
    pc_image::check_point_count(mesh->vertices_.size(), budget, ctx.job().scan_id, "Reading mesh");
    ctx.set_release_between_stages(is_large_scan(mesh->vertices_.size()));

    ctx.stage("Computing normals");
    // Keeps the resolution as read: mesh_edge_resolution is overwritten after the conversion, and
    // the two are compared below.
    const double recorded_resolution = mesh_edge_resolution;
    ctx.record("mesh_edge_resolution", mesh_edge_resolution);
    ctx.record("mesh_n_vertices", static_cast<std::int64_t>(mesh->vertices_.size()));

    ctx.stage("Converting mesh to point cloud");
    auto [pcd, rescaled] =
        pc_mesh::create_point_cloud(std::move(*mesh), mesh_edge_resolution, req.update_resolution,
                                    req.scale_multiplier, req.flip, req.visualize_steps);
    mesh.reset();
    mesh_edge_resolution = rescaled;
    // A change from 0.5 to 0.5004 stays under 0.001 and records false, while 0.5 to 1.0 records
    // true. The negated comparison also records true when either value is NaN.
    ctx.record("coord_units_updated", !(std::abs(recorded_resolution - rescaled) < 0.001));
    ctx.record("pc_n_points", static_cast<std::int64_t>(pcd->points_.size()));
    if (req.array) write_point_file(ctx.scan_folder() + "/original.pcd", *pcd);

    run_cloud_stages(ctx, std::move(pcd), mesh_edge_resolution, "pc_resolution");
}

}  // namespace

void start_ml(const RunRequest& request, ProgressSink& progress_text) {
    run_frame(request, progress_text, mesh_stages);
}

void create_panel_folder(const std::string& path, bool array) {
    // The lsc:: is needed: unqualified, the name would find this same function and recurse without
    // end.
    lsc::create_panel_folder(path, array);
}

void log_exception(const std::exception_ptr& failure, bool expected) {
    report_failure(failure, expected);
}

}  // namespace lsc::meshlight
