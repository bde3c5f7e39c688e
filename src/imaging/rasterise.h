// Scan rasteriser: a prepared point cloud seen from above, resampled onto a
// regular grid of spacing pc_resolution / 2.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory_budget.h"
#include "imaging/grid.h"
#include "imaging/image.h"
#include "imaging/npz.h"

namespace lsc::pc_image {

/// The interpolated normals as the two normal images need them: 6 bytes a
/// cell in place of the normal map's 24.
struct NormalSamples {
    RgbImage colour;                        ///< the normal image (render_normal of the map)
    std::vector<std::uint16_t> luminance;   ///< H x W normal_luminance, 0 = no data
    std::vector<std::uint8_t> valid;        ///< H x W, 1 where the cell holds data
};

/// What generate_images keeps of the interpolated normals.
enum class NormalOutput {
    Map,      ///< the normal map itself
    Samples,  ///< only NormalSamples (the images are all that is made of them)
    /// NormalSamples, and what normal_map_view makes the normal map's values
    /// from on demand (4 bytes a cell and the triangle list, in place of the
    /// map's 24 bytes a cell).
    SamplesAndSource,
};

namespace detail {
class PlanarTriangulation;
}

struct RasterResult {
    Grid depth_map;              ///< H x W interpolated z, NaN = no data
    Grid3 normal_map;            ///< H x W x 3 interpolated (not re-normalised) normals (NormalOutput::Map)
    NormalSamples normal_samples;  ///< the same as image bytes (NormalOutput::Samples)
    double pc_resolution = 0;    ///< mean planar spacing of the 2nd..5th neighbours, scan units
    CoordMap pix_to_coords_map;  ///< 2 x H x W sample x and y of every cell (when asked for)
    SampleGrid grid;             ///< where each cell samples (what the coordinate map holds)
    /// NormalOutput::SamplesAndSource: the triangulation, and the number of
    /// the triangle holding each cell (H x W).
    std::shared_ptr<const detail::PlanarTriangulation> triangulation;
    std::vector<std::uint32_t> cell_triangle;
};

/// The normal map of a raster made with NormalOutput::SamplesAndSource from
/// points and normals, as an archive member whose values are made as it is
/// written: the values of the map NormalOutput::Map holds, bit for bit. The
/// raster, points and normals must outlive the view.
NpyView normal_map_view(const std::string& key, const RasterResult& raster,
                        const std::vector<Eigen::Vector3d>& points,
                        const std::vector<Eigen::Vector3d>& normals);

/// The most raster cells a scan may have per input point. A surface sampled
/// evenly fills its raster with about four cells a point (the cell spacing is
/// half the point spacing); real scans hold 4 to 7. Gaps, a detached part or a
/// scale bar placed apart from the object enlarge the raster's rectangle, not
/// the cells of the surface: a 5 cm carving with a scale bar 50 cm away
/// diagonally still comes to about 500. A corrupted file whose few stray
/// coordinates lie far out comes to thousands or millions (a binary PCD read
/// out of step: 10,650 cells a point, 15 GB of rasters for 20,147 points).
inline constexpr double kMaxCellsPerPoint = 1000.0;

/// What a scan makes of its raster, as far as its memory goes.
struct RasterUse {
    NormalOutput normals = NormalOutput::Samples;  ///< as generate_images keeps them
    bool coordinate_map = false;                   ///< generate_images holds the coordinate map
    bool relief = false;                           ///< the relief maps follow the image sets
};

/// What a scan holds at most from rasterising on, in bytes, for a raster of
/// H x W cells made from n points: the cloud and its triangulation, the depth
/// and normal rasters and every map, image and archive made from them, at the
/// stage where most of them live at once.
double scan_memory_estimate(double H, double W, std::size_t n, const RasterUse& use = {});

/// Fails the scan (LscError, stage "Creating images", file scan_id) when a
/// raster of H x W cells for n points would hold more than kMaxCellsPerPoint
/// cells per point or need more than the budget (a budget of 0 bytes: no
/// limit). The message names the raster's size, the point count and the bound
/// or the limit.
void check_raster_size(double H, double W, std::size_t n, const RasterUse& use,
                       const base::MemoryBudget& budget, const std::string& scan_id);

/// Fails the scan (LscError with `stage`, file scan_id) when n points alone,
/// with their triangulation, would need more than the budget. The drivers call
/// it as soon as a scan's cloud is read, the rasteriser again before it starts.
void check_point_count(std::size_t n, const base::MemoryBudget& budget, const std::string& scan_id,
                       const std::string& stage);

/// The same for the n points a file declares, before they are read: reading
/// them (with their normals and the reader's own arrays) needs some 100 bytes
/// a point, and unless the cloud may shrink on the way (down-sampling,
/// simplification or filling asked for) the stages after it need what
/// check_point_count counts. So a file too large for the budget is refused
/// before it is read, not after, nor while its reading takes all memory.
void check_declared_point_count(std::size_t n, bool may_shrink, const base::MemoryBudget& budget,
                                const std::string& scan_id, const std::string& stage);

/// Rasterises points (N x 3, scan units) with one normal per point.
/// Column c samples x_min + c*s, row r samples y_min + (H-1-r)*s, s = pc_resolution/2.
/// Throws LscError (stage "Creating images", file scan_id) for degenerate clouds: fewer
/// than 5 points, mismatched normals, zero spacing, all points on one line (or at one
/// place) in x and y, non-finite coordinates or normals, and for rasters that
/// check_raster_size refuses, before anything of their size is allocated.
/// Of several points with the same x and y, one supplies the interpolated values.
/// Uses all cores.
/// The coordinate map is left empty (0 x 0) unless with_coordinate_map is set;
/// of the normal map and the normal samples, the one normals_as names is made
/// and the other left empty. `relief`: the relief maps follow, and count in
/// the raster's memory estimate.
RasterResult generate_images(const std::vector<Eigen::Vector3d>& points,
                             const std::vector<Eigen::Vector3d>& normals,
                             const std::string& scan_id, bool with_coordinate_map = true,
                             const base::MemoryBudget& budget = base::default_memory_budget(),
                             NormalOutput normals_as = NormalOutput::Map, bool relief = false);

}  // namespace lsc::pc_image
