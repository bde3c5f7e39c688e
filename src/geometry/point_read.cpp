// Point file reading (conv_las, conv_pcd) and the point preparation.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/regular_file.h"
#include "geometry/library.h"
#include "geometry/pc_mesh.h"
#include "geometry/pc_point.h"
#include "geometry/pcd_check.h"
#include "geometry/point_normals.h"
#include "las/las.h"
#include "las/las_error.h"

namespace lsc::pc_point {

namespace {

// Without a precision argument to_chars writes the shortest text that reads back as the same
// double, so 0.05 prints as 0.05 rather than with a tail of digits. The longest such text fits
// well within 64 characters, which is why the error code is not examined.
std::string number_text(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Blocks until the user closes the window, unless a preview handler is installed, which then
// receives the cloud instead. Throws when no window can be opened, which ends the read or
// preparation in progress.
void preview(const std::shared_ptr<PointCloud>& pcd, const std::string& title) {
    pc_mesh::visualize_point_clouds({pcd}, title);
}

// Normals, then the optional voxel down-sampling (which averages the normals
// per voxel), with the previews in between.
std::shared_ptr<PointCloud> finish_read(std::shared_ptr<PointCloud> pcd, const std::string& path,
                                        bool downsample, double voxel_size, bool visualize) {
    if (visualize) preview(pcd, "Input Point Cloud");
    if (downsample) {
        // The library numbers voxels with 32-bit integers (and throws past them).
        const double extent = (max_bound(pcd->points_) - min_bound(pcd->points_)).maxCoeff();
        // The division relies on check_voxel having run in the caller. An extent of 2000000 with
        // voxels of 0.001 gives 2e9 voxels along one axis and is refused here.
        if (extent / voxel_size > 1e9) {
            throw LscError(kReadingPointsStage, path,
                           "the voxel size " + number_text(voxel_size) +
                               " is too small for the point cloud's extent " + number_text(extent));
        }
        // The averaged points form a new cloud, so a spacing remembered for the full cloud no
        // longer matches and is measured again when needed.
        pcd = std::make_shared<PointCloud>(library::voxel_down_sample(*pcd, voxel_size));
        if (visualize) preview(pcd, "Downsampled Point Cloud");
    }
    return pcd;
}

// Decides between the grid and tree search of detail, which requires finite coordinates, and the
// library's own routines. An empty cloud counts as finite.
bool all_finite(const PointCloud& pcd) {
    for (const auto& p : pcd.points_) {
        if (!p.allFinite()) return false;
    }
    return true;
}

// A fingerprint of the coordinates, bit for bit (four interleaved lanes).
std::uint64_t fingerprint(const std::vector<Eigen::Vector3d>& pts) {
    std::uint64_t lane[4] = {pts.size(), 0x9e3779b97f4a7c15u, 0xc2b2ae3d27d4eb4fu, 0x165667b19e3779f9u};
    // Reads the points as one flat run of doubles, x y z after x y z. Indexing an empty vector
    // would be undefined, hence the null pointer, which the loop then never reads.
    const double* v = pts.empty() ? nullptr : pts[0].data();
    const std::size_t words = 3 * pts.size();
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t bits;
        // Copying the bits avoids comparing by value: 0.0 and -0.0 give different words.
        std::memcpy(&bits, v + w, sizeof bits);
        std::uint64_t& h = lane[w & 3];
        h = (h ^ bits) * 0xff51afd7ed558ccdu;
        // Multiplication carries changes only towards the higher bits; the shift brings them back
        // down before the next word of this lane.
        h ^= h >> 29;
    }
    return ((lane[0] * 31 + lane[1]) * 31 + lane[2]) * 31 + lane[3];
}

// The mean spacing found while the normals were estimated (their neighbour
// search finds each point's nearest other point too), kept for the cloud as it
// was then: the preparation measures the spacing of the same points next.
struct SpacingMemo {
    std::size_t count = 0;
    std::uint64_t print = 0;
    double mean = 0.0;
    bool valid = false;
};
// One memo per thread, so no lock is needed. A preparation run on another thread than the read
// finds none and measures the spacing itself.
thread_local SpacingMemo t_spacing;

double mean_of(const std::vector<double>& d) {
    double sum = 0.0;
    for (double v : d) sum += v;
    return sum / static_cast<double>(d.size());
}

// The library's default estimation (30 nearest points), on every core.
void estimate_normals(PointCloud& pcd) {
    // Cleared first, so that an exception or the library branch below cannot leave the spacing of
    // an earlier cloud marked valid.
    t_spacing.valid = false;
    if (all_finite(pcd)) {
        std::vector<double> nearest;
        detail::estimate_normals(pcd, 30, &nearest);
        // An empty cloud yields no distances, and its mean would be 0 / 0, so nothing is kept.
        if (!nearest.empty()) t_spacing = {pcd.points_.size(), fingerprint(pcd.points_), mean_of(nearest), true};
    } else {
        library::estimate_normals(pcd);
    }
}

void check_voxel(const std::string& path, double voxel_size) {
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes;
    // infinity needs the second test.
    if (!(voxel_size > 0.0) || !std::isfinite(voxel_size)) {
        throw LscError(kReadingPointsStage, path,
                       "the voxel size " + number_text(voxel_size) + " is not a positive number");
    }
}

// A path that is no regular file (after following links) fails here with the
// kind of entry it is, before any reader opens it.
void require_regular_file(const std::string& path) {
    const base::RegularFile file(path);
    if (!file.ok()) throw LscError(kReadingPointsStage, path, file.error());
}

}  // namespace

std::ostream* standard_output() { return &std::cout; }

std::string no_points_reason(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    std::string expected;
    if (ext == ".xyz") {
        expected = "expected lines of x y z: three numbers separated by blanks; other lines, "
                   "and points with a NaN or infinite coordinate, are passed over";
    } else if (ext == ".pcd") {
        expected = "every point has a NaN or infinite coordinate";
    } else {
        expected = "no point records, or none with finite coordinates";
    }
    return "the file holds no readable points (" + expected + ")";
}

// A multiplier of 50 means voxels of 0.05 for LAS input, but of 50 for PCD and XYZ input.
double las_voxel_size(double voxel_multiplier) { return voxel_multiplier * 0.001; }
double pcd_voxel_size(double voxel_multiplier) { return voxel_multiplier; }

std::shared_ptr<PointCloud> conv_las(const std::string& path, bool downsample,
                                     double voxel_multiplier, bool visualize,
                                     const std::function<void(std::size_t)>& declared) {
    require_regular_file(path);
    auto pcd = std::make_shared<PointCloud>();
    // The reader fills the array as consecutive doubles, so padding inside a point would shift
    // every coordinate after it.
    static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double));
    try {
        // Coordinates go straight into the cloud's own array.
        las::read_las_file_into(
            path,
            [&](std::size_t n) {
                pcd->points_.resize(n);
                return n == 0 ? nullptr : pcd->points_[0].data();
            },
            declared);
    } catch (const las::FormatError& e) {
        throw LscError(kReadingPointsStage, path, std::string("not a readable LAS file: ") + e.what());
    }
    if (downsample) check_voxel(path, las_voxel_size(voxel_multiplier));
    estimate_normals(*pcd);
    // Must precede finish_read, whose extent test would be spoiled by an infinite coordinate. A
    // cloud that loses points here was not all finite, so no spacing was remembered for it.
    drop_non_finite_points(*pcd);
    return finish_read(std::move(pcd), path, downsample, las_voxel_size(voxel_multiplier),
                       visualize);
}

std::shared_ptr<PointCloud> conv_pcd(const std::string& path, bool downsample,
                                     double voxel_multiplier, bool visualize,
                                     std::ostream* console, bool colours,
                                     const std::function<void(std::size_t)>& declared) {
    if (console) *console << "running pcd conv" << std::endl;
    // Opened here and read by the library through this descriptor, so that
    // nothing reads a pipe or device put in the file's place meanwhile.
    const base::RegularFile file(path);
    if (!file.ok()) throw LscError(kReadingPointsStage, path, file.error());
    std::string ext = std::filesystem::path(path).extension().string();
    // The cast to unsigned char matters: tolower is undefined for negative values, which plain
    // char can hold for non-ASCII bytes.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".pcd") {
        const PcdLayout layout = check_pcd_file(path, kReadingPointsStage);
        // A negative count would wrap to a huge unsigned number, so it is reported as 0. XYZ files
        // declare no count and skip this call.
        if (declared) declared(static_cast<std::size_t>(std::max<std::int64_t>(layout.points, 0)));
    } else if (ext != ".xyz") {
        throw LscError(kReadingPointsStage, path, "not a PCD or XYZ file");
    }
    // Tested before the points are loaded, so a bad size fails without the cost of reading and
    // normal estimation.
    if (downsample) check_voxel(path, pcd_voxel_size(voxel_multiplier));

    auto pcd = std::make_shared<PointCloud>();
    // In the format of the extension: the descriptor's path has none.
    if (!library::read_point_cloud(file.reopen_path(path), ext.substr(1), *pcd)) {
        throw LscError(kReadingPointsStage, path,
                       ext == ".xyz" ? "not a readable XYZ file (lines over 1022 characters?)"
                                     : "not a readable PCD file");
    }
    // Swapping with a temporary releases the memory, whereas clear would keep the capacity.
    if (!colours) std::vector<Eigen::Vector3d>().swap(pcd->colors_);
    estimate_normals(*pcd);
    return finish_read(std::move(pcd), path, downsample, pcd_voxel_size(voxel_multiplier),
                       visualize);
}

// NaN for an empty cloud, 0 for a single finite point.
double mean_nearest_distance(const PointCloud& pcd) {
    if (pcd.points_.empty()) return std::numeric_limits<double>::quiet_NaN();
    // The count is compared first, so a cloud of another size is rejected without hashing its
    // coordinates.
    if (t_spacing.valid && t_spacing.count == pcd.points_.size() && t_spacing.print == fingerprint(pcd.points_)) {
        return t_spacing.mean;
    }
    return mean_of(all_finite(pcd) ? detail::nearest_distances(pcd.points_) : library::nearest_neighbour_distances(pcd));
}

std::pair<std::shared_ptr<PointCloud>, double> process_point_cloud(
    std::shared_ptr<PointCloud> pcd, bool update_resolution, double scale_multiplier,
    bool flip_pcd, bool visualize, std::ostream* console, bool paint) {
    // Measured before any change to the coordinates, while they can still match the memo left by
    // the read.
    double resolution = mean_nearest_distance(*pcd);
    if (console) *console << "Orig Res: " << number_text(resolution) << std::endl;

    if (flip_pcd) transform(*pcd, pc_mesh::strict_flip());
    if (paint) {
        paint_uniform_colour(*pcd, Eigen::Vector3d::Constant(kPreparedGrey));
    } else {
        std::vector<Eigen::Vector3d>().swap(pcd->colors_);
    }
    drop_non_finite_points(*pcd);
    if (update_resolution) {
        // Works on the caller's cloud in place. With update_resolution false the multiplier is
        // ignored and the first resolution is returned.
        for (auto& p : pcd->points_) p *= scale_multiplier;
        // Scaled coordinates have another fingerprint, so this is a fresh search: a spacing of
        // 0.02 scaled by 1000 comes out near 20. If every point was dropped, the result is NaN.
        resolution = mean_nearest_distance(*pcd);
        if (console) *console << (flip_pcd ? "New Res: " : "") << number_text(resolution) << std::endl;
    }
    if (visualize) preview(pcd, flip_pcd ? "Flipped Point Cloud" : "Scaled Point Cloud");
    return {std::move(pcd), resolution};
}

}  // namespace lsc::pc_point
