#include "imaging/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace lsc::pc_image {
namespace {

// Output size for a source of h x w fitted into max_side.
void fitted_size(std::size_t h, std::size_t w, std::size_t max_side, std::size_t& oh,
                 std::size_t& ow) {
    const double scale = static_cast<double>(max_side) / static_cast<double>(std::max(h, w));
    oh = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(h * scale)));
    ow = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(w * scale)));
    oh = std::min(oh, max_side);
    ow = std::min(ow, max_side);
}

// Box mean of an interleaved H x W x C byte image onto oh x ow. Source row r
// falls into output row r * oh / H (the same for columns), so every source pixel
// counts exactly once. A block's sum fits 32 bits for any image of under 2^24
// pixels per block.
template <std::size_t C>
std::vector<std::uint8_t> box_mean(const std::vector<std::uint8_t>& src, std::size_t H,
                                   std::size_t W, std::size_t oh, std::size_t ow) {
    std::vector<std::uint8_t> out(oh * ow * C, 0);
    // Output column oc covers source columns [first[oc], first[oc + 1]).
    std::vector<std::size_t> first(ow + 1, W);
    for (std::size_t c = W; c-- > 0;) first[c * ow / W] = c;
    std::vector<std::uint32_t> acc(ow * C);
    std::size_t r = 0;
    for (std::size_t orow = 0; orow < oh; ++orow) {
        std::fill(acc.begin(), acc.end(), 0);
        std::size_t rows = 0;
        for (; r < H && r * oh / H == orow; ++r, ++rows) {
            const std::uint8_t* px = src.data() + r * W * C;
            std::uint32_t* a = acc.data();
            for (std::size_t oc = 0; oc < ow; ++oc, a += C) {
                for (std::size_t c = first[oc]; c < first[oc + 1]; ++c, px += C) {
                    for (std::size_t k = 0; k < C; ++k) a[k] += px[k];
                }
            }
        }
        if (rows == 0) continue;
        std::uint8_t* o = out.data() + orow * ow * C;
        for (std::size_t oc = 0; oc < ow; ++oc) {
            const std::uint32_t n = static_cast<std::uint32_t>(rows * (first[oc + 1] - first[oc]));
            for (std::size_t k = 0; k < C; ++k) {
                o[oc * C + k] = static_cast<std::uint8_t>((acc[oc * C + k] + n / 2) / n);
            }
        }
    }
    return out;
}

template <std::size_t C, class Image>
Image shrink(const Image& image, std::size_t max_side) {
    if (image.H == 0 || image.W == 0 || max_side == 0 ||
        std::max(image.H, image.W) <= max_side) {
        return image;
    }
    std::size_t oh = 0, ow = 0;
    fitted_size(image.H, image.W, max_side, oh, ow);
    Image out;
    out.H = oh;
    out.W = ow;
    out.data = box_mean<C>(image.data, image.H, image.W, oh, ow);
    return out;
}

}  // namespace

RgbImage downscale(const RgbImage& image, std::size_t max_side) {
    return shrink<3>(image, max_side);
}

GreyImage downscale(const GreyImage& image, std::size_t max_side) {
    return shrink<1>(image, max_side);
}

void ThumbnailTap::want(const std::string& path, std::string name) {
    wanted_[path] = std::move(name);
}

const std::string* ThumbnailTap::wanted(const std::string& path) const {
    const auto it = wanted_.find(path);
    return it == wanted_.end() ? nullptr : &it->second;
}

template <class Image>
void ThumbnailTap::keep(const std::string& path, const Image& image) {
    const std::string* name = wanted(path);
    if (!name) return;
    try {
        Image small = downscale(image, max_side_);
        std::lock_guard lock(mutex_);
        taken_[*name] = std::move(small);
    } catch (...) {
        // A thumbnail is never worth an image of the set: it is simply missing.
    }
}

void ThumbnailTap::offer(const std::string& path, const RgbImage& image) { keep(path, image); }
void ThumbnailTap::offer(const std::string& path, const GreyImage& image) { keep(path, image); }

std::map<std::string, Thumbnail> ThumbnailTap::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(taken_, {});
}

}  // namespace lsc::pc_image
