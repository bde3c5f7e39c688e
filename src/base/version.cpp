#include "base/version.h"

#include "lithoscribe_version.h"  // generated into the build tree (cmake/version.cmake)

namespace lsc {

const char* version_text() { return LSC_VERSION_TEXT; }

std::string version_line(std::string_view program) {
    return std::string(program) + " " + version_text();
}

}  // namespace lsc
