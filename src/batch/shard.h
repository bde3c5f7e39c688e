// Sharded runs: one run split over N independent tasks (for instance the tasks
// of a cluster job array) that share one output folder, and the merge of their
// summary parts into the run summary a single task would have written.
//
// Every task discovers all scans, computes the same split (by input file size,
// without talking to the others), processes only its share and writes, beside
// the scan folders:
//   <summary>_part_K_of_N.plan  the whole split and the run's settings, written
//                               when the task starts;
//   <summary>_part_K_of_N.csv   the rows of its share, in the summary format,
//                               written when the task ends;
// where <summary> is "summary" (mesh runs) or "pcd_output_summary" (point runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/csv.h"
#include "batch/run_request.h"

namespace lsc {

/// Task K (1-based) of N.
struct Shard {
    int index = 1;
    int count = 1;
    bool operator==(const Shard&) const = default;
};

/// A --shard text that is not "K/N" with 1 <= K <= N.
class ShardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Parses "K/N" (blanks around the numbers allowed). Throws ShardError.
Shard parse_shard(const std::string& text);

/// "part_K_of_N": tells a task's files (summary part, plan, error files) apart.
std::string shard_tag(const Shard& shard);

/// "<stem>_part_K_of_N.csv" and "<stem>_part_K_of_N.plan".
std::string part_summary_name(Tool tool, const Shard& shard);
std::string part_plan_name(Tool tool, const Shard& shard);

/// Fixed weight every scan carries on top of its file size, so that a heap of
/// tiny or empty files still spreads over the tasks.
inline constexpr std::uintmax_t kScanBaseWeight = 64 * 1024;

/// The part (1..count) of every job. Jobs that share a scan folder (rock.ply and
/// rock.obj beside each other) always go to the same part, so one task writes
/// that folder in discovery order as a single run would. Parts are balanced by
/// the sum of input sizes (largest first, each to the lightest part so far).
/// The result depends only on the jobs' paths and sizes, not on their order.
std::vector<int> assign_parts(const std::vector<ScanJob>& jobs,
                              const std::vector<std::uintmax_t>& sizes, int count);

/// Sizes of the jobs' input files in bytes (0 when a file cannot be examined).
std::vector<std::uintmax_t> input_sizes(const std::vector<ScanJob>& jobs);

/// What a task keeps of a discovered run.
struct ShareSummary {
    std::size_t scans = 0;           ///< scans in this task's share
    std::size_t total_scans = 0;     ///< scans of the whole run
    std::uintmax_t bytes = 0;        ///< input bytes of the share
    std::uintmax_t total_bytes = 0;  ///< input bytes of the whole run
};

/// --resume was refused: the output folder holds no plan of a stopped run, or
/// one made with other settings or inputs.
class ResumeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// "<stem>.plan": the plan of a run on its own, in the format of a task's plan
/// (as part 1 of 1), so that --resume can tell whether it continues the same run.
std::string run_plan_name(Tool tool);

/// A run on its own: writes its plan into the output folder. With
/// request.resume it checks the plan found there instead (ResumeError when
/// missing, or when the settings or inputs differ) and takes over the stopped
/// run's time stamp, which names a mesh run's summary (meta_data_path is set to
/// it). Returns the run's stamp. Throws LscError (stage "Saving plan") when the
/// plan cannot be written.
std::string prepare_run(RunRequest& request, const std::string& started);

/// Turns a discovered request into task `shard` of a sharded run: keeps only the
/// share's jobs (in discovery order), points meta_data_path at the part summary,
/// tags the task's error files, removes a part summary left by an earlier
/// attempt of the same task and writes the task's plan. `started` is the run's
/// time stamp (the one a single run would put in its summary name). With
/// request.resume the part summary is kept and the task's plan checked as
/// prepare_run does (ResumeError).
/// Throws LscError when the earlier part summary cannot be removed or the plan
/// cannot be written.
ShareSummary prepare_shard(RunRequest& request, const Shard& shard, const std::string& started);

/// Outcome of merging the parts found in an output folder.
struct MergeResult {
    bool ok = false;
    std::string summary_path;           ///< the summary written (when ok)
    std::size_t rows = 0;               ///< rows written (when ok)
    std::string report_path;            ///< the whole run's report.html (when written)
    std::size_t report_rows_missing = 0;  ///< scans no task page showed (named only)
    std::string report_problem;         ///< why the report was not written ("" when it was)
    int parts = 0;                      ///< N of the merged run
    std::vector<std::string> problems;  ///< why the merge was refused (when !ok)
};

/// Merges the part summaries in `output_dir` into the run summary with the
/// tool's own file name, rows in discovery order, and the tasks' report pages
/// into the run's report.html (the task pages stay, so a task can be run again
/// and merged again). Refuses (and writes nothing) when parts are missing,
/// belong to different runs, or miss or repeat scans; every problem names the
/// parts and scans concerned. With `refuse` (another check failed) the parts
/// are checked the same way and nothing is written either.
MergeResult merge_parts(const std::string& output_dir, bool refuse = false);

}  // namespace lsc
