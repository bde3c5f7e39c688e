/*
 * Joins the parts left by a sharded run's tasks into one result and turns the outcome into
 * messages and an exit status. Control runs straight through run_merge: it checks that a folder
 * was named, compares the tasks' run records, merges the parts, and saves the joined record last.
 * Problems from both steps are printed together. Refusals and warnings go to stderr, the success
 * lines to stdout.
 */
#include "cli/merge.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <iostream>

#include "base/safe_write.h"
#include "batch/run_record.h"
#include "batch/run_request.h"
#include "batch/shard.h"
#include "cli/run_options.h"

namespace fs = std::filesystem;

namespace lsc::cli {

void add_merge_options(CLI::App& command, MergeOptions& o) {
    command.add_option("OUT", o.output, "the run's output folder (the --output of its tasks)");
    command.add_flag("-q,--quiet", o.quiet, "print nothing when the merge succeeds");
}

std::string merge_status_help() {
    // The digits repeat kExitCompleted, kExitMergeRefused and kExitRefused by hand, so a changed
    // constant must be changed here too.
    return "Exit status:\n"
           "  0  the parts were merged into the run summary and report.html\n"
           "  1  refused: parts or scans are missing or repeated; nothing was written\n"
           "  2  the command line was refused";
}

int run_merge(const MergeOptions& options) {
    const auto say = [](const std::string& m) { std::cerr << "lithoscribe-batch merge: " << m; };
    // add_merge_options does not mark OUT as required, so a missing one gets past the parser and
    // is caught here, before any file is touched.
    if (options.output.empty()) {
        say("OUT is required (the output folder of the sharded run); see --help\n");
        return kExitRefused;
    }
    MergeResult r;
    RecordMerge records;
    const std::string output = repair_text(options.output);
    try {
        // Parts made by other versions of the software must not become one run:
        // the parts are checked in full (their problems name the scans), and
        // nothing is written while the tasks' run records disagree.
        records = merge_run_records(output);
        r = merge_parts(output, !records.problems.empty());
        // The joined record is saved only after a successful merge. With no records found there is
        // nothing to save, and the merge still succeeds.
        if (r.ok && records.parts > 0) {
            base::save_text((fs::path(output) / run_record_name("")).string(),
                            run_record_json(records.record), kRunRecordStage);
        }
    } catch (const std::exception& e) {
        say(std::string(e.what()) + "\n");
        return kExitMergeRefused;
    }
    if (!r.ok) {
        say("refused, nothing written:\n");
        for (const auto& p : r.problems) std::cerr << "- " << p << "\n";
        for (const auto& p : records.problems) std::cerr << "- " << p << "\n";
        // Without part problems the refusal comes from the run records alone, so the advice asks
        // for the same program and leaves N open. Otherwise N is filled in from the part count: 4
        // parts print "--shard K/4".
        if (r.problems.empty()) {
            std::cerr << "Re-run the tasks concerned (--shard K/N with the same options and "
                         "the same lithoscribe-batch) and merge again.\n";
        } else if (r.parts > 0) {
            std::cerr << "Re-run the tasks concerned (--shard K/" << r.parts
                      << " with the same options; add --resume to keep the scans they "
                         "finished) and merge again.\n";
        }
        return kExitMergeRefused;
    }
    if (!options.quiet) {
        std::cout << "Merged " << r.parts << " part(s), " << r.rows
                  << " scan(s). Summary: " << r.summary_path << "\n";
        if (!r.report_path.empty()) std::cout << "Report: " << r.report_path << "\n";
    }
    // Report trouble is told even under --quiet, but the exit status stays 0.
    if (!r.report_problem.empty()) say("the run report was not written: " + r.report_problem + "\n");
    if (r.report_rows_missing > 0) {
        say("the run report shows " + std::to_string(r.report_rows_missing) +
            " scan(s) by name only: their task's report page is missing\n");
    }
    return kExitCompleted;
}

}  // namespace lsc::cli
