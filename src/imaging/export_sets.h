// The colour and greyscale image sets of one scan.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "imaging/grid.h"
#include "imaging/image.h"
#include "imaging/rasterise.h"
#include "imaging/render.h"
#include "imaging/thumbnail.h"
#include "imaging/writers.h"

namespace lsc::pc_image {

inline constexpr const char* DEPTH_MAP_COLORMAP = "Spectral";
inline constexpr const char* TOPO_MAP_COLORMAP = "jet";
inline constexpr const char* BLENDED_MAP_COLORMAP = "jet";
inline constexpr const char* GRAY_COLORMAP = "gist_yarg";

/// The two images drawn from the normal map (its colour image and the grey
/// texture): drawn once for both sets, after which the normal map itself, the
/// largest raster of a scan, can go.
struct NormalImages {
    RgbImage normal;
    GreyImage texture;
};

/// Draws both.
NormalImages render_normal_images(const Grid3& normal_map);

/// What the two images are drawn from, taken from a normal map: the same
/// samples the rasteriser keeps in place of the map.
NormalSamples normal_samples(const Grid3& normal_map);

/// The same from the rasteriser's normal samples: the colour image is taken
/// over as it is and the texture equalised from the luminance; the samples'
/// memory goes as soon as the texture is drawn.
NormalImages render_normal_images(NormalSamples samples);

/// Names of a scan's images inside its scan folder: "<scan>_depth_map.<type>",
/// "<scan>_normal_map.<type>" and "blended_maps/<scan>_blended_map_<key>.<type>"
/// ("..._<key>_grey.<type>" in the greyscale set).
std::string depth_map_name(const std::string& scan_id, const std::string& img_type);
std::string normal_map_name(const std::string& scan_id, const std::string& img_type);
std::string blended_map_name(const std::string& scan_id, const std::string& key, bool grey,
                             const std::string& img_type);

/// Writes the colour set into save_path (the scan folder, ending in "/").
/// Failures propagate; files written before the failing one stay. When `tap` is
/// given, every 8-bit image of the set is offered to it with its path.
void rgb_save_images(const std::string& save_path, const std::string& scan_id,
                     const Grid& depth_map, const Grid3& normal_map, const NamedGrids& topo_maps,
                     const NamedGrids& enhanced_topo_maps, bool transparency,
                     const std::string& img_type, int dpi, bool export_extra,
                     ThumbnailTap* tap = nullptr);

/// Writes the greyscale set into save_path; same parameters as rgb_save_images.
void grey_save_images(const std::string& save_path, const std::string& scan_id,
                      const Grid& depth_map, const Grid3& normal_map, const NamedGrids& topo_maps,
                      const NamedGrids& enhanced_topo_maps, bool transparency,
                      const std::string& img_type, int dpi, bool export_extra,
                     ThumbnailTap* tap = nullptr);

/// The same two sets from images already drawn from the normal map.
void rgb_save_images(const std::string& save_path, const std::string& scan_id,
                     const Grid& depth_map, const NormalImages& normal_images,
                     const NamedGrids& topo_maps, const NamedGrids& enhanced_topo_maps,
                     bool transparency, const std::string& img_type, int dpi, bool export_extra,
                     ThumbnailTap* tap = nullptr);
void grey_save_images(const std::string& save_path, const std::string& scan_id,
                      const Grid& depth_map, const NormalImages& normal_images,
                      const NamedGrids& topo_maps, const NamedGrids& enhanced_topo_maps,
                      bool transparency, const std::string& img_type, int dpi, bool export_extra,
                      ThumbnailTap* tap = nullptr);

/// One file of a set: its final path and how to build its bytes.
struct ImageFileJob {
    std::string path;
    std::function<Bytes()> encode;
};

/// Builds the files on up to two worker threads, a few files ahead, and saves
/// them strictly in list order from the calling thread. The first failure in
/// list order ends the run of files: every earlier file has been saved, no
/// later one is.
void write_files_in_order(const std::vector<ImageFileJob>& jobs);

/// Which sets to write, and which of them carries the extra images (depth,
/// normal, derivative).
struct ImageSets {
    bool rgb = true;
    bool rgb_extra = true;
    bool grey = false;
    bool grey_extra = false;
};

/// Both sets in one go: the colour set's files, then the greyscale set's, saved
/// in that order while the next ones are built on the other cores, with no
/// pause between the sets. A failure ends the run of files as in either set.
void save_image_sets(const std::string& save_path, const std::string& scan_id,
                     const Grid& depth_map, const NormalImages& normal_images,
                     const NamedGrids& topo_maps, const NamedGrids& enhanced_topo_maps,
                     bool transparency, const std::string& img_type, int dpi,
                     const ImageSets& sets, ThumbnailTap* tap = nullptr);

/// Named codes in the order of their maps ("texture_level", "object_level").
using NamedCodes = std::vector<std::pair<std::string, ColourCodes>>;

/// What the sets draw from once the rasters themselves are gone: the codes of
/// the depth, topo and enhanced maps that the chosen sets need (see the
/// *_codes functions below), the normal images, and the depth map itself
/// only where a set writes the heights (a greyscale set with its extras as
/// "tif").
struct SetSources {
    ColourCodes depth;
    const Grid* depth_heights = nullptr;
    NormalImages normal_images;
    /// The normal image and its derivative were saved by save_normal_block:
    /// the sets leave them out, and normal_images.normal may be empty.
    bool normal_block_saved = false;
    NamedCodes topo;
    NamedCodes enhanced;
};

/// The codes of each kind of map that `sets` draw, made from the map.
ColourCodes depth_codes(const Grid& depth_map, const ImageSets& sets, const std::string& img_type);
ColourCodes topo_codes(const Grid& topo_map, const ImageSets& sets);
ColourCodes enhanced_codes(const Grid& enhanced_map, const ImageSets& sets);

/// Whether `sets` write the depth map's heights themselves (not only images of them).
bool writes_depth_heights(const ImageSets& sets, const std::string& img_type);

/// Saves the files of the normal block (the normal image and its derivative)
/// of the sets that carry the extras, as save_image_sets would, so that the
/// normal image need not be kept until the other files are drawn.
void save_normal_block(const std::string& save_path, const std::string& scan_id,
                       const RgbImage& normal, bool transparency, const std::string& img_type,
                       int dpi, const ImageSets& sets, ThumbnailTap* tap = nullptr);

/// save_image_sets from the sources: the same files, byte for byte.
void save_image_sets(const std::string& save_path, const std::string& scan_id,
                     const SetSources& sources, bool transparency, const std::string& img_type,
                     int dpi, const ImageSets& sets, ThumbnailTap* tap = nullptr);

}  // namespace lsc::pc_image
