// The run record: a small JSON file beside the run summary that says which
// version of the software made the output folder, with which settings, from
// which input folder, when, and how many scans were done and failed:
//
//   {
//     "version": "0.1.0 (git 53c25e5)",
//     "settings": {"tool": "mesh", "data_path": "/scans/", ...},
//     "started": "2026-12-17T23:50:13+01:00",
//     "finished": "2026-12-17T23:58:40+01:00",
//     "input": "/scans",
//     "scans_done": 41,
//     "scans_failed": 1
//   }
//
// "version" is the text --version prints after the program's name; times are
// local ISO 8601 with the offset. The record is written when the run starts
// ("finished": null, so a run that stopped is seen as such) and again when its
// summary has been written. A task of a sharded run writes "run_part_K_of_N.json";
// the merge joins the parts into the run's "run.json".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "batch/run_request.h"

namespace lsc {

/// Stage of every error raised while a run record is written.
inline constexpr const char* kRunRecordStage = "Saving run record";

/// "run.json", or "run_<tag>.json" for one task of a run whose tasks share the
/// output folder (tag "part_K_of_N").
std::string run_record_name(const std::string& task_tag);

/// `text` as a JSON string, quotes included: quote, backslash and control
/// characters escaped; bytes that are not UTF-8 become U+FFFD (file names are
/// bytes, JSON is UTF-8).
std::string json_string(std::string_view text);

/// Local time in ISO 8601 with its offset from UTC: "2026-12-17T23:50:13+01:00".
std::string iso_local_time(std::chrono::system_clock::time_point when);

/// Seconds since the epoch of an iso_local_time() text; false when `text` has
/// another form.
bool iso_time_seconds(const std::string& text, long long& seconds);

/// Every setting of the run as a JSON object, keyed by the request's field names
/// (the task's own summary name and tag left out: the same in every task of a run).
std::string settings_json(const RunRequest& request);

/// What a record holds; `finished` is "" while the run has not finished.
struct RunRecord {
    std::string version;
    std::string settings_json;
    std::string started;
    std::string finished;
    std::string input;
    std::size_t scans_done = 0;
    std::size_t scans_failed = 0;
};

/// The record as the file holds it.
std::string run_record_json(const RunRecord& record);

/// Reads a record file's text; "" on success, else what is wrong with it.
/// `settings_json` keeps the object's text as written.
std::string parse_run_record(const std::string& text, RunRecord& record);

/// Keeps one run's record file up to date: written at construction (when the
/// summary's folder exists by then) and by finish(), through a temporary name. A record that cannot be written is said
/// once on standard error and never fails the run.
class RunRecorder {
public:
    explicit RunRecorder(const RunRequest& request);
    void scan_finished(bool ok) { ++(ok ? record_.scans_done : record_.scans_failed); }
    /// A resumed run (whose record keeps the stopped run's start time): the scans
    /// the stopped run finished count as this run's.
    void resumed(std::size_t done, std::size_t failed);
    /// The run's summary has been written.
    void finish();

private:
    void write();

    std::string path_;  // "" = no record (the run has no summary path)
    RunRecord record_;
    bool warned_ = false;
};

/// The run record a sharded run's merge writes, from the records of the tasks
/// whose summary part lies in `output_dir`.
struct RecordMerge {
    std::vector<std::string> problems;  ///< why no record can be made
    RunRecord record;                   ///< when no problems
    int parts = 0;                      ///< the records merged
};

/// Joins the task records ("run_part_K_of_N.json") of the summary parts in
/// output_dir: the earliest start, the latest finish, the counts summed. Every
/// part with a summary must have a finished record, and all must name the same
/// version, settings and input folder; else `problems` says which parts differ.
/// Writes nothing.
RecordMerge merge_run_records(const std::string& output_dir);

}  // namespace lsc
