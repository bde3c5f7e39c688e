#include "batch/scan_stages.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <utility>

#include <open3d/io/PointCloudIO.h>

#include "geometry/pc_mesh.h"
#include "base/error.h"
#include "imaging/export_sets.h"
#include "imaging/npz.h"
#include "imaging/rasterise.h"
#include "imaging/topo.h"
#include "imaging/writers.h"

namespace lsc {

using pc_image::NpyArray;

void write_point_file(const std::string& path, const open3d::geometry::PointCloud& pcd) {
    // Written under a temporary name and moved into place, like the images: a failed
    // write leaves neither a truncated file nor a damaged earlier one under the name.
    // The writer picks the format by the extension, so the temporary name keeps it.
    const std::string temp = pc_image::temp_path_beside(path) + ".pcd";
    std::error_code ec;
    bool written = false;
    try {
        written = open3d::io::WritePointCloud(temp, pcd);
    } catch (...) {
        std::filesystem::remove(temp, ec);
        throw;
    }
    if (written) std::filesystem::rename(temp, path, ec);
    if (!written || ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw LscError("Saving point files", path,
                       written ? "cannot replace the file: " + ec.message()
                               : std::string("the point file could not be written (no space "
                                             "left or no permission)"));
    }
}

namespace {

void write_archive(ScanContext& ctx, const std::string& name, std::vector<NpyArray> members) {
    pc_image::write_npz(ctx.scan_folder() + "/arrays/" + name, members);
}

// One raster archive: its file name and a view of the raster (no copy is made).
struct RasterArchive {
    std::string name;
    pc_image::NpyView data;
};

// Writes a stage's raster archives in the listed order. Each is compressed on
// all cores while it is written, holding only a few compressed pieces at a
// time; a failing archive leaves exactly the archives before it.
void write_raster_archives(ScanContext& ctx, const std::vector<RasterArchive>& archives) {
    const std::string dir = ctx.scan_folder() + "/arrays/";
    for (const RasterArchive& a : archives) pc_image::write_npz_views(dir + a.name, {a.data});
}

}  // namespace

void run_cloud_stages(ScanContext& ctx, std::shared_ptr<open3d::geometry::PointCloud> pcd,
                      double resolution, const std::string& raster_resolution_column) {
    const RunRequest& req = ctx.request();
    const std::string& scan_id = ctx.job().scan_id;
    const std::string folder = ctx.scan_folder() + "/";

    if (req.clean_noise) {
        ctx.stage("Removing outliers");
        pcd = pc_mesh::noise_removal(*pcd, resolution, req.visualize_steps);
        ctx.record("pc_cleaned_n_points", static_cast<std::int64_t>(pcd->points_.size()));
        if (req.array) write_point_file(folder + "cleaned.pcd", *pcd);
    } else {
        ctx.record("pc_cleaned_n_points", std::string("Outlier removal skipped"));
    }

    if (req.auto_rotate) {
        ctx.stage("Transforming point cloud");
        pc_mesh::TransformResult t = pc_mesh::transform_point_cloud(*pcd, req.visualize_steps);
        pcd = t.pcd;
        const auto& s = t.scan_stats;
        ctx.record("n_wrong_n_dir", static_cast<std::int64_t>(s.n_wrong_n_dir));
        ctx.record("rot_z_cc_deg", static_cast<std::int64_t>(s.rot_z_cc_deg));
        ctx.record("scan_width", s.width);
        ctx.record("scan_height", s.height);
        ctx.record("scan_depth", s.depth);
        ctx.record("scan_depth_per_m2", s.depth / (s.height * s.width));
        ctx.record("scale", req.scale_multiplier);
        if (req.array) {
            write_point_file(folder + "transformed.pcd", *pcd);
            std::vector<double> comps(9), mean(3);
            for (int r = 0; r < 3; ++r) {
                mean[r] = t.mean[r];
                for (int c = 0; c < 3; ++c) comps[r * 3 + c] = t.components(r, c);
            }
            write_archive(ctx, "transform_meta.npz",
                          {{"components", {3, 3}, comps},
                           {"mean", {3}, mean},
                           {"rotation", {}, std::vector<std::int64_t>{t.rot_z_cc_deg}}});
        }
    } else {
        for (const char* col : {"n_wrong_n_dir", "rot_z_cc_deg", "scan_width", "scan_height",
                                "scan_depth", "scan_depth_per_m2", "scale"}) {
            ctx.record(col, std::string("Auto-rotation skipped"));
        }
    }

    ctx.stage("Creating images");
    // The coordinate map is only needed for its archive.
    pc_image::RasterResult raster =
        pc_image::generate_images(pcd->points_, pcd->normals_, scan_id, req.array);
    pcd.reset();  // the cloud is not needed past the rasteriser
    const double pc_resolution = raster.pc_resolution;
    ctx.record(raster_resolution_column, pc_resolution);
    ctx.record("img_width", static_cast<std::int64_t>(raster.depth_map.W));
    ctx.record("img_height", static_cast<std::int64_t>(raster.depth_map.H));
    if (req.array) {
        write_raster_archives(
            ctx, {{"pix_to_coords_map.npz", pc_image::npy_view("data", raster.pix_to_coords_map)},
                  {"depth_map.npz", pc_image::npy_view("data", raster.depth_map)},
                  {"normal_map.npz", pc_image::npy_view("data", raster.normal_map)}});
    }
    release(raster.pix_to_coords_map);
    // The normal map (three values a cell) is needed only for its two images.
    // They are drawn while the topo maps are made (the two keep each other's
    // cores busy where one of them waits), and the map goes once they are done.
    std::future<pc_image::NormalImages> drawing =
        std::async(std::launch::async, [normal_map = std::move(raster.normal_map)]() mutable {
            pc_image::NormalImages images = pc_image::render_normal_images(normal_map);
            release(normal_map);
            return images;
        });

    ctx.stage("Creating topo maps");
    NamedGrids topo_maps = pc_image::create_topo_maps(raster.depth_map, scan_id, pc_resolution);
    const pc_image::NormalImages normal_images = drawing.get();
    if (req.array) {
        std::vector<RasterArchive> archives;
        for (const auto& [key, grid] : topo_maps) {
            archives.push_back({"topo_map_" + key + ".npz", pc_image::npy_view("data", grid)});
        }
        write_raster_archives(ctx, archives);
    }

    ctx.stage("Enhancing images");
    NamedGrids enhanced = pc_image::enhance_topo_maps(topo_maps, scan_id);
    if (req.array) {
        std::vector<RasterArchive> archives;
        for (const auto& [key, grid] : enhanced) {
            archives.push_back(
                {"enhanced_topo_map_" + key + ".npz", pc_image::npy_view("data", grid)});
        }
        write_raster_archives(ctx, archives);
    }

    ctx.stage("Saving images");
    // The extra outputs (depth, normal, derivative) go to exactly one set.
    pc_image::ImageSets sets;
    sets.rgb = req.export_rgb;
    sets.rgb_extra = req.export_rgb;
    sets.grey = req.export_grey;
    sets.grey_extra = !req.export_rgb;
    pc_image::save_image_sets(folder, scan_id, raster.depth_map, normal_images, topo_maps, enhanced,
                              req.transparency, req.img_type, req.dpi, sets, ctx.thumbnails());
    // The rasters and images go out of scope here, before the scan's time is taken.
}

}  // namespace lsc
