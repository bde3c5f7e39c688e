// A point file through the whole point-scan path: reading, preparation,
// outlier removal, alignment, the rasteriser, the topo maps and their
// enhancement, as a point batch runs them. The first byte chooses the
// extension (bits 0-1: .las, .laz, .pcd, .xyz) and the settings (bit 2:
// outlier removal, bit 3: automatic rotation, else bit 4: the strict flip,
// bit 5: voxel down-sampling); the rest is the file. Any refusal must be an
// LscError; anything else escaping, a sanitizer report, or an allocation
// past the fuzzer's memory limit is a fault: a small file must never buy a
// giant raster.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/memory_budget.h"
#include "fuzz/quiet.h"
#include "fuzz/support.h"
#include "geometry/pc_mesh.h"
#include "geometry/pc_point.h"
#include "imaging/rasterise.h"
#include "imaging/topo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lsc::fuzz::quiet_point_reading();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lsc;
    const std::string extension =
        fuzz::pick_extension(data, size, {".las", ".laz", ".pcd", ".xyz"});
    const std::uint8_t settings = size == 0 ? 0 : data[0];
    const bool clean = settings & 0x04, auto_rotate = settings & 0x08;
    const bool flip = !auto_rotate && (settings & 0x10), downsample = settings & 0x20;
    const std::size_t skip = size == 0 ? 0 : 1;
    const std::string& path = fuzz::ScratchFile::write(data + skip, size - skip, extension);
    try {
        auto read = extension == ".las" || extension == ".laz"
                        ? pc_point::conv_las(path, downsample, 1.0)
                        : pc_point::conv_pcd(path, downsample, 1.0, false, nullptr);
        auto [pcd, resolution] =
            pc_point::process_point_cloud(std::move(read), false, 1.0, flip, false, nullptr);
        if (clean) pcd = pc_mesh::noise_removal(*pcd, resolution);
        if (auto_rotate) pcd = pc_mesh::transform_point_cloud(*pcd).pcd;
        // The budget a run with --max-memory 2G plans with (the fuzzer's limit).
        static const base::MemoryBudget budget = base::run_memory_budget(std::uint64_t{2} << 30);
        pc_image::RasterResult raster =
            pc_image::generate_images(pcd->points_, pcd->normals_, "fuzz", false, budget);
        pcd.reset();
        const NamedGrids topo =
            pc_image::create_topo_maps(raster.depth_map, "fuzz", raster.pc_resolution);
        pc_image::enhance_topo_maps(topo, "fuzz");
    } catch (const LscError&) {
        // A clear refusal of the scan is a correct outcome.
    }
    return 0;
}
