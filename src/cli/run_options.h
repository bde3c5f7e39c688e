// The options shared by the runner's batch commands (mesh, cloud), how they map
// onto a tool tab's widget values, and the runner's exit statuses.
#pragma once

#include <string>
#include <vector>

#include "batch/run_request.h"

namespace CLI {
class App;
}

namespace lsc::cli {

/// Exit statuses of lithoscribe-batch (scripts and batch schedulers rely on them).
enum ExitStatus : int {
    kExitCompleted = 0,     ///< the run completed and every scan completed
    kExitRunStopped = 1,    ///< the run stopped before its end (summary not written)
    kExitRefused = 2,       ///< the command line or the settings were refused; nothing ran
    kExitScansFailed = 4,   ///< the run completed but some scans failed
};

/// What the user typed for one batch command. Empty text = option not given.
struct RunOptions {
    std::string input_dir;
    std::string output;
    std::string downsample;
    std::string scale;
    std::string rotate;  ///< "", "auto" or "strict"
    bool clean = false;
    std::string fill;
    std::string type = "both";  ///< both, rgb or grey
    std::string ext = "png";    ///< png, jpg or tif
    bool transparent = false;
    bool arrays = false;
    bool preview = false;
    bool quiet = false;
    std::string shard;  ///< "K/N": task K of a run split over N tasks
    std::string max_memory;  ///< "8G", "512M", bytes; "" = the default budget
};

/// Declares the shared options (and the INPUT_DIR positional) on the batch command
/// of a tool; --fill only for meshes. INPUT_DIR is not marked required here: it is
/// checked after parsing, so that an unknown option is reported as such even when
/// INPUT_DIR is missing.
void add_run_options(CLI::App& command, RunOptions& options, Tool tool);

/// The widget values a tool tab would hold for these options: an option left out
/// is an unticked box; an option given ticks its box and fills its entry.
TabValues to_tab_values(const RunOptions& options);

/// The runner's wording of a refused entry, naming the option the user typed,
/// e.g. `--downsample: "abc" is not a number`.
std::string option_error(const SettingsError& e);

/// The message for arguments that no option or positional takes ("" when none):
/// "unknown option --x" for those that look like options, "unexpected argument y"
/// for the others.
std::string unknown_arguments(const std::vector<std::string>& left_over);

/// Lines for --help: the exit statuses.
std::string exit_status_help();

}  // namespace lsc::cli
