/*
 * Carries one batch from parsed options to an exit status. Options are checked one after another
 * and the first refusal ends the call; then the request is formed, the scans are discovered and,
 * for a sharded run, cut down to this task's share before the tool's driver gets them. The driver
 * reports back through a progress sink, whose counters supply the final line and the status.
 */
#include "cli/batch_command.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "base/memory_budget.h"
#include "batch/cloudlight.h"
#include "batch/meshlight.h"
#include "batch/shard.h"

namespace lsc::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Shows each progress text with the scan counter and the elapsed time.
class TerminalProgress : public ProgressSink {
public:
    explicit TerminalProgress(bool quiet) : quiet_(quiet), start_(Clock::now()) {}

    void set_text(const std::string& text) override {
        if (quiet_) return;
        char head[64];
        if (total_ > 0) {
            // The index counts from 0, so index 0 of 12 after 3.2 s starts the line with "[1/12
            // 3.200s] ". Until scan_started has given a total, only the time is shown.
            std::snprintf(head, sizeof head, "[%zu/%zu %9.3fs] ", index_ + 1, total_, elapsed());
        } else {
            std::snprintf(head, sizeof head, "[%9.3fs] ", elapsed());
        }
        std::cout << head << text << std::endl;
    }
    void scan_started(std::size_t index, std::size_t total) override {
        index_ = index;
        total_ = total;
    }
    // Counts even under --quiet, because run_batch takes its exit status from failed_.
    void scan_finished(std::size_t, bool ok) override { ok ? ++done_ : ++failed_; }

    std::size_t done() const { return done_; }
    std::size_t failed() const { return failed_; }
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    bool quiet_;
    Clock::time_point start_;
    std::size_t index_ = 0, total_ = 0, done_ = 0, failed_ = 0;
};

void say(const std::string& message) { std::cerr << "lithoscribe-batch: " << message << "\n"; }

std::string extension_list(Tool tool) {
    std::string list;
    for (const std::string& e : tool_extensions(tool)) list += (list.empty() ? "" : " ") + e;
    return list;
}

}  // namespace

int run_batch(Tool tool, const RunOptions& options) {
    if (options.input_dir.empty()) {
        say("INPUT_DIR is required (the folder holding the scans); see --help");
        return kExitRefused;
    }
    Shard shard;
    if (!options.shard.empty()) {
        if (options.output.empty()) {
            // A generated folder name carries the start time, which differs per task.
            say("--shard needs an --output folder shared by all tasks");
            return kExitRefused;
        }
        try {
            shard = parse_shard(options.shard);
        } catch (const ShardError& e) {
            say(e.what());
            return kExitRefused;
        }
    }

    // Stays 0 when --max-memory is left out, and the request then carries 0.
    std::uint64_t max_memory_bytes = 0;
    if (!options.max_memory.empty()) {
        const std::optional<std::uint64_t> bytes = base::parse_memory_size(options.max_memory);
        if (!bytes) {
            say("--max-memory: \"" + options.max_memory +
                "\" is not a size (give e.g. 8G, 512M or a number of bytes)");
            return kExitRefused;
        }
        max_memory_bytes = *bytes;
    }

    // Read once and used for both the request and the shard's time stamp; two readings could
    // straddle a tick and disagree.
    const auto now = std::chrono::system_clock::now();
    FormedRequest formed;
    try {
        formed = form_request(tool, to_tab_values(options), now);
    } catch (const SettingsError& e) {
        say(option_error(e));
        return kExitRefused;
    } catch (const InputFolderError&) {
        say("INPUT_DIR: \"" + options.input_dir + "\" is not an existing folder");
        return kExitRefused;
    } catch (const OutputFolderError&) {
        say("--output: \"" + options.output + "\" is a file, not a folder");
        return kExitRefused;
    }
    RunRequest& request = formed.request;
    request.max_memory_bytes = max_memory_bytes;
    request.files = discover_scans(tool, request.data_path, request.save_path);
    if (!options.quiet) {
        std::cout << "Input:  " << request.data_path << "\nOutput: " << request.save_path << "\n";
        // An empty result is no refusal: the code goes on and still calls the driver, with no
        // files.
        if (request.files.empty()) {
            std::cout << "No scans found: no " << extension_list(tool) << " files below "
                      << request.data_path << std::endl;
        } else {
            std::cout << request.files.size() << " scan(s) found" << std::endl;
        }
    }
    if (!options.shard.empty()) {
        try {
            // Must follow discovery, since the split is computed over all scans, and precede the
            // driver, since it trims request.files to the share and points meta_data_path at the
            // part summary. The scan count printed above is therefore the whole run's.
            const ShareSummary share = prepare_shard(request, shard, time_stamp(now));
            if (!options.quiet) {
                std::cout << "Share " << shard.index << " of " << shard.count << ": "
                          << share.scans << " scan(s), " << share.bytes << " of "
                          << share.total_bytes << " input bytes" << std::endl;
            }
        } catch (const std::exception& e) {
            say(std::string("the run stopped: ") + e.what());
            return kExitRunStopped;
        }
    }

    // The clock starts here, so the elapsed times leave out discovery and the shard's preparation.
    TerminalProgress progress(options.quiet);
    try {
        if (tool == Tool::Cloudlight) {
            cloudlight::start_cl(request, progress);
        } else {
            meshlight::start_ml(request, progress);
        }
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so it has to be caught first to get this
        // plain message.
        say("the run stopped: out of memory");
        return kExitRunStopped;
    } catch (const std::exception& e) {
        say(std::string("the run stopped: ") + e.what());
        return kExitRunStopped;
    }
    // Printed even under --quiet.
    std::printf("%zu scan(s) done, %zu failed in %.1f s. Summary: %s\n", progress.done(),
                progress.failed(), progress.elapsed(), request.meta_data_path.c_str());
    // One failed scan among 40 is enough for kExitScansFailed; a run in which no scan was reported
    // finished has failed() at 0 and counts as completed.
    return progress.failed() > 0 ? kExitScansFailed : kExitCompleted;
}

}  // namespace lsc::cli
