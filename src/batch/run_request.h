// Run launch: the settings of one run, forming them from a tool tab's widget
// values, the generated output folder name, path text repair and scan discovery.
#pragma once

#include <chrono>
#include <cstddef>
#include <iostream>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lsc {

enum class Tool { Meshlight, Cloudlight };

/// One discovered input file.
struct ScanJob {
    std::string scan_id;    ///< file name up to its first "."
    std::string read_path;  ///< folder path joined with the file name
    std::string save_path;  ///< folder that receives the scan's own folder
};

/// The tab's progress label as a driver sees it: replace the shown text and let
/// the host bring itself up to date before the driver goes on.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void set_text(const std::string& text) = 0;
    /// Called before scan `index` (0-based) of `total` starts; hosts may show a counter.
    virtual void scan_started(std::size_t /*index*/, std::size_t /*total*/) {}
    /// Called after scan `index` ends; `ok` is false when it failed (error file written).
    virtual void scan_finished(std::size_t /*index*/, bool /*ok*/) {}
    /// Where the point preparation's console lines ("running pcd conv",
    /// "Orig Res: ...") go: standard output, or nowhere (nullptr).
    virtual std::ostream* console() { return &std::cout; }
};

/// A sink that shows nothing (tests, scripted use).
class NullProgress : public ProgressSink {
public:
    void set_text(const std::string&) override {}
    std::ostream* console() override { return nullptr; }
};

/// Every setting of one run (field names are the drivers' parameter names).
struct RunRequest {
    Tool tool = Tool::Meshlight;
    std::string data_path;       ///< input folder, ending in "/"
    std::string save_path;       ///< output folder, ending in "/"
    std::string meta_data_path;  ///< run summary CSV
    bool visualize_steps = false;
    bool downsample_mesh = false;
    double voxel_multiplier = 1.0;
    bool fill_holes = false;  ///< Meshlight only
    int depth_size = 9;       ///< Meshlight only
    bool flip = false;        ///< flip_mesh (Meshlight) or flip_pcd (Cloudlight)
    bool update_resolution = false;
    double scale_multiplier = 1.0;
    bool array = false;
    std::vector<ScanJob> files;
    bool export_rgb = true;
    bool export_grey = true;
    std::string img_type = "png";
    bool transparency = false;
    bool clean_noise = false;
    bool auto_rotate = false;
    int dpi = 900;
    bool relief = false;    ///< also write the relief maps
    int relief_radius = 10; ///< their horizon search radius, in cells (1-100)
    /// Set when several processes share the output folder (task K of a run split
    /// over N tasks: "part_K_of_N"): the files every task would write under the
    /// same name carry it, e.g. "error_<stamp>_<tag>.txt". Empty for a run on its
    /// own ("error_<stamp>.txt").
    std::string task_tag;
    /// Continue a stopped run: the scans whose rows the summary at meta_data_path
    /// already holds (the first ones in discovery order, also shown in the run
    /// report) keep those rows and are not processed again.
    bool resume = false;
    /// The memory a scan may plan for, in bytes (--max-memory); 0 = the default
    /// share of what the process may use (base/memory_budget.h).
    std::uint64_t max_memory_bytes = 0;
};

/// The values of a tool tab's widgets, as the window (or the headless runner) holds them.
struct TabValues {
    std::string input_dir;   ///< Input Directory text
    std::string output_dir;  ///< Output Directory text ("" = generate a name)
    bool downsample = false;               ///< "Downsample Data"
    std::string voxel_multiplier;          ///< "Voxel Multiplier" entry text
    bool update_resolution = false;        ///< "Update Resolution"
    std::string scale_multiplier;          ///< "Scale Multiplier" entry text
    bool rotate = false;                   ///< "Rotate Data"
    std::string rotation = "AUTO";         ///< its combo box text
    bool clean_noise = false;              ///< "Outlier Removal"
    bool transparency = false;             ///< "Transparent Background"
    std::string output_type = "BOTH";      ///< "Output Type" combo text
    std::string img_type = "png";          ///< "Image Type" combo text
    bool fill = false;                     ///< "Fill Mesh" (Meshlight only)
    std::string octree_depth;              ///< "Octree Depth" entry text
    bool array = false;                    ///< "Output Array Files"
    bool visualize = false;                ///< "Visualise Processing Stages"
    bool relief = false;                   ///< "Relief Visualisations"
    std::string relief_radius;             ///< "Relief Radius" entry text
};

/// A ticked entry whose text does not convert, or converts to a value the
/// setting cannot take (not_positive()). field() is the entry's name.
class SettingsError : public std::runtime_error {
public:
    SettingsError(std::string field, std::string text, bool not_positive = false);
    const std::string& field() const { return field_; }
    const std::string& text() const { return text_; }
    /// The text is a number, but the setting needs one above 0.
    bool not_positive() const { return not_positive_; }

private:
    std::string field_;
    std::string text_;
    bool not_positive_ = false;
};

/// The input folder cannot be used (empty field, missing, not a folder).
class InputFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A typed Output Directory that names an existing file: every scan would fail
/// to make its folder there, so the run is refused before anything is written.
class OutputFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// "summary" or "pcd_output_summary": the stem of the tool's summary and of its
/// parts' names.
std::string summary_stem(Tool tool);

/// The run summary's file name: "summary_" + stamp + ".csv" for mesh runs,
/// "pcd_output_summary.csv" for point runs (which ignore the stamp).
std::string summary_file_name(Tool tool, const std::string& stamp);

/// Local time as "%y%m%d%H%M%S" (or in another strftime format).
std::string time_stamp(std::chrono::system_clock::time_point when,
                       const char* format = "%y%m%d%H%M%S");

/// The generated output folder name: input_dir (unrepaired) + "/LSC/DS" + voxel part +
/// "_RES" + scale part + "_" + ("Auto" | "No") + "CLEAN_" + time stamp.
std::string generate_dir(const TabValues& values, std::chrono::system_clock::time_point now);

/// Mends text that is UTF-8 mis-decoded as Windows-1252 or Latin-1 (repeatedly);
/// any other text comes back byte-for-byte unchanged.
std::string repair_text(const std::string& text);

/// Decimal / whole-number conversion of an entry's text (blanks around allowed).
/// Throws SettingsError naming `field` when the text does not convert.
double parse_decimal(const std::string& field, const std::string& text);
/// parse_decimal for a multiplier: also refuses 0 and negative values
/// (SettingsError with not_positive()).
double parse_positive(const std::string& field, const std::string& text);
int parse_whole(const std::string& field, const std::string& text);
/// As parse_whole, also refusing a value outside [low, high].
int parse_whole_in(const std::string& field, const std::string& text, int low, int high);

/// Result of forming: the request (files not yet discovered) and, when the
/// Output Directory was empty, the generated name the field should now show.
struct FormedRequest {
    RunRequest request;
    std::string generated_dir;  ///< "" when the user typed an output folder
};

/// Forms a run request from the widget values. Conversions happen first, so a
/// bad ticked entry (SettingsError), an unusable input folder (InputFolderError) or an
/// Output Directory that is an existing file (OutputFolderError)
/// fails before anything is generated, searched or written.
FormedRequest form_request(Tool tool, const TabValues& values,
                           std::chrono::system_clock::time_point now);

/// The file extension rule: the part of `name` from its last "." on, provided a
/// character other than "." stands before that "."; otherwise "".
std::string file_extension(const std::string& name);

/// Walks data_path depth first (a folder's files before its sub-folders, file-system
/// order, no sorting) and returns the ScanJobs of the tool's extensions. Folders
/// that cannot be listed are passed over. The run's own output folder, when it lies
/// inside data_path, is not walked, nor is any folder marked as a run's output.
/// Every entry with a scan's extension that is not a folder is a ScanJob, also a
/// named pipe, socket or device: the readers refuse it without waiting on it, so
/// it fails as its own scan ("not a regular file (a named pipe)").
std::vector<ScanJob> discover_scans(Tool tool, const std::string& data_path,
                                    const std::string& save_path);

/// Name of the hidden file that marks a folder as a run's output. Discovery
/// never walks a marked folder, so one run's point files and images are never
/// taken for scans by the next.
inline constexpr const char* kOutputMarker = ".lithoscribe-output";

/// Creates `folder` when missing and puts the output marker in it. Failures
/// are ignored here: the run's own writes into the folder report them.
void mark_output_folder(const std::string& folder);

/// Whether `folder` holds the output marker.
bool is_marked_output_folder(const std::string& folder);

/// The extensions a tool takes, compared exactly.
const std::vector<std::string>& tool_extensions(Tool tool);

}  // namespace lsc
