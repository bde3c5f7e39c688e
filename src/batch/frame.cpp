#include "batch/frame.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <typeinfo>

#include "base/memory.h"
#include "base/safe_write.h"
#include "base/stage_memory.h"
#include "batch/report.h"
#include "batch/run_record.h"
#include "batch/shard.h"

namespace fs = std::filesystem;

namespace lsc {

ScanContext::ScanContext(const RunRequest& request, const ScanJob& job, ProgressSink& sink,
                         MetaData& meta, std::string scan_folder)
    : request_(request), job_(job), sink_(sink), meta_(meta), scan_folder_(std::move(scan_folder)) {}

namespace {
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores the stop request");
}  // namespace

void request_stop(int signal) noexcept { g_stop_signal.store(signal); }
int stop_requested() noexcept { return g_stop_signal.load(); }
void clear_stop() noexcept { g_stop_signal.store(0); }

RunStopped::RunStopped(int signal, std::size_t finished, std::size_t total)
    : std::runtime_error("stopped by signal " + std::to_string(signal) + " after " +
                         std::to_string(finished) + " of " + std::to_string(total) + " scans"),
      signal_(signal), finished_(finished), total_(total) {}

void ScanContext::stage(const std::string& label) {
    if (const int signal = stop_requested()) throw RunStopped(signal, 0, 0);
    stage_ = label;
    // The free memory between the heap's blocks goes back to the system as a
    // stage starts: a stage's rasters seldom fit the gaps the last one left,
    // and kept they would stay resident beside them (16M-point scans: about
    // 300 MB, a tenth of the peak). Memory freed within a stage is still
    // reused as it is.
    release_free_memory();
    base::StageMemory::instance().begin(label);
    sink_.set_text(job_.scan_id + ": " + label + "...");
}

void ScanContext::release_free_memory() const {
    if (release_between_stages_) base::release_free_memory();
}

std::string scan_folder_path(const ScanJob& job) {
    return base::join_path(job.save_path, job.scan_id);
}

std::vector<std::pair<std::string, Cell>> request_settings(const RunRequest& r) {
    const auto whole = [](auto v) { return Cell{static_cast<std::int64_t>(v)}; };
    return {{"tool", std::string(r.tool == Tool::Meshlight ? "mesh" : "cloud")},
            {"data_path", r.data_path},
            {"save_path", r.save_path},
            {"visualize_steps", r.visualize_steps},
            {"downsample_mesh", r.downsample_mesh},
            {"voxel_multiplier", r.voxel_multiplier},
            {"fill_holes", r.fill_holes},
            {"depth_size", whole(r.depth_size)},
            {"flip", r.flip},
            {"update_resolution", r.update_resolution},
            {"scale_multiplier", r.scale_multiplier},
            {"array", r.array},
            {"export_rgb", r.export_rgb},
            {"export_grey", r.export_grey},
            {"img_type", r.img_type},
            {"transparency", r.transparency},
            {"clean_noise", r.clean_noise},
            {"auto_rotate", r.auto_rotate},
            {"dpi", whole(r.dpi)},
            {"relief", r.relief},
            {"relief_radius", whole(r.relief_radius)},
            {"max_memory_bytes", whole(r.max_memory_bytes)}};
}

void create_panel_folder(const std::string& path, bool array) {
    const fs::path root(path);
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_directory(root, ec)) {
        return;  // something else of that name: left alone, the scan's writes will fail
    }
    fs::create_directories(root);
    for (const char* sub : {"topo_maps", "enhanced_topo_maps", "blended_maps"}) {
        fs::create_directories(root / sub);
    }
    if (array) fs::create_directories(root / "arrays");
}

namespace {

// Whether `outer` is `inner` or one of the folders above it.
bool holds_folder(const std::string& outer, const std::string& inner) {
    std::error_code ec;
    const fs::path o = fs::weakly_canonical(fs::path(outer), ec);
    if (ec) return false;
    fs::path i = fs::weakly_canonical(fs::path(inner), ec);
    if (ec) return false;
    const auto trim = [](fs::path p) { return p.filename().empty() ? p.parent_path() : p; };
    const fs::path ot = trim(o);
    for (fs::path p = trim(i);; p = p.parent_path()) {
        if (p == ot) return true;
        if (p == p.parent_path() || p.empty()) return false;
    }
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Writes one scan's failure report next to its scan folder and returns its path
// ("" when it could not be written). A report written earlier in this run under
// the same name (two failures in one second) is appended to, never replaced.
// Processes sharing the output folder carry their own tag in the name, so their
// reports never meet in one file.
std::string write_error_file(const ScanJob& job, const std::string& tag, const std::string& stage,
                             const std::exception_ptr& e, std::set<std::string>& written) {
    const std::string folder = job.save_path;
    const std::string path =
        base::join_path(folder, "error_" + time_stamp(std::chrono::system_clock::now()) +
                                    (tag.empty() ? "" : "_" + tag) + ".txt");
    std::string report = "scan: " + job.scan_id + "\nfile: " + job.read_path + "\n";
    if (!stage.empty()) report += "stage: " + stage + "\n";
    report += exception_type_name(e) + ": " + exception_message(e) + "\n";

    std::error_code ec;
    if (!folder.empty()) fs::create_directories(fs::path(folder), ec);
    const bool append = written.count(path) > 0;
    std::ofstream f(path, append ? std::ios::app : std::ios::trunc);
    if (f) f << (append ? "\n" : "") << report;
    if (!f) {
        // The report must not cost the run (and the summary of the scans already
        // done): say it on standard error instead.
        std::cerr << "lithoscribe: cannot write error file " << path << "\n" << report;
        return "";
    }
    written.insert(path);
    return path;
}

// A resumed run: takes the rows of the scans the stopped run finished from its
// summary (the first jobs, in order, whose rows are whole and also in the run
// report) and returns how many there are.
std::size_t restore_finished(const RunRequest& request, MetaData& meta, RunReport& report,
                             ProgressSink& sink) {
    std::ifstream f(request.meta_data_path, std::ios::binary);
    if (!f) return 0;  // stopped before its first scan finished
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::vector<CsvRecord> records = split_csv(text);
    if (records.empty() || records[0].raw + "\n" != meta.header_csv()) {
        throw LscError("Resuming the run", request.meta_data_path,
                       "cannot resume: the summary does not hold this run's columns");
    }
    const std::size_t columns = meta.columns().size();
    std::vector<std::string> ids;
    for (std::size_t j = 1; j < records.size() && ids.size() < request.files.size(); ++j) {
        const auto& fields = records[j].fields;
        if (fields.size() != columns || fields[0] != request.files[ids.size()].scan_id) break;
        ids.push_back(fields[0]);
    }
    const std::size_t finished = report.resume(ids);
    std::vector<bool> failed(finished, false);
    for (std::size_t r = 0; r < finished; ++r) {
        const auto& fields = records[r + 1].fields;
        for (std::size_t c = 0; c < columns; ++c) {
            meta.record(meta.columns()[c].first, fields[c]);
            if (c > 0 && fields[c] == "ERROR") failed[r] = true;
        }
    }
    for (std::size_t r = 0; r < finished; ++r) {
        sink.scan_started(r, request.files.size());
        sink.scan_finished(r, !failed[r]);
    }
    return finished;
}

}  // namespace

std::string exception_type_name(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return demangle(typeid(ex).name());
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        return t ? demangle(t->name()) : std::string("unknown");
    }
}

std::string exception_message(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "";
    }
}

std::vector<std::pair<std::string, Cell>> setting_cells(const RunRequest& request) {
    const bool point_run = request.tool == Tool::Cloudlight;
    Cell downsampling = request.downsample_mesh ? Cell{request.voxel_multiplier}
                        : point_run             ? Cell{NoValue{}}
                                                : Cell{std::string("None")};
    return {{"rotation", std::string(request.auto_rotate ? "Auto"
                                     : request.flip      ? "Strict"
                                                         : "None")},
            {"cleaning", request.clean_noise},
            {"downsampling", std::move(downsampling)}};
}

namespace {

// Whether row r holds an "ERROR" cell: the scan failed.
bool row_failed(const MetaData& meta, std::size_t r) {
    for (const auto& [name, cells] : meta.columns()) {
        const auto* text = r < cells.size() ? std::get_if<std::string>(&cells[r]) : nullptr;
        if (text && *text == "ERROR") return true;
    }
    return false;
}

}  // namespace

void run_frame(const RunRequest& request, ProgressSink& sink, const ScanStages& stages) {
    sink.set_text("Organising input");
    const bool point_run = request.tool == Tool::Cloudlight;
    MetaData meta(point_run ? point_columns() : mesh_columns());

    // Marked as output so later runs over the input folder do not take our
    // files for scans. The input folder itself (or a folder above it) is never
    // marked: then each new scan folder is, instead.
    const bool mark_scan_folders = holds_folder(request.save_path, request.data_path);
    if (!mark_scan_folders) mark_output_folder(request.save_path);

    RunRecorder record(request);  // run.json: version, settings, times, counts
    RunReport report(request, request.save_path);
    std::set<std::string> error_files;
    std::string last_id;
    bool any_scan = false;
    const std::size_t total = request.files.size();
    std::size_t first = 0;
    if (request.resume) {
        first = restore_finished(request, meta, report, sink);
        std::size_t failed = 0;
        for (std::size_t r = 0; r < first; ++r) failed += row_failed(meta, r) ? 1 : 0;
        record.resumed(first - failed, failed);
        if (first > 0) {
            last_id = request.files[first - 1].scan_id;
            any_scan = true;
            sink.set_text("Resuming: " + std::to_string(first) + " of " + std::to_string(total) +
                          " scans finished before");
        }
    }
    // The summary as written so far: the header and the rows of finished scans.
    std::string summary = meta.header_csv();
    for (std::size_t r = 0; r < meta.rows(); ++r) summary += meta.row_csv(r);
    const auto save_summary = [&] {
        if (!any_scan) {
            // No scan folder made the output folder: make it for the header-only summary.
            std::error_code ec;
            fs::create_directories(fs::path(request.meta_data_path).parent_path(), ec);
        }
        write_summary_file(request.meta_data_path, summary);
    };

    int stopped = 0;
    std::string interrupted;  // the scan a stop came in the middle of
    for (std::size_t i = first; i < total && !(stopped = stop_requested()); ++i) {
        const ScanJob& job = request.files[i];
        sink.scan_started(i, total);
        const auto start = std::chrono::steady_clock::now();
        ScanContext ctx(request, job, sink, meta, scan_folder_path(job));
        ctx.set_thumbnails(report.begin_scan(job, ctx.scan_folder()));
        const std::size_t rows_before = meta.rows();
        bool ok = true;
        std::string error_file, message;
        try {
            std::error_code ec;
            const bool new_folder = !fs::exists(ctx.scan_folder(), ec);
            create_panel_folder(ctx.scan_folder(), request.array);
            if (new_folder && mark_scan_folders) mark_output_folder(ctx.scan_folder());
            meta.record("id", job.scan_id);
            for (auto& [column, cell] : setting_cells(request)) meta.record(column, cell);
            if (point_run) {
                meta.record("mesh_n_vertices", NoValue{});
                meta.record("mesh_edge_resolution", NoValue{});
                meta.record("coord_units_updated", NoValue{});
            }
            stages(ctx);  // the scan's rasters live in there and are released on return
            base::StageMemory::instance().end();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            meta.record("proc_time", Duration{took.count()});
            meta.fill_missing_with_error();
        } catch (const RunStopped& e) {
            // Stopped between two stages: the scan gets no row, and is done
            // again when the run is resumed.
            stopped = e.signal();
            meta.keep_rows(rows_before);
            interrupted = job.scan_id + ": ";
            break;
        } catch (...) {
            ok = false;
            const std::exception_ptr failure = std::current_exception();
            error_file =
                write_error_file(job, request.task_tag, ctx.current_stage(), failure, error_files);
            message = exception_message(failure);
            if (message.empty()) message = exception_type_name(failure);
            if (meta.rows() == rows_before) meta.record("id", job.scan_id);
            meta.fill_missing_with_error();
        }
        // The page first: a resumed run takes only the scans that have their
        // row in both.
        report.end_scan(meta, job, !ok, ctx.current_stage(), message, error_file);
        summary += meta.row_csv(meta.rows() - 1);
        any_scan = true;
        save_summary();
        record.scan_finished(ok);
        last_id = job.scan_id;
        sink.scan_finished(i, ok);
    }

    const std::string prefix = any_scan ? last_id + ": " : "";
    if (stopped) {
        save_summary();  // also when no scan finished: the run's record exists
        sink.set_text((interrupted.empty() ? prefix : interrupted) + "Stopped...");
        throw RunStopped(stopped, meta.rows(), total);
    }
    sink.set_text(prefix + kSummaryStage + "...");
    save_summary();
    report.finish();
    record.finish();
    sink.set_text(prefix + "Processing finished...");
}

}  // namespace lsc
