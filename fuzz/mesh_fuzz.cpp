// Mesh files through the pre-checks and the reader. The first byte picks the
// extension (0: .ply, 1: .stl, 2: .obj, modulo 3), the rest is the file. Any
// refusal must be an LscError; anything else escaping, or a sanitizer report,
// is a fault.
#include <cstddef>
#include <cstdint>

#include <open3d/utility/Logging.h>

#include "base/error.h"
#include "fuzz/support.h"
#include "geometry/pc_mesh.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string extension = lsc::fuzz::pick_extension(data, size, {".ply", ".stl", ".obj"});
    const std::size_t skip = size == 0 ? 0 : 1;
    const std::string& path = lsc::fuzz::ScratchFile::write(data + skip, size - skip, extension);
    try {
        lsc::pc_mesh::read_mesh(path, false, 1.0, false, 1);
    } catch (const lsc::LscError&) {
        // A clear refusal is a correct outcome.
    }
    return 0;
}
