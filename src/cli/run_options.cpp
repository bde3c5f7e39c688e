/*
 * Connects the batch command line to the settings a tool tab would hold. Parsing fills a
 * RunOptions, to_tab_values turns that into widget values, and option_error translates a refused
 * setting back into the option the user typed. Numeric options stay text throughout, so an empty
 * string can mean "not given" and a bad number can be quoted exactly as typed.
 */
#include "cli/run_options.h"

#include <CLI/CLI.hpp>

namespace lsc::cli {

void add_run_options(CLI::App& command, RunOptions& o, Tool tool) {
    command.add_option("INPUT_DIR", o.input_dir,
                       "folder holding the scans, walked recursively (required)");
    // The handle is kept because --shard, declared further down, refers to this option.
    CLI::Option* output =
        command
            .add_option("-o,--output", o.output,
                        "output folder; without it a name is generated under INPUT_DIR/LSC/")
            ->type_name("DIR");
    command
        .add_option("--downsample", o.downsample,
                    "simplify by vertex clustering (meshes) or voxel down-sampling (points); "
                    "MULT is the voxel multiplier")
        ->type_name("MULT");
    command.add_option("--scale", o.scale, "multiply every coordinate by MULT (change of units)")
        ->type_name("MULT");
    // IsMember as used here matches case exactly, so "Strict" is refused at parsing and
    // to_tab_values can compare with the lower-case words alone.
    command
        .add_option("--rotate", o.rotate,
                    "auto: align by principal axes; strict: fixed half-turn about x")
        ->check(CLI::IsMember({"auto", "strict"}));
    command.add_flag("--clean", o.clean, "remove sparse outlier points");
    // For another tool --fill is never declared: o.fill stays empty, the fill box stays unticked,
    // and a typed --fill is an argument no option takes.
    if (tool == Tool::Meshlight) {
        command
            .add_option("--fill", o.fill,
                        "fill holes by Poisson reconstruction with octree depth DEPTH")
            ->type_name("DEPTH");
    }
    command.add_option("--type", o.type, "image sets to write: both, rgb or grey (default both)")
        ->check(CLI::IsMember({"both", "rgb", "grey"}));
    command.add_option("--ext", o.ext, "image format: png, jpg or tif (default png)")
        ->check(CLI::IsMember({"png", "jpg", "tif"}));
    command.add_flag("--transparent", o.transparent,
                     "no-data pixels transparent (PNG colour key)");
    command.add_flag("--arrays", o.arrays, "also write point files (.pcd) and arrays (.npz)");
    command.add_flag("--preview", o.preview, "open a viewer window after each preparation step");
    command.add_flag("-q,--quiet", o.quiet, "print only the final line");
    // CLI11 refuses --shard unless --output is given too, since the tasks must meet in one named
    // folder. The K/N form itself is not checked here.
    command
        .add_option("--shard", o.shard,
                    "process only share K of N (balanced by file size) into the shared --output "
                    "folder and write summary part K there; 'merge' joins the parts")
        ->type_name("K/N")
        ->needs(output);
    command
        .add_option("--max-memory", o.max_memory,
                    "memory one scan may plan for, e.g. 8G or 512M (K, M, G, T: powers of 1024; "
                    "a plain number is bytes); a scan that would need more fails alone and the "
                    "run goes on. Default: 3/4 of the least of physical memory, the control "
                    "group's limit (Slurm, containers) and ulimit -v")
        ->type_name("SIZE");
}

// Quiet, shard and max_memory have no widget counterpart and are not carried over; a caller has to
// read them from RunOptions itself.
TabValues to_tab_values(const RunOptions& o) {
    TabValues v;
    v.input_dir = o.input_dir;
    v.output_dir = o.output;
    // The text alone decides the tick: "--downsample 2" gives downsample = true with multiplier
    // "2", while an empty string leaves the box unticked and the entry empty.
    v.downsample = !o.downsample.empty();
    v.voxel_multiplier = o.downsample;
    v.update_resolution = !o.scale.empty();
    v.scale_multiplier = o.scale;
    v.rotate = !o.rotate.empty();
    // Without --rotate this still says AUTO, but v.rotate is then false.
    v.rotation = o.rotate == "strict" ? "STRICT" : "AUTO";
    v.clean_noise = o.clean;
    v.fill = !o.fill.empty();
    v.octree_depth = o.fill;
    v.output_type = o.type == "rgb" ? "RGB" : o.type == "grey" ? "GREY" : "BOTH";
    v.img_type = o.ext;
    v.transparency = o.transparent;
    v.array = o.arrays;
    v.visualize = o.preview;
    return v;
}

std::string option_error(const SettingsError& e) {
    // These strings must equal the field names SettingsError carries. A field not matched here
    // falls through to the error's own text, which names no option.
    if (e.field() == "Voxel Multiplier") {
        return "--downsample: \"" + e.text() + "\" is not a number";
    }
    if (e.field() == "Scale Multiplier") return "--scale: \"" + e.text() + "\" is not a number";
    if (e.field() == "Octree Depth") {
        return "--fill: \"" + e.text() + "\" is not a whole number";
    }
    return e.what();
}

std::string unknown_arguments(const std::vector<std::string>& left_over) {
    std::string options, others;
    for (const std::string& a : left_over) {
        // A lone "-" counts as an ordinary argument, whereas "-5" is listed as an option.
        std::string& list = a.size() > 1 && a[0] == '-' ? options : others;
        list += (list.empty() ? "" : ", ") + a;
    }
    std::string message;
    if (!options.empty()) {
        // A ", " in the joined list means more than one entry and selects the plural. For example,
        // "--x", "y" and "z" give "unknown option --x; unexpected arguments y, z".
        message = (options.find(", ") == std::string::npos ? "unknown option " : "unknown options ") +
                  options;
    }
    if (!others.empty()) {
        message += (message.empty() ? "" : "; ") +
                   std::string(others.find(", ") == std::string::npos ? "unexpected argument "
                                                                      : "unexpected arguments ") +
                   others;
    }
    return message;
}

std::string exit_status_help() {
    // These numbers are plain text beside the ExitStatus enum, and both must be kept in step.
    return "Exit status:\n"
           "  0  the run completed and every scan completed (also when no scan was found)\n"
           "  1  the run stopped before its end\n"
           "  2  the command line or a setting was refused; nothing was run\n"
           "  4  the run completed but some scans failed (see the summary and error files)";
}

}  // namespace lsc::cli
