// Silence for the targets that read point files: the library's log below
// errors and the point reader's console lines go nowhere.
#pragma once

#include <ostream>
#include <streambuf>

#include <open3d/utility/Logging.h>

#include "geometry/pc_point.h"

namespace lsc::fuzz {

inline void quiet_point_reading() {
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return c; }
    };
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    static NullBuffer buffer;
    static std::ostream quiet(&buffer);
    pc_point::set_console(&quiet);
}

}  // namespace lsc::fuzz
