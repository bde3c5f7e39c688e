/*
 * Turns a map name and a position from 0 to 1 into a colour, either computed directly or read from
 * a shared table. Both ways resolve the name to a MapId and go through evaluate, so they differ
 * only by sampling and rounding to bytes. Tables are built on first request and kept for the rest
 * of the run.
 */
#include "imaging/colormap.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace lsc::pc_image {
namespace {

// One channel of a piecewise-linear map: (position, value) knots, positions
// rising from 0 to 1.
struct Knot {
    double x;
    double y;
};
using Channel = std::vector<Knot>;

// Needs at least one knot. For kJetRed at t = 0.5, the knots at 0.35 and 0.66 give f = 0.15 /
// 0.31, a red of about 0.48.
double eval_channel(const Channel& ch, double t) {
    if (t <= ch.front().x) return ch.front().y;
    for (std::size_t i = 1; i < ch.size(); ++i) {
        if (t <= ch[i].x) {
            const Knot& a = ch[i - 1];
            const Knot& b = ch[i];
            const double f = (b.x > a.x) ? (t - a.x) / (b.x - a.x) : 1.0;
            return a.y + f * (b.y - a.y);
        }
    }
    return ch.back().y;
}

// jet: dark blue -> blue -> cyan -> yellow -> red -> dark red.
const Channel kJetRed = {{0.0, 0.0}, {0.35, 0.0}, {0.66, 1.0}, {0.89, 1.0}, {1.0, 0.5}};
const Channel kJetGreen = {{0.0, 0.0},  {0.125, 0.0}, {0.375, 1.0},
                           {0.64, 1.0}, {0.91, 0.0},  {1.0, 0.0}};
const Channel kJetBlue = {{0.0, 0.5}, {0.11, 1.0}, {0.34, 1.0}, {0.65, 0.0}, {1.0, 0.0}};

// Spectral: the eleven-class diverging scheme, dark red to blue-violet,
// evenly spaced and linearly interpolated.
constexpr std::array<std::array<int, 3>, 11> kSpectral = {{
    {158, 1, 66},
    {213, 62, 79},
    {244, 109, 67},
    {253, 174, 97},
    {254, 224, 139},
    {255, 255, 191},
    {230, 245, 152},
    {171, 221, 164},
    {102, 194, 165},
    {50, 136, 189},
    {94, 79, 162},
}};

std::array<double, 3> spectral(double t) {
    const double pos = t * double(kSpectral.size() - 1);
    // The cap keeps i + 1 inside the table: t = 1 gives pos 10, i = 9 and f = 1, which is the last
    // colour. The caller has clamped t.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(pos), kSpectral.size() - 2);
    const double f = pos - double(i);
    std::array<double, 3> out{};
    for (int k = 0; k < 3; ++k) {
        out[k] = ((1.0 - f) * kSpectral[i][k] + f * kSpectral[i + 1][k]) / 255.0;
    }
    return out;
}

enum class MapId { Jet, Spectral, GistYarg };

MapId map_id(std::string_view name) {
    if (name == "jet") return MapId::Jet;
    if (name == "Spectral") return MapId::Spectral;
    if (name == "gist_yarg") return MapId::GistYarg;
    throw LscError("Saving images", "", "unknown colour map \"" + std::string(name) + "\"");
}

std::array<double, 3> evaluate(MapId id, double t) {
    t = std::clamp(t, 0.0, 1.0);
    switch (id) {
        case MapId::Jet:
            return {eval_channel(kJetRed, t), eval_channel(kJetGreen, t),
                    eval_channel(kJetBlue, t)};
        case MapId::Spectral:
            return spectral(t);
        case MapId::GistYarg:
            return {1.0 - t, 1.0 - t, 1.0 - t};
    }
    return {0.0, 0.0, 0.0};
}

std::uint8_t to_byte(double v) {
    // Rounds to nearest, so 0.5 becomes 128.
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

std::unique_ptr<ColormapLut> build(MapId id, std::string_view name) {
    auto lut = std::make_unique<ColormapLut>();
    lut->name = std::string(name);
    for (std::size_t i = 0; i < kColormapSize; ++i) {
        // Dividing by the size less one makes the last entry exactly t = 1.
        const auto c = evaluate(id, double(i) / double(kColormapSize - 1));
        lut->rgb[i] = {to_byte(c[0]), to_byte(c[1]), to_byte(c[2])};
    }
    return lut;
}

}  // namespace

std::array<double, 3> colormap_value(std::string_view name, double t) {
    return evaluate(map_id(name), t);
}

const ColormapLut& colormap(std::string_view name) {
    // Resolved before the table is touched, so an unknown name throws without leaving an empty
    // slot.
    const MapId id = map_id(name);
    static std::mutex mutex;
    static std::map<MapId, std::unique_ptr<ColormapLut>> tables;
    // Held through the build, so threads asking for a new map at once wait for a single table. The
    // reference outlives the lock because a filled slot is not replaced or erased.
    std::lock_guard lock(mutex);
    auto& slot = tables[id];
    if (!slot) slot = build(id, name);
    return *slot;
}

}  // namespace lsc::pc_image
