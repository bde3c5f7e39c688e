// Loading the 3-D library's module on first use, and the calls through it.
#include "geometry/library.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"

#ifndef LSC_LIBRARY_MODULE_RELATIVE
#error "LSC_LIBRARY_MODULE_RELATIVE: the installed module's path from the programs' folder"
#endif
#ifndef LSC_LIBRARY_MODULE_BUILD
#error "LSC_LIBRARY_MODULE_BUILD: the module's path in the build tree"
#endif
#ifndef LSC_BUILD_DIR
#error "LSC_BUILD_DIR: the build tree"
#endif

namespace lsc::library {

namespace {

namespace fs = std::filesystem;

// The stage named in every error thrown by calls().
constexpr const char* kStage = "Loading the 3-D library";

// The outcome of the one load attempt. Either calls is set and error is empty, or calls is null
// and error says why, with module as the path to report.
struct Loaded {
    const Calls* calls = nullptr;
    std::string module;  // the path tried last
    std::string error;
};

// Where the module may be: beside an installed program (its folder, then the
// library folder the package puts it in), and, for programs run from the
// build tree, that tree's own copy.
std::vector<fs::path> candidates() {
    std::vector<fs::path> out;
    std::error_code ec;
    // The link names the running executable itself, so the search does not depend on the working
    // directory or on how the program was started.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {fs::path(LSC_LIBRARY_MODULE_BUILD)};
    out.push_back((exe.parent_path() / LSC_LIBRARY_MODULE_RELATIVE).lexically_normal());
    const fs::path build = fs::path(LSC_BUILD_DIR).lexically_normal();
    // With a build tree of /b, /b/bin/app gives bin/app and adds the build copy, while
    // /usr/bin/app gives ../usr/bin/app and does not. The result is empty when no relative path
    // can be formed.
    const fs::path from_build = exe.lexically_normal().lexically_relative(build);
    if (!from_build.empty() && *from_build.begin() != "..") {
        out.push_back(fs::path(LSC_LIBRARY_MODULE_BUILD));
    }
    return out;
}

// The first candidate that exists decides the outcome. If it fails to load or does not match, the
// search stops there instead of trying the next, so the error names the file that is at fault.
Loaded load() {
    Loaded l;
    const std::vector<fs::path> paths = candidates();
    for (const fs::path& p : paths) {
        std::error_code ec;
        // The overload with an error code does not throw, so a path that cannot be examined counts
        // as absent.
        if (!fs::is_regular_file(p, ec)) continue;
        l.module = p.string();
        // RTLD_NOW resolves the module's functions here, so a missing one shows up as a load error
        // rather than in the middle of a later call. RTLD_LOCAL keeps its symbols out of the
        // lookup for libraries loaded afterwards. The handle is not closed on success, because the
        // table and the functions it points to must stay mapped.
        void* handle = ::dlopen(l.module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            l.error = std::string("cannot load the module: ") + (why ? why : "unknown reason");
            return l;
        }
        auto entry = reinterpret_cast<CallsEntry>(::dlsym(handle, kCallsSymbol));
        const Calls* calls = entry ? entry() : nullptr;
        // C++ types such as vectors and strings cross this table, so both sides must agree on its
        // layout. The size comparison catches an added or removed entry even when the version
        // number was left alone.
        if (calls == nullptr || calls->version != kCallsVersion || calls->size != sizeof(Calls)) {
            l.error = "the module is of another build of this program";
            return l;
        }
        l.calls = calls;
        return l;
    }
    // Reached only when no candidate is a regular file; the first path is the one reported.
    l.module = paths.empty() ? std::string() : paths.front().string();
    l.error = "the module is missing (the installation is incomplete)";
    return l;
}

// The static is initialised once, and threads arriving meanwhile wait for it. A failed load is
// remembered too: every later call throws the same error without trying again.
const Calls& calls() {
    static const Loaded loaded = load();
    if (loaded.calls == nullptr) throw LscError(kStage, loaded.module, loaded.error);
    return *loaded.calls;
}

}  // namespace

// Like the functions below, this only forwards through calls(), so whichever is used first pays
// for the loading. If that throws, the arguments have not been touched.
bool read_triangle_mesh(const std::string& path, TriangleMesh& mesh, std::string& warnings) {
    return calls().read_triangle_mesh(path, mesh, warnings);
}

bool read_point_cloud(const std::string& path, const std::string& format, PointCloud& pcd) {
    return calls().read_point_cloud(path, format, pcd);
}

void compute_vertex_normals(TriangleMesh& mesh) { calls().compute_vertex_normals(mesh); }

TriangleMesh simplify_vertex_clustering(const TriangleMesh& mesh, double voxel) {
    return calls().simplify_vertex_clustering(mesh, voxel);
}

// The mesh is returned by value, so arrays filled on the module's side are freed on the caller's.
// Both must share one heap and one vector layout.
TriangleMesh poisson_surface(const PointCloud& samples, std::size_t depth) {
    return calls().poisson_surface(samples, depth);
}

PointCloud voxel_down_sample(PointCloud& pcd, double voxel) {
    return calls().voxel_down_sample(pcd, voxel);
}

bool ear_clip(const std::vector<Eigen::Vector3d>& corners, std::vector<Eigen::Vector3i>& triangles) {
    return calls().ear_clip(corners, triangles);
}

std::vector<int> radius_counts(const std::vector<Eigen::Vector3d>& points, double radius,
                               unsigned workers) {
    return calls().radius_counts(points, radius, workers);
}

void estimate_normals(PointCloud& pcd) { calls().estimate_normals(pcd); }

std::vector<double> nearest_neighbour_distances(const PointCloud& pcd) {
    return calls().nearest_neighbour_distances(pcd);
}

bool draw(const std::vector<Shown>& geometries, const std::string& title, int width, int height) {
    return calls().draw(geometries, title, width, height);
}

}  // namespace lsc::library
