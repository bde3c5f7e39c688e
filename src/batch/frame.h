// The batch frame shared by both drivers: progress, one folder and one summary
// row per scan, per-scan failure isolation, error files, the summary CSV.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/meta_data.h"
#include "batch/run_request.h"

namespace lsc::pc_image {
class ThumbnailTap;
}

namespace lsc {

/// What a scan's stage sequence sees of the frame.
class ScanContext {
public:
    ScanContext(const RunRequest& request, const ScanJob& job, ProgressSink& sink,
                MetaData& meta, std::string scan_folder);

    const RunRequest& request() const { return request_; }
    const ScanJob& job() const { return job_; }
    MetaData& meta() { return meta_; }
    /// The scan folder F (no trailing "/").
    const std::string& scan_folder() const { return scan_folder_; }

    /// Shows "{scan_id}: {label}..." and remembers the label for error reports.
    /// Throws RunStopped when a stop was asked.
    void stage(const std::string& label);
    const std::string& current_stage() const { return stage_; }

    /// Whether the heap's free memory goes back to the system as each stage
    /// starts and where a stage drops a large block (release_free_memory); on
    /// until the scan's size is known. A large scan needs it to keep its peak
    /// down. A small one is quicker keeping its freed memory for the next
    /// stage: every page handed back is zeroed again when next used.
    void set_release_between_stages(bool on) { release_between_stages_ = on; }
    /// Hands the heap's free memory back to the system, when this scan does.
    void release_free_memory() const;

    void record(const std::string& column, Cell cell) { meta_.record(column, std::move(cell)); }

    /// Where the preparation's console lines go (the host's choice; may be null).
    std::ostream* console() const { return sink_.console(); }

    /// Where the export sets offer their images for the run report (may be null).
    pc_image::ThumbnailTap* thumbnails() const { return thumbnails_; }
    void set_thumbnails(pc_image::ThumbnailTap* tap) { thumbnails_ = tap; }

private:
    const RunRequest& request_;
    const ScanJob& job_;
    ProgressSink& sink_;
    MetaData& meta_;
    std::string scan_folder_;
    std::string stage_;
    bool release_between_stages_ = true;
    pc_image::ThumbnailTap* thumbnails_ = nullptr;
};

using ScanStages = std::function<void(ScanContext&)>;

/// Asks the running frame to stop, for `signal` (SIGINT, SIGTERM). Safe to call
/// from a signal handler: it only stores the number. The frame looks at it before
/// each scan and at each stage of a scan, so every file is either written whole
/// or not at all, and a scan stopped half-way leaves no row.
void request_stop(int signal) noexcept;
/// The signal of a pending stop request, or 0.
int stop_requested() noexcept;
/// Forgets a stop request (a new run in the same process).
void clear_stop() noexcept;

/// Leaves run_frame after a stop request. The summary at the request's
/// meta_data_path then holds the row of every finished scan, the run report says
/// the run stopped, and the scan under way has no row.
class RunStopped : public std::runtime_error {
public:
    RunStopped(int signal, std::size_t finished, std::size_t total);
    int signal() const { return signal_; }
    std::size_t finished() const { return finished_; }  ///< scans with a row
    std::size_t total() const { return total_; }

private:
    int signal_;
    std::size_t finished_;
    std::size_t total_;
};

/// Runs the frame over request.files with the tool's columns and stage sequence.
/// Failures inside a scan are recorded; a failure writing an error file or the
/// summary leaves this function. The summary is rewritten (whole, under a
/// temporary name first) after every scan, so it always holds the rows of the
/// scans finished so far. Throws RunStopped after a stop request.
void run_frame(const RunRequest& request, ProgressSink& sink, const ScanStages& stages);

/// The run's settings as every row records them: "rotation", "cleaning" and
/// "downsampling", in this order.
std::vector<std::pair<std::string, Cell>> setting_cells(const RunRequest& request);

/// Every setting of a request, under the request's field names and in its
/// field order (the tool as "mesh" or "cloud"). The run record and the run's
/// plan are both made from this one list.
std::vector<std::pair<std::string, Cell>> request_settings(const RunRequest& request);

/// Creates the scan folder with "topo_maps", "enhanced_topo_maps", "blended_maps"
/// and (when array) "arrays". An existing folder is kept as it is and only gains
/// the sub-folders it lacks.
void create_panel_folder(const std::string& path, bool array);

/// The scan folder of a job: save_path joined with scan_id.
std::string scan_folder_path(const ScanJob& job);

/// Demangled type name of the exception held by e (e.g. "lsc::LscError").
std::string exception_type_name(const std::exception_ptr& e);
/// Message of the exception held by e ("" for non-standard exceptions).
std::string exception_message(const std::exception_ptr& e);

}  // namespace lsc
