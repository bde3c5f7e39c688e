#include "batch/scan_stages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/memory_budget.h"
#include "base/safe_write.h"
#include "geometry/pc_mesh.h"
#include "imaging/export_sets.h"
#include "imaging/npz.h"
#include "imaging/rasterise.h"
#include "imaging/relief.h"
#include "imaging/topo.h"
#include "imaging/writers.h"

namespace lsc {

using pc_image::NpyArray;

namespace {

constexpr const char* kPointFileStage = "Saving point files";

/// The header of a binary PCD file (version 0.7) of n points: x y z, then
/// normal_x normal_y normal_z, then rgb, all 4-byte floats.
std::string pcd_header(std::size_t n, bool normals, bool colours) {
    std::string fields = "x y z", sizes = "4 4 4", types = "F F F", counts = "1 1 1";
    if (normals) {
        fields += " normal_x normal_y normal_z";
        sizes += " 4 4 4";
        types += " F F F";
        counts += " 1 1 1";
    }
    if (colours) {
        fields += " rgb";
        sizes += " 4";
        types += " F";
        counts += " 1";
    }
    const std::string points = std::to_string(n);
    return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS " + fields +
           "\nSIZE " + sizes + "\nTYPE " + types + "\nCOUNT " + counts + "\nWIDTH " + points +
           "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + points + "\nDATA binary\n";
}

/// A colour channel clamped to [0, 1] (NaN as 0) and rounded to a byte.
std::uint8_t colour_byte(double c) {
    return static_cast<std::uint8_t>(std::round(std::min(1.0, std::max(0.0, c)) * 255.0));
}

}  // namespace

void write_point_file(const std::string& path, const PointCloud& pcd,
                      const std::optional<Eigen::Vector3d>& uniform_colour) {
    // Binary PCD, byte for byte what Open3D's writer makes of the cloud (normals
    // and colours only when every point has one; a colour packed as the bytes
    // b, g, r, 0 of a float), but written in large blocks and checked: the
    // library's writer goes through 4 KiB stdio writes, and a short write still
    // reported the file as written.
    const std::size_t n = pcd.points_.size();
    if (n == 0) throw LscError(kPointFileStage, path, "the point cloud has no points");
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw LscError(kPointFileStage, path, "more points than a point file can hold");
    }
    const bool normals = pcd.normals_.size() == n, own_colours = pcd.colors_.size() == n;
    const bool colours = own_colours || (pcd.colors_.empty() && uniform_colour.has_value());
    const auto bgr0_of = [](const Eigen::Vector3d& c) {
        return std::array<std::uint8_t, 4>{colour_byte(c.z()), colour_byte(c.y()),
                                           colour_byte(c.x()), 0};
    };
    const std::array<std::uint8_t, 4> uniform_bgr0 =
        bgr0_of(uniform_colour.value_or(Eigen::Vector3d::Zero()));
    const std::size_t per_point = 3 + (normals ? 3 : 0) + (colours ? 1 : 0);
    base::PartFile file(path, kPointFileStage);
    const std::string header = pcd_header(n, normals, colours);
    file.write(header.data(), header.size());
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    std::vector<float> block(std::min(n, kBlock) * per_point);
    for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t e = std::min(n, b + kBlock);
        float* out = block.data();
        for (std::size_t i = b; i < e; ++i) {
            const Eigen::Vector3d& p = pcd.points_[i];
            *out++ = static_cast<float>(p.x());
            *out++ = static_cast<float>(p.y());
            *out++ = static_cast<float>(p.z());
            if (normals) {
                const Eigen::Vector3d& v = pcd.normals_[i];
                *out++ = static_cast<float>(v.x());
                *out++ = static_cast<float>(v.y());
                *out++ = static_cast<float>(v.z());
            }
            if (colours) {
                const std::array<std::uint8_t, 4> bgr0 =
                    own_colours ? bgr0_of(pcd.colors_[i]) : uniform_bgr0;
                std::memcpy(out++, bgr0.data(), 4);
            }
        }
        file.write(block.data(), (e - b) * per_point * sizeof(float));
    }
    file.commit();
}

namespace {

/// The bound of is_large_scan.
std::size_t lean_from_points() {
    if (const char* v = std::getenv("LSC_LEAN_FROM_POINTS"); v != nullptr && v[0] != '\0') {
        char* end = nullptr;
        const unsigned long long bound = std::strtoull(v, &end, 10);
        if (end != nullptr && *end == '\0') return static_cast<std::size_t>(bound);
    }
    return std::size_t{1} << 21;
}

}  // namespace

bool is_large_scan(std::size_t points) { return points >= lean_from_points(); }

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

// The relief maps of the scan from its depth map, which goes once they are
// made: images into "relief_maps", and with arrays their archives.
void create_relief_maps(ScanContext& ctx, Grid& depth_map, double cell_size) {
    const RunRequest& req = ctx.request();
    ctx.stage("Creating relief maps");
    const std::string folder = ctx.scan_folder() + "/";
    const std::string relief_folder = folder + pc_image::kReliefFolder;
    std::error_code ec;
    std::filesystem::create_directories(relief_folder, ec);
    if (ec) throw LscError("Creating relief maps", relief_folder, ec.message());
    const pc_image::ReliefMaps maps =
        pc_image::compute_relief_maps(depth_map, cell_size, req.relief_radius);
    release(depth_map);
    ctx.release_free_memory();
    if (req.array) {
        write_raster_archives(
            ctx, {{"slope_map.npz", pc_image::npy_view("data", maps.slope)},
                  {"hillshade_map.npz", pc_image::npy_view("data", maps.hillshade)},
                  {"sky_view_factor_map.npz", pc_image::npy_view("data", maps.sky_view_factor)},
                  {"openness_positive_map.npz",
                   pc_image::npy_view("data", maps.openness_positive)},
                  {"openness_negative_map.npz",
                   pc_image::npy_view("data", maps.openness_negative)}});
    }
    pc_image::save_relief_maps(folder, ctx.job().scan_id, maps, req.transparency, req.img_type,
                               req.dpi, ctx.thumbnails());
}

}  // namespace

void run_cloud_stages(ScanContext& ctx, std::shared_ptr<PointCloud> pcd,
                      double resolution, const std::string& raster_resolution_column,
                      const std::optional<Eigen::Vector3d>& uniform_colour) {
    const RunRequest& req = ctx.request();
    const std::string& scan_id = ctx.job().scan_id;
    const std::string folder = ctx.scan_folder() + "/";

    if (req.clean_noise) {
        ctx.stage("Removing outliers");
        // The cloud is the pipeline's own: the outliers leave it in place.
        pc_mesh::remove_noise(*pcd, resolution, req.visualize_steps);
        ctx.record("pc_cleaned_n_points", static_cast<std::int64_t>(pcd->points_.size()));
        if (req.array) write_point_file(folder + "cleaned.pcd", *pcd, uniform_colour);
    } else {
        ctx.record("pc_cleaned_n_points", std::string("Outlier removal skipped"));
    }

    if (req.auto_rotate) {
        ctx.stage("Transforming point cloud");
        pc_mesh::TransformResult t = pc_mesh::transform_in_place(std::move(pcd), req.visualize_steps);
        pcd = std::move(t.pcd);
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
    // Large scans take the lean way: with arrays the normal map (three doubles
    // a cell) is made while its archive is written, from the triangle holding
    // each cell, and the normal image with its derivative is saved before the
    // topo maps are made, so that it does not live beside them. Smaller ones
    // hold the normal map and draw the normal images beside the archives and
    // the topo maps, which is quicker. The files are the same either way; the
    // coordinate map is always made while its archive is written.
    const bool lean = is_large_scan(pcd->points_.size());
    pc_image::NormalOutput normals_as = pc_image::NormalOutput::Samples;
    if (req.array) {
        normals_as = lean ? pc_image::NormalOutput::SamplesAndSource : pc_image::NormalOutput::Map;
    }
    pc_image::RasterResult raster = pc_image::generate_images(
        pcd->points_, pcd->normals_, scan_id, false,
        base::run_memory_budget(req.max_memory_bytes), normals_as, req.relief);
    const double pc_resolution = raster.pc_resolution;
    ctx.record(raster_resolution_column, pc_resolution);
    ctx.record("img_width", static_cast<std::int64_t>(raster.depth_map.W));
    ctx.record("img_height", static_cast<std::int64_t>(raster.depth_map.H));
    // The extra outputs (depth, normal, derivative) go to exactly one set.
    pc_image::ImageSets sets;
    sets.rgb = req.export_rgb;
    sets.rgb_extra = req.export_rgb;
    sets.grey = req.export_grey;
    sets.grey_extra = !req.export_rgb;
    pc_image::NormalImages normal_images;
    std::future<pc_image::NormalImages> drawing;
    if (!lean) {
        // The cloud is not needed past the rasteriser here. The normal images
        // are drawn beside the archives and the topo maps: each keeps the
        // cores busy where the others wait.
        pcd.reset();
        pc_image::NormalSamples samples = normals_as == pc_image::NormalOutput::Map
                                              ? pc_image::normal_samples(raster.normal_map)
                                              : std::move(raster.normal_samples);
        drawing = std::async(std::launch::async, [samples = std::move(samples)]() mutable {
            return pc_image::render_normal_images(std::move(samples));
        });
    }
    if (req.array) {
        write_raster_archives(
            ctx, {{"pix_to_coords_map.npz", pc_image::coordinate_map_view("data", raster.grid)},
                  {"depth_map.npz", pc_image::npy_view("data", raster.depth_map)},
                  {"normal_map.npz",
                   lean ? pc_image::normal_map_view("data", raster, pcd->points_, pcd->normals_)
                        : pc_image::npy_view("data", raster.normal_map)}});
        raster.triangulation.reset();
        release(raster.cell_triangle);
    }
    release(raster.normal_map);
    pcd.reset();  // the cloud is not needed past the rasteriser and its archives
    ctx.release_free_memory();
    if (lean) {
        normal_images = pc_image::render_normal_images(std::move(raster.normal_samples));
        pc_image::save_normal_block(folder, scan_id, normal_images.normal, req.transparency,
                                    req.img_type, req.dpi, sets, ctx.thumbnails());
        release(normal_images.normal);
    }

    ctx.stage("Creating topo maps");
    NamedGrids topo_maps = pc_image::create_topo_maps(raster.depth_map, scan_id, pc_resolution);
    ctx.release_free_memory();  // the smoothing's work raster
    // From here on the images need only each map's colour codes; a raster goes
    // as soon as its codes are taken (and its archive written).
    pc_image::SetSources sources;
    sources.depth = pc_image::depth_codes(raster.depth_map, sets, req.img_type);
    if (req.relief || pc_image::writes_depth_heights(sets, req.img_type)) {
        sources.depth_heights = &raster.depth_map;
    } else {
        release(raster.depth_map);
        ctx.release_free_memory();
    }
    sources.normal_images = lean ? std::move(normal_images) : drawing.get();
    sources.normal_block_saved = lean;
    if (req.array) {
        std::vector<RasterArchive> archives;
        for (const auto& [key, grid] : topo_maps) {
            archives.push_back({"topo_map_" + key + ".npz", pc_image::npy_view("data", grid)});
        }
        write_raster_archives(ctx, archives);
    }

    ctx.stage("Enhancing images");
    pc_image::enhance_topo_maps(
        std::move(topo_maps), scan_id,
        [&](const std::string& key, const Grid& topo) {
            sources.topo.emplace_back(key, pc_image::topo_codes(topo, sets));
        },
        [&](const std::string& key, Grid&& enhanced) {
            if (req.array) {
                write_raster_archives(ctx, {{"enhanced_topo_map_" + key + ".npz",
                                             pc_image::npy_view("data", enhanced)}});
            }
            sources.enhanced.emplace_back(key, pc_image::enhanced_codes(enhanced, sets));
        });

    ctx.stage("Saving images");
    pc_image::save_image_sets(folder, scan_id, sources, req.transparency, req.img_type, req.dpi,
                              sets, ctx.thumbnails());
    if (req.relief) {
        // The export sets' codes and images are done with; their memory serves
        // the relief maps.
        release(sources);
        create_relief_maps(ctx, raster.depth_map, pc_resolution / 2.0);
    }
    // The rasters and images go out of scope here, before the scan's time is taken.
}

}  // namespace lsc
