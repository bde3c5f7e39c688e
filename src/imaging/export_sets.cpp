/*
 * Turns one scan's rasters, or the colour codes and normal images already made from them, into an
 * ordered list of file jobs and writes that list out. Callers holding rasters end in the
 * save_image_sets that fills a SetSources with the codes the chosen sets need; its overload lets
 * rgb_jobs and grey_jobs list the files, drops those written again later and runs the rest. A job
 * is a path and a closure that draws and encodes only when it is run, on a worker thread. The
 * closures refer to the sources instead of copying them, so the sources must stay alive and
 * unchanged until write_files_in_order returns.
 */
#include "imaging/export_sets.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "imaging/colorbar.h"
#include "imaging/render.h"
#include "imaging/writers.h"

namespace lsc::pc_image {
namespace {

using FileJob = ImageFileJob;

// Copied by value into the closure of each job that image_file builds, so those jobs do not depend
// on the context object itself.
struct SetContext {
    std::string S;  // scan folder, ending in "/"
    std::string I;  // scan identifier
    std::string T;  // image type = extension
    bool tif;
    // Reaches the TIFF and direct writers only; the general writer is not given it.
    int dpi;
    RgbKey rgb_key;
    GreyKey grey_key;
    // Not owned, and null when no thumbnails are wanted. Offers are made from the encoding
    // threads, so two of them can overlap.
    ThumbnailTap* tap;
};

// The type is compared exactly: "tif" selects the TIFF writer, while "TIF" or "tiff" would go to
// the other writers. save_path is only ever used as a prefix, hence the need for its closing "/".
SetContext make_context(const std::string& save_path, const std::string& scan_id, bool transparency,
                        const std::string& img_type, int dpi, ThumbnailTap* tap) {
    SetContext ctx{save_path,    scan_id, img_type, img_type == "tif", dpi, std::nullopt,
                   std::nullopt, tap};
    // Black is the key in both pixel formats, and without transparency both keys stay empty. Only
    // the general writer receives a key, so the flag changes neither TIFF files nor the greyscale
    // set's texture and blends.
    if (transparency) {
        ctx.rgb_key = std::array<std::uint8_t, 3>{0, 0, 0};
        ctx.grey_key = std::uint8_t{0};
    }
    return ctx;
}

// One image file of a set: `make` draws the image (or hands out one drawn
// already, by reference, so it is not copied); it is offered to the thumbnail
// tap and encoded as TIFF for "tif", otherwise by `encode`.
template <class Make, class Encode>
FileJob image_file(const SetContext& ctx, std::string path, Make make, Encode encode) {
    // The closure goes into a std::function, so `make` must be copyable, and callable as const
    // because the lambda is not mutable.
    return {path, [ctx, path, make = std::move(make), encode] {
                // decltype(auto) keeps the return type of `make`: a freshly drawn image is held by
                // value, a stored one stays a const reference. Plain auto would copy the stored
                // image.
                decltype(auto) image = make();
                // The offer has to come before the encoding, since the other branch of the return
                // moves the image away.
                if (ctx.tap) ctx.tap->offer(path, image);
                // An image drawn for this file alone is handed over to its encoding.
                return ctx.tif ? encode_tiff(path, image, ctx.dpi) : encode(ctx, path, std::move(image));
            }};
}

// An RGB image for the general writer (key rgb_key) or, for "tif", the TIFF writer.
template <class Make>
FileJob rgb_file(const SetContext& ctx, std::string path, Make make) {
    return image_file(ctx, std::move(path), std::move(make),
                      [](const SetContext& c, const std::string& p, auto&& image) {
                          // Forwarding keeps the difference between the two kinds of image: a
                          // freshly drawn one arrives as a modifiable rvalue whose memory can be
                          // taken over, a stored one as a const rvalue, which cannot be emptied.
                          return encode_general(p, std::forward<decltype(image)>(image), c.rgb_key);
                      });
}

// A grey image for the general writer (key grey_key) or the TIFF writer.
template <class Make>
FileJob grey_file(const SetContext& ctx, std::string path, Make make) {
    return image_file(ctx, std::move(path), std::move(make),
                      [](const SetContext& c, const std::string& p, auto&& image) {
                          return encode_general(p, std::forward<decltype(image)>(image), c.grey_key);
                      });
}

// A grey image for the direct writer or the TIFF writer.
template <class Make>
FileJob direct_file(const SetContext& ctx, std::string path, Make make) {
    return image_file(ctx, std::move(path), std::move(make),
                      [](const SetContext& c, const std::string& p, const GreyImage& image) {
                          return encode_direct(p, image, c.dpi);
                      });
}

// A colour-bar strip labelled with the data limits of `limits_of` (codes
// that outlive the job; none: the unit range).
FileJob strip_file(std::string path, const char* colormap_name, const ColourCodes* limits_of,
                   std::string label) {
    // Strips bypass image_file: they are not offered to the thumbnail tap and go through the
    // colour-bar encoder even when the set's type is "tif". The colormap name is kept as a bare
    // pointer, so it must outlive the job, as the constants in the header do.
    return {path, [path, colormap_name, limits_of, label] {
                // The limits are read when the job runs, not when it is listed.
                const std::optional<Limits> limits =
                    limits_of ? std::optional<Limits>(limits_of->range.limits) : std::nullopt;
                return encode_colorbar(path, colormap_name, limits, label);
            }};
}

// The normal block of a set with its extras: the normal image, then its
// derivative.
void add_normal_block(const SetContext& ctx, const RgbImage& normal, std::vector<FileJob>& jobs) {
    // The stored image is handed out by reference, while the derivative is drawn inside its own
    // job. Both closures refer to `normal`, which therefore has to outlive the run of the jobs.
    jobs.push_back(rgb_file(ctx, ctx.S + normal_map_name(ctx.I, ctx.T),
                            [&normal]() -> const RgbImage& { return normal; }));
    jobs.push_back(rgb_file(ctx, ctx.S + ctx.I + "_derivative_map." + ctx.T,
                            [&normal] { return render_derivative(normal); }));
}

}  // namespace

void write_files_in_order(const std::vector<ImageFileJob>& jobs) {
    constexpr std::size_t kAhead = 3;  // files built but not yet saved, at most
    // The bytes are taken by value in the saving step, so that buffer is freed as soon as its file
    // is saved.
    base::make_in_order<Bytes>(
        jobs.size(), std::min(2u, base::worker_count()), kAhead,
        [&](std::size_t k) { return jobs[k].encode(); },
        [&](std::size_t k, Bytes bytes) { save_file(jobs[k].path, bytes); });
}

std::string depth_map_name(const std::string& scan_id, const std::string& img_type) {
    return scan_id + "_depth_map." + img_type;
}

std::string normal_map_name(const std::string& scan_id, const std::string& img_type) {
    return scan_id + "_normal_map." + img_type;
}

// The result includes the subfolder. Scan "A1" with key "texture_level", grey and "png" gives
// "blended_maps/A1_blended_map_texture_level_grey.png"; the "_grey" keeps the two sets' blends
// from replacing each other.
std::string blended_map_name(const std::string& scan_id, const std::string& key, bool grey,
                             const std::string& img_type) {
    return "blended_maps/" + scan_id + "_blended_map_" + key + (grey ? "_grey." : ".") + img_type;
}

NormalSamples normal_samples(const Grid3& normal_map) {
    NormalSamples out;
    const std::size_t H = normal_map.H, W = normal_map.W, n = H * W;
    out.colour = RgbImage(H, W);
    // The zeros matter: cells without a normal are skipped below and keep luminance 0 and valid 0.
    base::assign_large(out.luminance, n, std::uint16_t{0});
    base::assign_large(out.valid, n, std::uint8_t{0});
    // Each cell writes only to its own index in the three outputs, so the chunks need no locking.
    base::parallel_chunks(
        n,
        [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) {
                // Both rasters interleave three values a cell: with W = 4, cell (1, 2) has i = 6
                // and starts at element 18 of the normals and of the colours.
                const double* nrm = normal_map.data.data() + 3 * i;
                // Only the first component is tested, so an empty cell must have NaN there, and a
                // normal with NaN only in a later component would count as data.
                if (std::isnan(nrm[0])) continue;
                normal_colour(nrm, out.colour.data.data() + 3 * i);
                out.luminance[i] = normal_luminance(nrm);
                // Tells a cell whose luminance really is 0 from one without data.
                out.valid[i] = 1;
            }
        },
        1 << 14);
    return out;
}

NormalImages render_normal_images(const Grid3& normal_map) {
    return render_normal_images(normal_samples(normal_map));
}

// Takes the samples by value, so a caller that moves them in gives up their memory and one that
// passes an lvalue pays for a copy.
NormalImages render_normal_images(NormalSamples samples) {
    NormalImages out;
    // The size is read from the colour image first, because that image is moved out at the end.
    const std::size_t H = samples.colour.H, W = samples.colour.W;
    out.texture = render_texture(samples.luminance, samples.valid, H, W);
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity.
    std::vector<std::uint16_t>().swap(samples.luminance);
    std::vector<std::uint8_t>().swap(samples.valid);
    out.normal = std::move(samples.colour);
    return out;
}

// Draws the normal images anew on each call. Calling this and the greyscale counterpart draws them
// twice; for both sets, draw them once and use save_image_sets.
void rgb_save_images(const std::string& save_path, const std::string& scan_id,
                     const Grid& depth_map, const Grid3& normal_map, const NamedGrids& topo_maps,
                     const NamedGrids& enhanced_topo_maps, bool transparency,
                     const std::string& img_type, int dpi, bool export_extra,
                     ThumbnailTap* tap) {
    rgb_save_images(save_path, scan_id, depth_map, render_normal_images(normal_map), topo_maps,
                    enhanced_topo_maps, transparency, img_type, dpi, export_extra, tap);
}

void grey_save_images(const std::string& save_path, const std::string& scan_id,
                      const Grid& depth_map, const Grid3& normal_map, const NamedGrids& topo_maps,
                      const NamedGrids& enhanced_topo_maps, bool transparency,
                      const std::string& img_type, int dpi, bool export_extra,
                      ThumbnailTap* tap) {
    grey_save_images(save_path, scan_id, depth_map, render_normal_images(normal_map), topo_maps,
                     enhanced_topo_maps, transparency, img_type, dpi, export_extra, tap);
}

namespace {

// The colour set's files, in the order they are saved.
std::vector<FileJob> rgb_jobs(const SetContext& ctx, const SetSources& src, bool export_extra) {
    const std::string& S = ctx.S;
    const std::string& I = ctx.I;
    const std::string& T = ctx.T;
    const NormalImages& normal_images = src.normal_images;
    std::vector<FileJob> jobs;

    // Depth block.
    if (export_extra) {
        // The capture binds to the member of `src` itself, so the job stays valid after this
        // function returns, for as long as the sources live.
        jobs.push_back(rgb_file(ctx, S + depth_map_name(I, T), [&depth = src.depth] {
            return render_colour(depth, DEPTH_MAP_COLORMAP);
        }));
        jobs.push_back(strip_file(S + I + "_depth_map_colorbar.png", DEPTH_MAP_COLORMAP,
                                  &src.depth, "Depth Colorbar"));
    }
    // Normal block (unless saved already).
    if (export_extra && !src.normal_block_saved) add_normal_block(ctx, normal_images.normal, jobs);
    // Topo block: strip, then image.
    for (const auto& [K, topo] : src.topo) {
        // The strip's name has a space on either side of the key and the image's name has none, so
        // the one cannot be derived from the other by changing the ending. &topo points into
        // src.topo, which must not grow or move before the job has run.
        jobs.push_back(strip_file(S + "topo_maps/" + I + "_topo_map_ " + K + " _colorbar.png",
                                  TOPO_MAP_COLORMAP, &topo, "Topo Colorbar"));
        jobs.push_back(rgb_file(ctx, S + "topo_maps/" + I + "_topo_map_" + K + "." + T,
                                [&topo = topo] { return render_colour(topo, TOPO_MAP_COLORMAP); }));
    }
    // Enhanced block: strip (always 0 to 1), then image.
    for (const auto& [K, enhanced] : src.enhanced) {
        jobs.push_back(strip_file(
            S + "enhanced_topo_maps/" + I + "_enhanced_topo_map_ " + K + " _colorbar.png",
            TOPO_MAP_COLORMAP, nullptr, "Topo Colorbar"));
        jobs.push_back(rgb_file(ctx, S + "enhanced_topo_maps/" + I + "_enhanced_topo_map_" + K + "." + T,
                                [&enhanced = enhanced] {
                                    return render_colour(enhanced, TOPO_MAP_COLORMAP);
                                }));
    }
    // Texture and blend block: the texture (the same for every key) once, then the blends.
    if (!src.enhanced.empty()) {
        // The texture is written only when there is an enhanced map to blend it with. This job and
        // the blend jobs share the one image and only read it.
        jobs.push_back(grey_file(ctx, S + I + "_texture_map." + T,
                                 [&texture = normal_images.texture]() -> const GreyImage& {
                                     return texture;
                                 }));
    }
    // A second loop over the same maps, so that the texture and the blends come after all the
    // enhanced images.
    for (const auto& [K, enhanced] : src.enhanced) {
        jobs.push_back(rgb_file(ctx, S + blended_map_name(I, K, false, T),
                                [&enhanced = enhanced, &texture = normal_images.texture] {
                                    return blend_colour(enhanced, texture);
                                }));
    }
    return jobs;
}

// The greyscale set's files, in the order they are saved.
std::vector<FileJob> grey_jobs(const SetContext& ctx, const SetSources& src, bool export_extra) {
    const std::string& S = ctx.S;
    const std::string& I = ctx.I;
    const std::string& T = ctx.T;
    const NormalImages& normal_images = src.normal_images;
    std::vector<FileJob> jobs;

    // Depth block: as TIFF the heights themselves, otherwise the colour depth image;
    // the strip is grey.
    if (export_extra) {
        const std::string depth_path = S + depth_map_name(I, T);
        if (ctx.tif) {
            // Checked while the jobs are being listed, so the error comes before any file of this
            // run is saved, the colour set's included.
            if (src.depth_heights == nullptr) {
                throw LscError("Saving images", depth_path, "the depth map was not kept");
            }
            // Encodes the doubles directly instead of through image_file, so no thumbnail is
            // offered for this file.
            jobs.push_back({depth_path, [&depth_map = *src.depth_heights, depth_path, dpi = ctx.dpi] {
                                return encode_tiff(depth_path, depth_map, dpi);
                            }});
        } else {
            // The same path and picture as in the colour set's extras; when both sets carry
            // extras, drop_replaced keeps just this one.
            jobs.push_back(rgb_file(ctx, depth_path, [&depth = src.depth] {
                return render_colour(depth, DEPTH_MAP_COLORMAP);
            }));
        }
        // Shares its name with the colour set's depth strip, so with extras in both sets the grey
        // strip is the one that stays.
        jobs.push_back(strip_file(S + I + "_depth_map_colorbar.png", GRAY_COLORMAP, &src.depth,
                                  "Depth Colorbar"));
    }
    // Normal block (colour images, as in the colour set; unless saved already).
    if (export_extra && !src.normal_block_saved) add_normal_block(ctx, normal_images.normal, jobs);
    // Topo block: highest values dark, lowest light.
    for (const auto& [K, topo] : src.topo) {
        // The grey pixels were already made with the codes, so the job has nothing to draw. The
        // "_grey" in the name keeps the file apart from the colour set's.
        jobs.push_back(grey_file(ctx, S + "topo_maps/" + I + "_topo_map_" + K + "_grey." + T,
                                 [&grey = topo.grey]() -> const GreyImage& { return grey; }));
    }
    // Enhanced block.
    for (const auto& [K, enhanced] : src.enhanced) {
        jobs.push_back(grey_file(
            ctx, S + "enhanced_topo_maps/" + I + "_enhanced_topo_map_" + K + "_grey." + T,
            [&grey = enhanced.grey]() -> const GreyImage& { return grey; }));
    }
    // Texture and blend block, by the direct writer (or TIFF).
    if (!src.enhanced.empty()) {
        jobs.push_back(direct_file(ctx, S + I + "_texture_map." + T,
                                   [&texture = normal_images.texture]() -> const GreyImage& {
                                       return texture;
                                   }));
    }
    for (const auto& [K, enhanced] : src.enhanced) {
        jobs.push_back(direct_file(ctx, S + blended_map_name(I, K, true, T),
                                   [&enhanced = enhanced, &texture = normal_images.texture] {
                                       return blend_grey(enhanced, texture);
                                   }));
    }
    return jobs;
}

// Leaves out every file that a later one in the list writes again: with both
// sets, the greyscale set's texture image replaces the colour set's under the
// same name, so only the file that stays is made.
void drop_replaced(std::vector<FileJob>& jobs) {
    // The last job for a path wins and the order of the rest is kept: paths a, b, a become b, a.
    // Paths are compared as exact strings.
    std::vector<FileJob> kept;
    kept.reserve(jobs.size());
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const auto later = std::find_if(jobs.begin() + static_cast<std::ptrdiff_t>(k) + 1, jobs.end(),
                                        [&](const FileJob& j) { return j.path == jobs[k].path; });
        // Moving the job out is harmless to later rounds, which compare only entries at k + 1 and
        // beyond.
        if (later == jobs.end()) kept.push_back(std::move(jobs[k]));
    }
    jobs = std::move(kept);
}

}  // namespace

void rgb_save_images(const std::string& save_path, const std::string& scan_id,
                     const Grid& depth_map, const NormalImages& normal_images,
                     const NamedGrids& topo_maps, const NamedGrids& enhanced_topo_maps,
                     bool transparency, const std::string& img_type, int dpi, bool export_extra,
                     ThumbnailTap* tap) {
    // The flags are positional: rgb, rgb_extra, grey, grey_extra.
    save_image_sets(save_path, scan_id, depth_map, normal_images, topo_maps, enhanced_topo_maps,
                    transparency, img_type, dpi, {true, export_extra, false, false}, tap);
}

void grey_save_images(const std::string& save_path, const std::string& scan_id,
                      const Grid& depth_map, const NormalImages& normal_images,
                      const NamedGrids& topo_maps, const NamedGrids& enhanced_topo_maps,
                      bool transparency, const std::string& img_type, int dpi, bool export_extra,
                      ThumbnailTap* tap) {
    save_image_sets(save_path, scan_id, depth_map, normal_images, topo_maps, enhanced_topo_maps,
                    transparency, img_type, dpi, {false, false, true, export_extra}, tap);
}

// The condition has to match the branches of rgb_jobs and grey_jobs that call render_colour on the
// depth. Greyscale extras alone need colour codes for "png" but not for "tif".
ColourCodes depth_codes(const Grid& depth_map, const ImageSets& sets, const std::string& img_type) {
    // The colour depth image is in the colour set's extras, and in the
    // greyscale set's unless that writes the heights as TIFF.
    const bool colour =
        (sets.rgb && sets.rgb_extra) || (sets.grey && sets.grey_extra && img_type != "tif");
    // No grey codes are asked for, since neither set draws a grey depth image; the grey strip
    // needs just the limits.
    return colour_codes(depth_map, value_range(depth_map),
                        colour ? std::optional(ColourLimits::Data) : std::nullopt, GreyRule::None);
}

// One set of codes serves both image sets, each part being made only if its set is chosen.
ColourCodes topo_codes(const Grid& topo_map, const ImageSets& sets) {
    return colour_codes(topo_map, value_range(topo_map),
                        sets.rgb ? std::optional(ColourLimits::Data) : std::nullopt,
                        sets.grey ? GreyRule::Inverted : GreyRule::None);
}

// The blends draw from these codes too, in colour and in grey, so a change here shows in them as
// well as in the enhanced images.
ColourCodes enhanced_codes(const Grid& enhanced_map, const ImageSets& sets) {
    return colour_codes(enhanced_map, value_range(enhanced_map),
                        sets.rgb ? std::optional(ColourLimits::Own) : std::nullopt,
                        sets.grey ? GreyRule::InvertedUnit : GreyRule::None);
}

// Must agree with the TIFF branch of grey_jobs: where this is true, sources without depth_heights
// make that function throw.
bool writes_depth_heights(const ImageSets& sets, const std::string& img_type) {
    return sets.grey && sets.grey_extra && img_type == "tif";
}

void save_image_sets(const std::string& save_path, const std::string& scan_id,
                     const Grid& depth_map, const NormalImages& normal_images,
                     const NamedGrids& topo_maps, const NamedGrids& enhanced_topo_maps,
                     bool transparency, const std::string& img_type, int dpi,
                     const ImageSets& sets, ThumbnailTap* tap) {
    SetSources sources;
    sources.depth = depth_codes(depth_map, sets, img_type);
    // A borrowed pointer, set in every case but read only when the greyscale extras go out as
    // TIFF.
    sources.depth_heights = &depth_map;
    // Copies both images. A caller short of memory can fill a SetSources itself, move the images
    // in and call the other overload.
    sources.normal_images = normal_images;
    for (const auto& [key, grid] : topo_maps) sources.topo.emplace_back(key, topo_codes(grid, sets));
    for (const auto& [key, grid] : enhanced_topo_maps) {
        sources.enhanced.emplace_back(key, enhanced_codes(grid, sets));
    }
    save_image_sets(save_path, scan_id, sources, transparency, img_type, dpi, sets, tap);
}

// The caller must then set normal_block_saved in its sources, or save_image_sets writes the block
// again. With no set carrying extras the list stays empty.
void save_normal_block(const std::string& save_path, const std::string& scan_id,
                       const RgbImage& normal, bool transparency, const std::string& img_type,
                       int dpi, const ImageSets& sets, ThumbnailTap* tap) {
    const SetContext ctx = make_context(save_path, scan_id, transparency, img_type, dpi, tap);
    std::vector<FileJob> jobs;
    if (sets.rgb && sets.rgb_extra) add_normal_block(ctx, normal, jobs);
    if (sets.grey && sets.grey_extra) add_normal_block(ctx, normal, jobs);
    write_files_in_order(jobs);
}

void save_image_sets(const std::string& save_path, const std::string& scan_id,
                     const SetSources& sources, bool transparency, const std::string& img_type,
                     int dpi, const ImageSets& sets, ThumbnailTap* tap) {
    const SetContext ctx = make_context(save_path, scan_id, transparency, img_type, dpi, tap);
    std::vector<FileJob> jobs;
    if (sets.rgb) jobs = rgb_jobs(ctx, sources, sets.rgb_extra);
    if (sets.grey) {
        // The greyscale files go after the colour files, which is what makes the greyscale version
        // win in drop_replaced.
        std::vector<FileJob> grey = grey_jobs(ctx, sources, sets.grey_extra);
        jobs.insert(jobs.end(), std::make_move_iterator(grey.begin()),
                    std::make_move_iterator(grey.end()));
    }
    // Needs the joined list, and has to come before the writing: a dropped job is never drawn,
    // encoded or offered to the tap.
    drop_replaced(jobs);
    write_files_in_order(jobs);
}

}  // namespace lsc::pc_image
