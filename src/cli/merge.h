// The runner's merge command: joins the summary parts of a sharded run.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace lsc::cli {

/// Exit status of a refused merge (parts or scans missing or repeated; nothing written).
inline constexpr int kExitMergeRefused = 1;

/// Declares the merge command's OUT positional and --quiet on `command`.
struct MergeOptions {
    std::string output;
    bool quiet = false;
};
void add_merge_options(CLI::App& command, MergeOptions& options);

/// Merges the parts in options.output; returns 0, kExitMergeRefused, or
/// kExitRefused when OUT is missing.
int run_merge(const MergeOptions& options);

/// Lines for the merge command's --help: its exit statuses.
std::string merge_status_help();

}  // namespace lsc::cli
