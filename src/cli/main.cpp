// lithoscribe-batch: runs a Meshlight or Cloudlight batch without the window,
// with the same settings, defaults, conversions and output naming as a tool tab.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "batch/frame.h"
#include "batch/meshlight.h"
#include "batch/run_request.h"
#include "cli/info.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shows each progress text with the scan counter and the elapsed time.
class TerminalProgress : public lsc::ProgressSink {
public:
    explicit TerminalProgress(bool quiet) : quiet_(quiet), start_(Clock::now()) {}

    void set_text(const std::string& text) override {
        if (quiet_) return;
        const double s = std::chrono::duration<double>(Clock::now() - start_).count();
        char head[64];
        if (total_ > 0) {
            std::snprintf(head, sizeof head, "[%zu/%zu %9.3fs] ", index_ + 1, total_, s);
        } else {
            std::snprintf(head, sizeof head, "[%9.3fs] ", s);
        }
        std::cout << head << text << std::endl;
    }
    void scan_started(std::size_t index, std::size_t total) override {
        index_ = index;
        total_ = total;
    }
    void scan_finished(std::size_t, bool ok) override { ok ? ++done_ : ++failed_; }

    std::size_t done() const { return done_; }
    std::size_t failed() const { return failed_; }
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    bool quiet_;
    Clock::time_point start_;
    std::size_t index_ = 0, total_ = 0, done_ = 0, failed_ = 0;
};

}  // namespace

namespace {

// lithoscribe-batch info [--points] FILE...
int info_main(int argc, char** argv) {
    CLI::App app{"Shows what LAS/LAZ files hold: version, point format, record length, point "
                 "count, scale, offset, the header's bounds and the bounds of the points."};
    app.name("lithoscribe-batch info");
    std::vector<std::string> files;
    bool points = false;
    app.add_option("files", files, "LAS or LAZ files")->required();
    app.add_flag("--points", points,
                 "write every point's x y z instead, one line per point (one file only)");
    CLI11_PARSE(app, argc, argv);
    return lsc::cli::run_info(files, points, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "info") return info_main(argc - 1, argv + 1);
    CLI::App app{
        "Turns every scan below INPUT_DIR into depth, normal, topo and blended images, "
        "optional point files and arrays, and a summary CSV - the same batch as the window's "
        "Meshlight (mesh) or Cloudlight (cloud) tab. An option left out is an unticked box."};
    app.name("lithoscribe-batch");

    std::string tool_name, input_dir, output_dir, downsample, scale, rotate, fill;
    std::string type = "both", ext = "png";
    bool clean = false, transparent = false, arrays = false, preview = false, quiet = false;

    app.add_option("tool", tool_name, "mesh (.obj .stl .ply) or cloud (.las .laz .pcd .xyz)")
        ->required()
        ->check(CLI::IsMember({"mesh", "cloud"}));
    app.add_option("input_dir", input_dir, "folder holding the scans (walked recursively)")
        ->required();
    app.add_option("-o,--output", output_dir,
                   "output folder; without it a name is generated under INPUT_DIR/LSC/");
    app.add_option("--downsample", downsample,
                   "simplify by vertex clustering (meshes) or voxel down-sampling (points); "
                   "MULT is the voxel multiplier")
        ->type_name("MULT");
    app.add_option("--scale", scale, "multiply every coordinate by MULT (change of units)")
        ->type_name("MULT");
    app.add_option("--rotate", rotate,
                   "auto: align by principal axes; strict: fixed half-turn about x")
        ->check(CLI::IsMember({"auto", "strict"}));
    app.add_flag("--clean", clean, "remove sparse outlier points");
    app.add_option("--fill", fill,
                   "meshes: fill holes by Poisson reconstruction with octree depth DEPTH")
        ->type_name("DEPTH");
    app.add_option("--type", type, "image sets to write: both, rgb or grey (default both)")
        ->check(CLI::IsMember({"both", "rgb", "grey"}));
    app.add_option("--ext", ext, "image format: png, jpg or tif (default png)")
        ->check(CLI::IsMember({"png", "jpg", "tif"}));
    app.add_flag("--transparent", transparent, "no-data pixels transparent (PNG colour key)");
    app.add_flag("--arrays", arrays, "also write point files (.pcd) and arrays (.npz)");
    app.add_flag("--preview", preview, "open a viewer window after each preparation step");
    app.add_flag("-q,--quiet", quiet, "print only the final line");
    CLI11_PARSE(app, argc, argv);

    const lsc::Tool tool = tool_name == "mesh" ? lsc::Tool::Meshlight : lsc::Tool::Cloudlight;
    if (tool == lsc::Tool::Cloudlight) {
        std::cerr << "lithoscribe-batch: point files (cloud) are not supported yet\n";
        return 3;
    }

    lsc::TabValues v;
    v.input_dir = input_dir;
    v.output_dir = output_dir;
    v.downsample = !downsample.empty();
    v.voxel_multiplier = downsample;
    v.update_resolution = !scale.empty();
    v.scale_multiplier = scale;
    v.rotate = !rotate.empty();
    v.rotation = rotate == "strict" ? "STRICT" : "AUTO";
    v.clean_noise = clean;
    v.fill = !fill.empty();
    v.octree_depth = fill;
    v.output_type = type == "rgb" ? "RGB" : type == "grey" ? "GREY" : "BOTH";
    v.img_type = ext;
    v.transparency = transparent;
    v.array = arrays;
    v.visualize = preview;

    lsc::FormedRequest formed;
    try {
        formed = lsc::form_request(tool, v, std::chrono::system_clock::now());
    } catch (const lsc::SettingsError& e) {
        std::cerr << "lithoscribe-batch: " << e.what() << "\n";
        return 2;
    } catch (const lsc::InputFolderError& e) {
        std::cerr << "lithoscribe-batch: " << e.what() << "\n";
        return 2;
    }
    lsc::RunRequest& request = formed.request;
    request.files = lsc::discover_scans(tool, request.data_path, request.save_path);
    if (!quiet) {
        std::cout << "Input:  " << request.data_path << "\nOutput: " << request.save_path << "\n"
                  << request.files.size() << " scan(s) found" << std::endl;
    }

    TerminalProgress progress(quiet);
    try {
        lsc::meshlight::start_ml(request, progress);
    } catch (const std::bad_alloc& e) {
        std::cerr << "lithoscribe-batch: the run stopped: out of memory\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "lithoscribe-batch: the run stopped: " << e.what() << "\n";
        return 1;
    }
    std::printf("%zu scan(s) done, %zu failed in %.1f s. Summary: %s\n", progress.done(),
                progress.failed(), progress.elapsed(), request.meta_data_path.c_str());
    return 0;
}
