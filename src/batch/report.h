// The run report: one self-contained HTML page in the output folder showing the
// run at a glance (its settings and progress, one row per scan with thumbnails
// of the main pictures, the key numbers, and for a failed scan its stage and
// message). The frame rewrites it after every scan, so a long run can be
// watched in a browser while it goes.
//
// Cost: a small share of a scan's processor time (the thumbnails are taken
// inside the export sets; the rows and pages are rewritten). bench/report_bench.cpp
// times that work; the README's benchmark section gives the figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/meta_data.h"
#include "batch/run_request.h"
#include "imaging/thumbnail.h"

namespace lsc {

/// Stage of every error raised while a report page is written.
inline constexpr const char* kReportStage = "Saving report";
/// The page, directly in the run's output folder.
inline constexpr const char* kReportFile = "report.html";
/// The page of a run, or of one task of a run whose tasks share the output
/// folder ("report_<tag>.html"); the task's thumbnails carry the same tag.
std::string report_file_name(const std::string& task_tag);
/// The thumbnails, one folder beside the page. A scan's folder can never have
/// this name, since a scan_id holds no ".".
inline constexpr const char* kReportThumbnailFolder = "report.thumbs";

/// Text made safe for HTML content and quoted attribute values.
std::string html_escape(std::string_view text);
/// A relative path as a URL path: every byte other than letters, digits, "-",
/// ".", "_", "~" and "/" percent-encoded.
std::string url_path(std::string_view path);

/// One shown value: its text, the value it sorts by (NaN sorts last) and an
/// optional hover text.
struct ReportValue {
    std::string text;
    double sort = std::numeric_limits<double>::quiet_NaN();
    std::string title;
};

/// One picture of a scan: a thumbnail linking to the full-size image. Paths are
/// relative to the output folder; `thumb` is "" when no thumbnail was taken.
struct ReportPicture {
    std::string label;
    std::string thumb;
    std::size_t width = 0;
    std::size_t height = 0;
    std::string full;
};

/// One scan's row, in summary order.
struct ReportRow {
    std::size_t number = 0;  ///< 1-based row of the summary
    std::string scan_id;
    std::string source;  ///< the input file, relative to the input folder
    bool failed = false;
    std::vector<ReportPicture> pictures;
    ReportValue points, resolution, rotation, image_size, time;
    // A failed scan: the stage it failed in, its message and its error file
    // (relative to the output folder; "" when none could be written).
    std::string stage;
    std::string message;
    std::string error_file;
};

/// The run as the page shows it.
struct ReportRun {
    std::string tool;
    std::string input_folder;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string started;  ///< local start time, as text
    std::string version;  ///< the software's version text
    std::string host;     ///< the machine the run ran on
    std::string record;   ///< the run record (run.json) relative to the output folder
    std::size_t total = 0;  ///< scans in the run
    double seconds = 0;  ///< time since the start
    enum class State { Running, Finished, Stopped } state = State::Running;
    std::string summary;  ///< the summary CSV relative to the output folder, once written
    bool relief = false;  ///< the relief maps were made: a column for their composite
};

/// The whole page. Every text from the run is escaped; links are relative.
std::string report_html(const ReportRun& run, const std::vector<ReportRow>& rows);
/// One row of the page's table, with its line end.
std::string report_row_html(const ReportRow& row, std::size_t pictures);
/// The picture columns of a run's rows: depth, normal, two blends, and the relief
/// composite when the run made relief maps.
inline std::size_t report_pictures(const ReportRun& run) { return run.relief ? 5 : 4; }
/// The page around rows made by report_row_html, `failed` of them failed scans'.
std::string report_page(const ReportRun& run, const std::vector<std::string>& rows,
                        std::size_t failed);

/// The table rows of a page written by report_page, in order (a resumed run and
/// the merge of a sharded run's task pages take them over as they are).
std::vector<std::string> report_page_rows(const std::string& page);
/// A data attribute of such a row ("n", "scan" (escaped), "time", ...; "" when none).
std::string report_row_attr(const std::string& row, const std::string& name);
/// Whether the row is a failed scan's.
bool report_row_failed(const std::string& row);
/// The row with the number n in its first cell and its "n" attribute.
std::string renumbered_report_row(const std::string& row, std::size_t n);

/// The facts of a run the page shows that its request decides (tool, input
/// folder, settings, number of scans).
ReportRun report_run_of(const RunRequest& request);

/// Keeps a run's report up to date. A report that cannot be written is said once
/// on standard error and never fails the run.
class RunReport {
public:
    /// `output_folder` is the run's output folder ("" = no report). The page is
    /// written at once, or for a resumed run (request.resume) by resume().
    RunReport(const RunRequest& request, std::string output_folder);
    /// A run left before finish() (its summary could not be written, say) leaves a
    /// page that says it stopped.
    ~RunReport();
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    /// A scan starts: returns the tap its export sets offer their images to
    /// (nullptr without a report).
    pc_image::ThumbnailTap* begin_scan(const ScanJob& job, const std::string& scan_folder);
    /// The scan's row is complete in `meta` (its last row): stores its thumbnails
    /// and rewrites the page. For a failed scan, `stage`, `message` and the error
    /// file's path (absolute or as written; "" when none) say what went wrong.
    void end_scan(const MetaData& meta, const ScanJob& job, bool failed, const std::string& stage,
                  const std::string& message, const std::string& error_file);
    /// A resumed run: takes over the rows of the stopped run's page for the first
    /// of `scan_ids` (the scans with a row in the summary, in order) and returns
    /// how many it found, in order, from the first.
    std::size_t resume(const std::vector<std::string>& scan_ids);
    /// The summary has been written: the final page.
    void finish();

private:
    pc_image::ThumbnailTap* prepare_tap(const ScanJob& job, const std::string& scan_folder);
    void add_row(const MetaData& meta, const ScanJob& job, bool failed, const std::string& stage,
                 const std::string& message, const std::string& error_file);
    void write();
    void warn(const std::string& what);
    std::string relative(const std::string& path) const;

    const RunRequest& request_;
    std::string folder_;  // output folder ending in "/", or ""
    std::chrono::steady_clock::time_point start_;
    ReportRun run_;
    std::vector<std::string> rows_;  // as report_row_html made them
    std::size_t failed_ = 0;
    std::unique_ptr<pc_image::ThumbnailTap> tap_;
    std::vector<std::pair<std::string, std::string>> wanted_;  // thumbnail name -> full image
    bool warned_ = false;
};

}  // namespace lsc
