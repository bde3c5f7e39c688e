#include "merge.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>

#include "batch/run_request.h"
#include "batch/shard.h"

namespace lsc::cli {

int merge_command(int argc, char** argv) {
    CLI::App app{
        "Merges the summary parts that the tasks of a sharded run (--shard K/N) wrote into "
        "OUT into the run summary a single run would have written, rows in discovery order. "
        "Refuses, and writes nothing, while parts or scans are missing or repeated."};
    app.name("lithoscribe-batch merge");
    std::string out_dir;
    bool quiet = false;
    app.add_option("out", out_dir, "the run's output folder (the --output of its tasks)")
        ->required();
    app.add_flag("-q,--quiet", quiet, "print nothing when the merge succeeds");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    MergeResult r;
    try {
        r = merge_parts(repair_text(out_dir));
    } catch (const std::exception& e) {
        std::cerr << "lithoscribe-batch merge: " << e.what() << "\n";
        return 1;
    }
    if (!r.ok) {
        std::cerr << "lithoscribe-batch merge: refused, nothing written:\n";
        for (const auto& p : r.problems) std::cerr << "- " << p << "\n";
        if (r.parts > 0) {
            std::cerr << "Re-run the tasks concerned (--shard K/" << r.parts
                      << " with the same options) and merge again.\n";
        }
        return 1;
    }
    if (!quiet) {
        std::cout << "Merged " << r.parts << " part(s), " << r.rows
                  << " scan(s). Summary: " << r.summary_path << "\n";
    }
    return 0;
}

}  // namespace lsc::cli
