// The version of this build, fixed when it was built: the project version and,
// for a build from a git checkout, the commit it was built from.
#pragma once

#include <string>
#include <string_view>

namespace lsc {

/// "0.1.0", or "0.1.0 (git 53c25e5)" / "0.1.0 (git 53c25e5-dirty)" for a build
/// from a git checkout (with uncommitted changes). Every run records it.
const char* version_text();

/// What `--version` prints: the program's name, a blank and version_text().
std::string version_line(std::string_view program);

}  // namespace lsc
