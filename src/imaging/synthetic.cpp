/*
 * Builds a triangle mesh of an imaginary carved stone panel from a height function. The height at
 * a point is a broad wave plus noise from a hashed lattice, plus the deepest carving that reaches
 * the point. make_carved_surface samples it on a jittered grid, takes normals from differences of
 * the same function, and joins neighbouring points into triangles by index. No random generator or
 * shared state is involved, so rows can be filled in parallel in any order with the same result.
 */
#include "imaging/synthetic.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/parallel.h"

namespace lsc {

using base::parallel_chunks;

namespace {

// Unsigned arithmetic wraps by definition, so negative coordinates are fine. Without the offset on
// y, the point (0, 0) with seed 0 would stay 0 through every step. Multiplication carries changes
// only towards higher bits, so the shifts bring them back down and the upper half is returned.
std::uint32_t hash3(std::int64_t x, std::int64_t y, std::uint32_t seed) {
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                      (static_cast<std::uint64_t>(y) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full ^
                      (static_cast<std::uint64_t>(seed) << 17);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h >> 32);
}

double lattice(std::int64_t x, std::int64_t y, std::uint32_t seed) {
    // The divisor is the largest 32-bit value, so hash 0 maps to -1 and the largest hash to
    // exactly 1.
    return hash3(x, y, seed) / 4294967295.0 * 2.0 - 1.0;
}

// Smooth value noise in [-1, 1].
double value_noise(double x, double y, std::uint32_t seed) {
    // floor, not a plain cast, keeps the offsets in [0, 1) for negative input: -0.25 lies in cell
    // -1 at offset 0.75. Such input occurs when normals are sampled just outside the panel.
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    const double tx = x - fx, ty = y - fy;
    // These weights have zero slope at 0 and 1, so neighbouring cells meet without a crease. An
    // offset of 0.25 gives 0.15625.
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    const double a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const double c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    // Blends along x on both edges, then along y. The weights lie in [0, 1], so the result stays
    // within the range of the corners.
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

// Needs at least one octave, as zero octaves would divide 0 by 0. Dividing by the summed
// amplitudes, 1.75 for three octaves, keeps the result in [-1, 1]. Each octave gets its own seed
// and thus its own lattice.
double fractal_noise(double x, double y, std::uint32_t seed, int octaves) {
    double sum = 0, amp = 1, freq = 1, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * value_noise(x * freq, y * freq, seed + 7919u * o);
        norm += amp;
        amp *= 0.5;
        freq *= 2.03;
    }
    return sum / norm;
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double vx = bx - ax, vy = by - ay;
    const double len2 = vx * vx + vy * vy;
    double t = len2 > 0 ? ((px - ax) * vx + (py - ay) * vy) / len2 : 0.0;
    // Clamping gives the segment round ends: for (0, 0) to (10, 0) the point (13, 4) has t = 1.3,
    // is measured from the end point, and gets distance 5.
    t = std::clamp(t, 0.0, 1.0);
    const double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
    return std::sqrt(dx * dx + dy * dy);
}

// Engraved groove profile: a rounded V of the given half-width and depth.
double groove(double distance, double half_width, double depth) {
    // Needed because the polynomial below would grow again beyond the edge. Inside, it runs from
    // -depth at the centre to 0 with a flat slope at the rim; halfway out it gives 0.5625 of the
    // depth.
    if (distance >= half_width) return 0.0;
    const double t = distance / half_width;
    return -depth * (1.0 - t * t) * (1.0 - t * t);
}

}  // namespace

double carved_height(double x, double y, double width, double height, std::uint32_t seed) {
    const double size = std::min(width, height);
    const double u = x / size, v = y / size;  // panel units: the short side is 1

    // Broad undulation of the rock face and its rough, pitted skin.
    double z = 0.04 * size * std::sin(1.3 * u + 0.4) * std::cos(0.9 * v - 0.2);
    z += 0.015 * size * fractal_noise(u * 3.0, v * 3.0, seed, 3);
    // The other seed keeps the fine skin from reusing the lattices of the coarse noise.
    z += 0.002 * size * fractal_noise(u * 60.0, v * 60.0, seed + 101u, 4);

    const double hw = 0.012 * size;  // groove half-width
    const double gd = 0.006 * size;  // groove depth

    // Cup marks with rings round the largest.
    struct Cup { double cx, cy, r, d; };
    // Centres are fractions of the width and height, while radii and depths are fractions of the
    // short side, so cups stay round on a long panel.
    const Cup cups[] = {{0.30, 0.55, 0.045, 0.016}, {0.62, 0.30, 0.035, 0.012},
                        {0.75, 0.70, 0.028, 0.010}, {0.18, 0.20, 0.022, 0.008},
                        {0.48, 0.82, 0.025, 0.009}};
    // Carvings are joined by minimum, so where two overlap the deeper one counts and their depths
    // do not add up.
    double carve = 0.0;
    for (const Cup& cup : cups) {
        const double dx = (u - cup.cx * width / size), dy = (v - cup.cy * height / size);
        const double r = std::sqrt(dx * dx + dy * dy) * size;
        const double cr = cup.r * size;
        // An elliptical bowl: full depth at the centre, 0.8 of it at 0.6 of the radius, 0 at the
        // rim. The test on r keeps the root's argument positive.
        if (r < cr) carve = std::min(carve, -cup.d * size * std::sqrt(1.0 - (r / cr) * (r / cr)));
    }
    {
        // The centre of the first cup. The channel below starts at 0.14 of the short side from it,
        // on the centre line of the outer ring, so the two grooves join.
        const double cx = 0.30 * width, cy = 0.55 * height;
        const double r = std::hypot(x - cx, y - cy);
        for (double ring : {0.09, 0.14}) carve = std::min(carve, groove(std::abs(r - ring * size), hw, gd));
        // A channel running out of the rings.
        carve = std::min(carve, groove(segment_distance(x, y, cx + 0.14 * size, cy,
                                                        0.58 * width, 0.45 * height), hw, gd));
    }
    // A spiral.
    {
        const double cx = 0.70 * width, cy = 0.68 * height;
        const double dx = x - cx, dy = y - cy;
        const double r = std::hypot(dx, dy);
        const double pitch = 0.035 * size;
        if (r < 3.2 * pitch) {
            double theta = std::atan2(dy, dx);
            // With the angle in [0, 2 pi), the end of one turn meets the start of the next.
            if (theta < 0) theta += 2 * std::numbers::pi;
            double best = 1e300;
            for (int turn = 0; turn < 4; ++turn) {
                // The radius grows by one pitch per turn. At angle pi the turns lie at 0.5, 1.5,
                // 2.5 and 3.5 pitches, so a point at 1.4 pitches is 0.1 pitch from the nearest.
                // The distance is taken along the radius, not square to the curve.
                const double rs = pitch * (theta / (2 * std::numbers::pi) + turn);
                best = std::min(best, std::abs(r - rs));
            }
            carve = std::min(carve, groove(best, hw * 0.8, gd * 0.8));
        }
    }
    // Straight engraved strokes: a zigzag and two parallel lines.
    const double strokes[][4] = {{0.05, 0.85, 0.15, 0.95}, {0.15, 0.95, 0.25, 0.85},
                                 {0.25, 0.85, 0.35, 0.95}, {0.45, 0.12, 0.92, 0.18},
                                 {0.45, 0.20, 0.92, 0.26}};
    for (const auto& s : strokes) {
        carve = std::min(carve, groove(segment_distance(x, y, s[0] * width, s[1] * height,
                                                        s[2] * width, s[3] * height),
                                       hw * 0.7, gd * 0.7));
    }
    return z + carve;
}

SyntheticSurface make_carved_surface(std::size_t nx, std::size_t ny, double spacing,
                                     std::uint32_t seed) {
    SyntheticSurface s;
    // Also keeps nx - 1 and ny - 1 from wrapping for a size of 0.
    if (nx < 2 || ny < 2) return s;
    const double width = (nx - 1) * spacing, height = (ny - 1) * spacing;
    // Sized up front so that parallel rows can store at their own positions.
    s.vertices.resize(nx * ny);
    s.normals.resize(nx * ny);

    auto fill_rows = [&](std::size_t row_begin, std::size_t row_end) {
        const double h = 0.25 * spacing;  // finite-difference step for the normals
        for (std::size_t j = row_begin; j < row_end; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                // Jitter interior vertices by up to 15 % of the spacing.
                double jx = 0, jy = 0;
                // Border vertices stay put, so the outline remains an exact rectangle. Neighbours
                // in a row keep at least 0.7 of the spacing between them in x.
                if (i > 0 && i + 1 < nx && j > 0 && j + 1 < ny) {
                    jx = 0.15 * spacing * lattice(i, j, seed + 31u);
                    jy = 0.15 * spacing * lattice(j, i, seed + 37u);
                }
                const double x = i * spacing + jx, y = j * spacing + jy;
                const double z = carved_height(x, y, width, height, seed);
                // Central differences around the jittered position, so the normal belongs to the
                // vertex as stored.
                const double zx = (carved_height(x + h, y, width, height, seed) -
                                   carved_height(x - h, y, width, height, seed)) / (2 * h);
                const double zy = (carved_height(x, y + h, width, height, seed) -
                                   carved_height(x, y - h, width, height, seed)) / (2 * h);
                s.vertices[j * nx + i] = {x, y, z};
                // Slopes of 0.75 and 0 give (-0.6, 0, 0.8). The 1.0 makes z positive and the
                // length nonzero.
                s.normals[j * nx + i] = Eigen::Vector3d(-zx, -zy, 1.0).normalized();
            }
        }
    };
    parallel_chunks(ny, [&](std::size_t b, std::size_t e, unsigned) { fill_rows(b, e); }, 8);

    s.triangles.reserve(2 * (nx - 1) * (ny - 1));
    for (std::size_t j = 0; j + 1 < ny; ++j) {
        for (std::size_t i = 0; i + 1 < nx; ++i) {
            // Triangle indices are int, so nx * ny must fit in that type.
            const int a = static_cast<int>(j * nx + i), b = a + 1;
            const int c = static_cast<int>((j + 1) * nx + i), d = c + 1;
            // Both triangles share the diagonal a-d and run counter-clockwise seen from +z,
            // matching the normals. With nx = 3, cell i = 1 of row 0 gives (1, 2, 5) and (1, 5,
            // 4).
            s.triangles.emplace_back(a, b, d);
            s.triangles.emplace_back(a, d, c);
        }
    }
    return s;
}

}  // namespace lsc
