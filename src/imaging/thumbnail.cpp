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
// counts exactly once.
std::vector<std::uint8_t> box_mean(const std::vector<std::uint8_t>& src, std::size_t H,
                                   std::size_t W, std::size_t C, std::size_t oh, std::size_t ow) {
    std::vector<std::uint8_t> out(oh * ow * C, 0);
    std::vector<std::size_t> col_of(W);
    std::vector<std::uint32_t> col_count(ow, 0);
    for (std::size_t c = 0; c < W; ++c) {
        col_of[c] = c * ow / W;
        ++col_count[col_of[c]];
    }
    std::vector<std::uint64_t> acc(ow * C);
    std::size_t r = 0;
    for (std::size_t orow = 0; orow < oh; ++orow) {
        std::fill(acc.begin(), acc.end(), 0);
        std::size_t rows = 0;
        for (; r < H && r * oh / H == orow; ++r, ++rows) {
            const std::uint8_t* line = src.data() + r * W * C;
            for (std::size_t c = 0; c < W; ++c) {
                std::uint64_t* a = acc.data() + col_of[c] * C;
                for (std::size_t k = 0; k < C; ++k) a[k] += line[c * C + k];
            }
        }
        if (rows == 0) continue;
        for (std::size_t oc = 0; oc < ow; ++oc) {
            const std::uint64_t n = static_cast<std::uint64_t>(rows) * col_count[oc];
            for (std::size_t k = 0; k < C; ++k) {
                out[(orow * ow + oc) * C + k] =
                    static_cast<std::uint8_t>((acc[oc * C + k] + n / 2) / n);
            }
        }
    }
    return out;
}

template <class Image>
Image shrink(const Image& image, std::size_t max_side, std::size_t channels) {
    if (image.H == 0 || image.W == 0 || max_side == 0 ||
        std::max(image.H, image.W) <= max_side) {
        return image;
    }
    std::size_t oh = 0, ow = 0;
    fitted_size(image.H, image.W, max_side, oh, ow);
    Image out;
    out.H = oh;
    out.W = ow;
    out.data = box_mean(image.data, image.H, image.W, channels, oh, ow);
    return out;
}

}  // namespace

RgbImage downscale(const RgbImage& image, std::size_t max_side) {
    return shrink(image, max_side, 3);
}

GreyImage downscale(const GreyImage& image, std::size_t max_side) {
    return shrink(image, max_side, 1);
}

void ThumbnailTap::want(const std::string& path, std::string name) {
    wanted_[path] = std::move(name);
}

const std::string* ThumbnailTap::wanted(const std::string& path) const {
    const auto it = wanted_.find(path);
    return it == wanted_.end() ? nullptr : &it->second;
}

void ThumbnailTap::offer(const std::string& path, const RgbImage& image) {
    const std::string* name = wanted(path);
    if (!name) return;
    RgbImage small = downscale(image, max_side_);
    std::lock_guard lock(mutex_);
    taken_[*name] = std::move(small);
}

void ThumbnailTap::offer(const std::string& path, const GreyImage& image) {
    const std::string* name = wanted(path);
    if (!name) return;
    GreyImage small = downscale(image, max_side_);
    std::lock_guard lock(mutex_);
    taken_[*name] = std::move(small);
}

std::map<std::string, Thumbnail> ThumbnailTap::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(taken_, {});
}

}  // namespace lsc::pc_image
