// The module through which the programs use the 3-D library (Open3D): each
// call moves or copies our arrays into the library's types, runs the
// library's own function and hands the result back. Loaded by
// geometry/library.cpp on first use.
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>
#include <open3d/utility/Logging.h>
#include <open3d/visualization/utility/DrawGeometry.h>

#include "base/parallel.h"
#include "geometry/library.h"
#include "library3d/arrays.h"

namespace {

using O3dCloud = open3d::geometry::PointCloud;
using O3dMesh = open3d::geometry::TriangleMesh;
using Level = open3d::utility::VerbosityLevel;

// Our arrays and the library's are the same vector types, so they move across.
static_assert(std::is_same_v<decltype(O3dCloud::points_), decltype(lsc::PointCloud::points_)>);
// With different vector types the assignments in put_arrays could not take over the buffers, so a
// mismatch stops the build here.
static_assert(std::is_same_v<decltype(O3dMesh::triangles_), decltype(lsc::TriangleMesh::triangles_)>);

using lsc::library::put_arrays;
using lsc::library::with_arrays;

// Our arrays lent to one of the library's geometries for one call, and given
// back however the call ends.
template <class Ours, class Theirs>
class Lent {
public:
    // Moving empties the caller's geometry, so until this object ends only `o3d` holds the arrays
    // and `ours` must not be read.
    explicit Lent(Ours& ours) : ours_(ours) { put_arrays(o3d, std::move(ours)); }
    // Runs on return and on an exception alike. It also carries back whatever the library changed
    // or added, which is how compute_vertex_normals and estimate_normals deliver their results.
    ~Lent() { put_arrays(ours_, std::move(o3d)); }
    // A copy would hand arrays back twice, and the second hand-over would overwrite the first.
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    Theirs o3d;

private:
    // The caller's object must outlive the loan, since the destructor writes to it.
    Ours& ours_;
};
using LentCloud = Lent<lsc::PointCloud, O3dCloud>;
using LentMesh = Lent<lsc::TriangleMesh, O3dMesh>;

/// Collects the warnings the library logs while a file is read, so that a
/// failed read can say why. Messages the caller's log level would have shown
/// are passed on.
class ReaderLog {
public:
    // The logger is one object for the whole process, so its level and print function are saved
    // before either is replaced.
    ReaderLog() : logger_(open3d::utility::Logger::GetInstance()) {
        level_ = logger_.GetVerbosityLevel();
        print_ = logger_.GetPrintFunction();
        // The callback holds `this`; the destructor has to take it out again before the object is
        // gone.
        logger_.SetPrintFunction([this](const std::string& message) { take(message); });
        // Only a quieter level is raised: Error becomes Warning, while Info and Debug stay, so
        // their messages still reach take().
        if (level_ < Level::Warning) logger_.SetVerbosityLevel(Level::Warning);
    }
    ~ReaderLog() {
        logger_.SetVerbosityLevel(level_);
        logger_.SetPrintFunction(print_);
    }
    ReaderLog(const ReaderLog&) = delete;
    ReaderLog& operator=(const ReaderLog&) = delete;

    const std::string& warnings() const { return warnings_; }

private:
    void take(const std::string& message) {
        // Searched for anywhere in the message, because a colour escape may stand before it.
        static const std::string kTag = "[Open3D WARNING] ";
        const auto tag = message.find(kTag);
        if (tag == std::string::npos) {
            if (print_) print_(message);  // below warning level: the caller allowed it
            return;
        }
        // Under a saved level of Error the warning got here only through the raised level, so it
        // is collected but not printed.
        if (level_ >= Level::Warning && print_) print_(message);
        std::string text = message.substr(tag + kTag.size());
        // Drop colour escapes and trailing blanks.
        std::string clean;
        // For "\x1b[0;m" the inner loop stops on the 'm' and the outer increment steps past it. An
        // escape without an 'm' drops the rest of the text.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\x1b') {
                while (i < text.size() && text[i] != 'm') ++i;
                continue;
            }
            clean += text[i];
        }
        while (!clean.empty() && std::isspace(static_cast<unsigned char>(clean.back()))) {
            clean.pop_back();
        }
        if (clean.empty()) return;
        // Warnings "a" and "b" become "a; b".
        if (!warnings_.empty()) warnings_ += "; ";
        warnings_ += clean;
    }

    open3d::utility::Logger& logger_;
    Level level_;
    std::function<void(const std::string&)> print_;
    std::string warnings_;
};

bool read_triangle_mesh(const std::string& path, lsc::TriangleMesh& mesh, std::string& warnings) {
    O3dMesh read;
    bool ok = false;
    {
        // The scope puts the logger back before the arrays are converted; the warnings are copied
        // out while `log` still exists.
        ReaderLog log;
        ok = open3d::io::ReadTriangleMesh(path, read);
        warnings = log.warnings();
    }
    // Replaces the caller's mesh even after a failed read, so the result has to be judged by the
    // return value.
    mesh = with_arrays<lsc::TriangleMesh>(std::move(read));
    return ok;
}

bool read_point_cloud(const std::string& path, const std::string& format, lsc::PointCloud& pcd) {
    O3dCloud read;
    open3d::io::ReadPointCloudOption option;
    option.format = format;
    // Points with NaN or infinite coordinates are dropped, so the cloud can be smaller than the
    // file's point count.
    option.remove_nan_points = true;
    option.remove_infinite_points = true;
    const bool ok = open3d::io::ReadPointCloud(path, read, option);
    pcd = with_arrays<lsc::PointCloud>(std::move(read));
    return ok;
}

void compute_vertex_normals(lsc::TriangleMesh& mesh) {
    LentMesh lent(mesh);
    lent.o3d.ComputeVertexNormals();
}

lsc::TriangleMesh simplify_vertex_clustering(const lsc::TriangleMesh& mesh, double voxel) {
    const std::shared_ptr<O3dMesh> out = with_arrays<O3dMesh>(mesh).SimplifyVertexClustering(
        voxel, open3d::geometry::MeshBase::SimplificationContraction::Quadric);
    // A null result becomes an empty mesh, so callers test for emptiness and not for null.
    return out ? with_arrays<lsc::TriangleMesh>(std::move(*out)) : lsc::TriangleMesh{};
}

lsc::TriangleMesh poisson_surface(const lsc::PointCloud& samples, std::size_t depth) {
    // The library returns the mesh together with a density per vertex; only the mesh is kept. The
    // samples need normals, since the reconstruction is fitted to them.
    const std::shared_ptr<O3dMesh> out =
        std::get<0>(O3dMesh::CreateFromPointCloudPoisson(with_arrays<O3dCloud>(samples), depth));
    return out ? with_arrays<lsc::TriangleMesh>(std::move(*out)) : lsc::TriangleMesh{};
}

lsc::PointCloud voxel_down_sample(lsc::PointCloud& pcd, double voxel) {
    std::shared_ptr<O3dCloud> out;
    {
        // Lending saves a copy of the full cloud. The block ends the loan, so `pcd` has its arrays
        // back before the result is converted.
        LentCloud lent(pcd);
        out = lent.o3d.VoxelDownSample(voxel);
    }
    return out ? with_arrays<lsc::PointCloud>(std::move(*out)) : lsc::PointCloud{};
}

bool ear_clip(const std::vector<Eigen::Vector3d>& corners, std::vector<Eigen::Vector3i>& triangles) {
    O3dMesh polygon;
    polygon.vertices_ = corners;
    std::vector<unsigned int> indices(corners.size());
    // The corners are taken as the outline in their given order, so the triangles index straight
    // into `corners`.
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<unsigned int>(i);
    const bool ok = open3d::io::AddTrianglesByEarClipping(polygon, indices);
    // Appends to what the caller already has, and does so before `ok` is looked at: a false result
    // may still have added triangles.
    triangles.insert(triangles.end(), polygon.triangles_.begin(), polygon.triangles_.end());
    return ok;
}

std::vector<int> radius_counts(const std::vector<Eigen::Vector3d>& points, double radius,
                               unsigned workers) {
    O3dCloud cloud;
    cloud.points_ = points;
    open3d::geometry::KDTreeFlann tree;
    if (!tree.SetGeometry(cloud)) throw std::runtime_error("cannot build the neighbour search tree");
    const std::size_t n = points.size();
    std::vector<int> counts(n, 0);
    // At least one worker and at most one per point: 8 workers for 3 points give 3, and 0 workers
    // give 1. The inner max keeps the upper bound from falling below the lower, which std::clamp
    // requires.
    const unsigned w = static_cast<unsigned>(std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(n, 1)));
    lsc::base::run_workers(w, [&](unsigned k) {
        // Each worker has its own result buffers, reused from query to query; the tree is shared
        // and only searched.
        std::vector<int> indices;
        std::vector<double> dist2;
        for (std::size_t i = lsc::base::share_begin(n, w, k), e = lsc::base::share_begin(n, w, k + 1); i < e; ++i) {
            // The point itself lies in the tree, so with a positive radius it counts too. Workers
            // write to separate ranges of `counts` and need no lock.
            counts[i] = tree.SearchRadius(points[i], radius, indices, dist2);
        }
    });
    return counts;
}

void estimate_normals(lsc::PointCloud& pcd) {
    LentCloud lent(pcd);
    lent.o3d.EstimateNormals();
}

std::vector<double> nearest_neighbour_distances(const lsc::PointCloud& pcd) {
    return with_arrays<O3dCloud>(pcd).ComputeNearestNeighborDistance();
}

bool draw(const std::vector<lsc::Shown>& geometries, const std::string& title, int width, int height) {
    std::vector<std::shared_ptr<const open3d::geometry::Geometry>> list;
    for (const lsc::Shown& g : geometries) {
        if (const auto* c = std::get_if<std::shared_ptr<const lsc::PointCloud>>(&g); c && *c) {
            // The library gets its own copy, so the shared const cloud stays as it is. Null
            // pointers are skipped.
            list.push_back(std::make_shared<O3dCloud>(with_arrays<O3dCloud>(**c)));
        } else if (const auto* m = std::get_if<std::shared_ptr<const lsc::TriangleMesh>>(&g); m && *m) {
            list.push_back(std::make_shared<O3dMesh>(with_arrays<O3dMesh>(**m)));
        }
    }
    return open3d::visualization::DrawGeometries(list, title, width, height);
}

// The entries are matched by position, so they must stand in the order in which Calls declares its
// members.
const lsc::library::Calls kCalls = {
    lsc::library::kCallsVersion, sizeof(lsc::library::Calls),
    read_triangle_mesh, read_point_cloud, compute_vertex_normals, simplify_vertex_clustering,
    poisson_surface, voxel_down_sample, ear_clip, radius_counts, estimate_normals,
    nearest_neighbour_distances, draw};

}  // namespace

extern "C" __attribute__((visibility("default"))) const lsc::library::Calls* lsc_library_calls() {
    // The library's own messages below errors stay quiet, as in a run; a read
    // collects its warnings (ReaderLog).
    static const bool quiet = [] {
        // Runs on the first call only, so later calls do not undo a level set in between.
        open3d::utility::SetVerbosityLevel(Level::Error);
        return true;
    }();
    (void)quiet;
    return &kCalls;
}
