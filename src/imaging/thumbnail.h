// Small copies of the images an export set builds, taken while the images are
// in memory, for overviews of a run.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "imaging/image.h"

namespace lsc::pc_image {

/// Longest side of a thumbnail, in pixels.
inline constexpr std::size_t kThumbnailSide = 256;

/// The image shrunk so that its longer side is at most `max_side` (aspect kept,
/// each side at least 1): every pixel is the rounded mean of the block of source
/// pixels it covers. An image that fits already comes back unchanged.
RgbImage downscale(const RgbImage& image, std::size_t max_side);
GreyImage downscale(const GreyImage& image, std::size_t max_side);

using Thumbnail = std::variant<RgbImage, GreyImage>;

/// Collects thumbnails of chosen images while an export set builds them. The set
/// offers every image with the path it is written to; a wanted one is shrunk and
/// kept under its name. offer() may be called from several threads at once and
/// never throws: a thumbnail that cannot be made is left out.
class ThumbnailTap {
public:
    explicit ThumbnailTap(std::size_t max_side = kThumbnailSide) : max_side_(max_side) {}

    /// Keep a thumbnail of the image written to `path`, under `name`.
    void want(const std::string& path, std::string name);
    void offer(const std::string& path, const RgbImage& image);
    void offer(const std::string& path, const GreyImage& image);
    /// The thumbnails taken, by name; an image offered twice keeps the later one.
    std::map<std::string, Thumbnail> take();

private:
    const std::string* wanted(const std::string& path) const;
    template <class Image>
    void keep(const std::string& path, const Image& image);

    std::size_t max_side_;
    std::map<std::string, std::string> wanted_;  // path -> name; fixed before offers
    std::mutex mutex_;
    std::map<std::string, Thumbnail> taken_;
};

}  // namespace lsc::pc_image
