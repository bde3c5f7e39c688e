// PCD and XYZ files through the PCD checks and the point reader. The first
// byte picks the extension (0: .pcd, 1: .xyz, modulo 2), the rest is the file.
// Any refusal must be an LscError; anything else escaping, or a sanitizer
// report, is a fault. A PCD file the checks let through must read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/error.h"
#include "fuzz/quiet.h"
#include "fuzz/support.h"
#include "geometry/pc_point.h"
#include "geometry/pcd_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lsc::fuzz::quiet_point_reading();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string extension = lsc::fuzz::pick_extension(data, size, {".pcd", ".xyz"});
    const std::size_t skip = size == 0 ? 0 : 1;
    if (extension == ".pcd") {
        bool passed = false;
        lsc::pc_point::PcdLayout layout;
        try {
            layout = lsc::pc_point::check_pcd_bytes(data + skip, size - skip);
            passed = true;
        } catch (const lsc::LscError&) {
        }
        const std::string& path = lsc::fuzz::ScratchFile::write(data + skip, size - skip, extension);
        try {
            const auto pcd = lsc::pc_point::conv_pcd(path, false, 1.0, false, nullptr);
            // Never more points than declared (non-finite ones are dropped).
            if (pcd->points_.size() > static_cast<std::size_t>(layout.points)) std::abort();
        } catch (const lsc::LscError& e) {
            // Refused by the checks, or a compressed block that does not unpack.
            if (passed && e.reason() != "not a readable PCD file") std::abort();
        }
        return 0;
    }
    const std::string& path = lsc::fuzz::ScratchFile::write(data + skip, size - skip, extension);
    try {
        lsc::pc_point::conv_pcd(path, false, 1.0, false, nullptr);
    } catch (const lsc::LscError&) {
    }
    return 0;
}
