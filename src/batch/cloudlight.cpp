#include "batch/cloudlight.h"

#include <cstdint>

#include "base/error.h"
#include "batch/frame.h"
#include "batch/scan_stages.h"
#include "geometry/pc_point.h"
#include "imaging/rasterise.h"

namespace lsc::cloudlight {

namespace {

void point_stages(ScanContext& ctx) {
    const RunRequest& req = ctx.request();
    const std::string& path = ctx.job().read_path;

    ctx.stage(pc_point::kReadingPointsStage);
    const base::MemoryBudget budget = base::run_memory_budget(req.max_memory_bytes);
    // A file too large for the budget is refused before its points are read.
    const auto declared = [&](std::size_t n) {
        pc_image::check_declared_point_count(n, req.downsample_mesh, budget, ctx.job().scan_id,
                                             pc_point::kReadingPointsStage);
    };
    // The points come out grey whatever colours the file gives them: only the
    // previews of the reading show those.
    auto read = is_las_path(path)
                    ? pc_point::conv_las(path, req.downsample_mesh, req.voxel_multiplier,
                                         req.visualize_steps, declared)
                    : pc_point::conv_pcd(path, req.downsample_mesh, req.voxel_multiplier,
                                         req.visualize_steps, ctx.console(), req.visualize_steps,
                                         declared);
    pc_image::check_point_count(read->points_.size(), budget, ctx.job().scan_id,
                                pc_point::kReadingPointsStage);
    ctx.set_release_between_stages(is_large_scan(read->points_.size()));

    ctx.stage(pc_point::kPreparingPointsStage);
    // Every prepared point is grey: only the preview needs that painted on the
    // cloud; the point files are written with the colour.
    const Eigen::Vector3d grey = Eigen::Vector3d::Constant(pc_point::kPreparedGrey);
    auto [pcd, pcd_resolution] =
        pc_point::process_point_cloud(std::move(read), req.update_resolution,
                                      req.scale_multiplier, req.flip, req.visualize_steps,
                                      ctx.console(), req.visualize_steps);
    ctx.record("pc_resolution", pcd_resolution);
    ctx.record("pc_n_points", static_cast<std::int64_t>(pcd->points_.size()));
    // Recorded as 0 points, then failed with what the file lacked, before any
    // later stage stumbles on the empty cloud.
    if (pcd->points_.empty()) throw LscError(ctx.current_stage(), path, pc_point::no_points_reason(path));
    if (req.array) write_point_file(ctx.scan_folder() + "/original.pcd", *pcd, grey);

    run_cloud_stages(ctx, std::move(pcd), pcd_resolution, "final_pc_resolution", grey);
}

}  // namespace

bool is_las_path(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = path.substr(dot);
    return ext == ".las" || ext == ".laz";
}

void start_cl(const RunRequest& request, ProgressSink& progress_text) {
    run_frame(request, progress_text, point_stages);
}

}  // namespace lsc::cloudlight
