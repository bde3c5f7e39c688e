// lithoscribe-batch: runs a Meshlight or Cloudlight batch without the window,
// with the same settings, defaults, conversions and output naming as a tool tab.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/version.h"
#include "cli/batch_command.h"
#include "cli/info.h"
#include "cli/merge.h"
#include "cli/run_options.h"

int main(int argc, char** argv) {
    lsc::base::reuse_freed_memory();
    using namespace lsc::cli;
    CLI::App app{
        "Turns every scan below INPUT_DIR into depth, normal, topo and blended images, "
        "optional point files and arrays, and a summary CSV - the same batch as the window's "
        "Meshlight (mesh) or Cloudlight (cloud) tab. An option left out is an unticked box."};
    app.name("lithoscribe-batch");
    app.footer(exit_status_help());
    app.set_version_flag("--version", lsc::version_line("lithoscribe-batch"),
                         "print the program's name and version and exit");
    // Arguments nobody takes are collected and reported after parsing, by name, also
    // when a command or INPUT_DIR is missing. Commands added below inherit this.
    app.allow_extras();

    RunOptions mesh_options;
    CLI::App* mesh = app.add_subcommand("mesh", "run a batch over meshes (.stl .ply .obj)");
    add_run_options(*mesh, mesh_options, lsc::Tool::Meshlight);
    mesh->footer(exit_status_help());

    RunOptions cloud_options;
    CLI::App* cloud = app.add_subcommand(
        "cloud", "run a batch over point files (.las .laz .xyz .pcd)");
    add_run_options(*cloud, cloud_options, lsc::Tool::Cloudlight);
    cloud->footer(exit_status_help());

    MergeOptions merge_options;
    CLI::App* merge = app.add_subcommand(
        "merge", "join the summary parts that the tasks of a sharded run (--shard) wrote into OUT");
    add_merge_options(*merge, merge_options);
    merge->footer(merge_status_help());

    std::vector<std::string> info_files;
    bool info_points = false;
    CLI::App* info = app.add_subcommand(
        "info", "show what LAS/LAZ files hold: version, point format, record length, point "
                "count, scale, offset, the header's bounds and the bounds of the points");
    info->add_option("files", info_files, "LAS or LAZ files")->required();
    info->add_flag("--points", info_points,
                   "write every point's x y z instead, one line per point, nothing else "
                   "(one file only)");
    info->footer(info_exit_status_help());

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitRefused;
    }
    if (const std::string unknown = unknown_arguments(app.remaining(true)); !unknown.empty()) {
        std::cerr << "lithoscribe-batch: " << unknown << "\nRun with --help for more information.\n";
        return kExitRefused;
    }

    // A batch starts again on a heap of huge pages where they pay (the
    // arguments are parsed once more, with the same outcome).
    if (mesh->parsed() || cloud->parsed()) lsc::base::heap_on_huge_pages(argv);
    if (mesh->parsed()) return run_batch(lsc::Tool::Meshlight, mesh_options);
    if (cloud->parsed()) return run_batch(lsc::Tool::Cloudlight, cloud_options);
    if (merge->parsed()) return run_merge(merge_options);
    if (info->parsed()) return run_info(info_files, info_points, std::cout, std::cerr);
    std::cerr << "lithoscribe-batch: a command is required: mesh, cloud, merge or info\n"
                 "Run with --help for more information.\n";
    return kExitRefused;
}
