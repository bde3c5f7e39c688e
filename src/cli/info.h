// `lithoscribe-batch info`: what a LAS/LAZ file holds, checked before a long run.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace lsc::cli {

/// For each file: version, point format, record length, point count, scale,
/// offset, the header's bounds and the bounds measured over the points, on
/// `out`; a file that cannot be read is reported on `err` and the others are
/// still shown. With `points` (one file only), writes instead every point's
/// real coordinates, one "x y z" line per point in record order, numbers in
/// shortest round-trip form, and nothing else on `out`.
/// Returns kExitCompleted when every file was read, kExitScansFailed when some
/// could not be, kExitRefused for a refused request (no file, or --points with
/// several).
int run_info(const std::vector<std::string>& files, bool points, std::ostream& out,
             std::ostream& err);

/// Lines for info --help: its exit statuses.
std::string info_exit_status_help();

}  // namespace lsc::cli
