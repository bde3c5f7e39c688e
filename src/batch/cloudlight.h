// The Cloudlight batch driver: point files (".las", ".laz", ".pcd", ".xyz").
#pragma once

#include "batch/run_request.h"

namespace lsc::cloudlight {

/// Runs a point batch (request.tool must be Cloudlight). The summary goes to
/// request.meta_data_path ("pcd_output_summary.csv" in the output folder).
void start_cl(const RunRequest& request, ProgressSink& progress_text);

/// Whether the point driver reads `path` with the LAS reader: its extension
/// is ".las" or ".laz", compared exactly.
bool is_las_path(const std::string& path);

}  // namespace lsc::cloudlight
