// The runner's batch commands: form the request from the options, find the scans,
// run the tool's driver with progress on the terminal, and give the exit status.
#pragma once

#include "batch/run_request.h"
#include "cli/run_options.h"

namespace lsc::cli {

/// Runs one batch; returns an ExitStatus. Messages go to standard error, progress
/// and the final line to standard output.
int run_batch(Tool tool, const RunOptions& options);

}  // namespace lsc::cli
