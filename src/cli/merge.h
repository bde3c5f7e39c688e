// `lithoscribe-batch merge OUT`: joins the summary parts of a sharded run.
#pragma once

namespace lsc::cli {

/// Runs the merge sub-command; argv[0] is "merge". Returns the exit status:
/// 0 merged, 1 refused (parts or scans missing or repeated), 2 bad arguments.
int merge_command(int argc, char** argv);

}  // namespace lsc::cli
