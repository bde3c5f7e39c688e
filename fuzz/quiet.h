// Silence for the targets that read point files: the library's log below
// errors and the point reader's console lines go nowhere.
#pragma once

#include <open3d/utility/Logging.h>

namespace lsc::fuzz {

// (The point reader's console lines are silenced by passing it no console.)
inline void quiet_point_reading() {
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
}

}  // namespace lsc::fuzz
