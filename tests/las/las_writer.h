// Builds small LAS files in memory for tests, the benchmark and fuzz seeds.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "las/byte_order.h"

namespace lsc::test {

struct LasSpec {
    int minor = 2;                    // LAS 1.minor
    std::uint8_t format_byte = 1;     // as stored (compression bits included)
    std::uint16_t record_length = 28;
    std::array<double, 3> scale{0.01, 0.01, 0.01};
    std::array<double, 3> offset{0, 0, 0};
    std::vector<std::array<std::int32_t, 3>> points;
    std::vector<std::vector<std::uint8_t>> vlr_payloads;  // user id "test", record id 1..
};

inline std::size_t las_header_size(int minor) { return minor >= 4 ? 375 : minor == 3 ? 235 : 227; }

template <class T>
void put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
    lsc::las::store(b.data() + at, v);
}

/// A LAS file with the given points; counts, offsets and bounds are filled in
/// consistently (the 1.4 64-bit count too, with the legacy count set alike).
inline std::vector<std::uint8_t> make_las(const LasSpec& s) {
    const std::size_t hs = las_header_size(s.minor);
    std::size_t vlr_bytes = 0;
    for (const auto& p : s.vlr_payloads) vlr_bytes += 54 + p.size();
    const std::size_t data_at = hs + vlr_bytes;
    std::vector<std::uint8_t> b(data_at + s.points.size() * s.record_length, 0);
    std::memcpy(b.data(), "LASF", 4);
    b[24] = 1;
    b[25] = static_cast<std::uint8_t>(s.minor);
    std::memcpy(b.data() + 26, "lithoscribe test", 16);
    put<std::uint16_t>(b, 94, static_cast<std::uint16_t>(hs));
    put<std::uint32_t>(b, 96, static_cast<std::uint32_t>(data_at));
    put<std::uint32_t>(b, 100, static_cast<std::uint32_t>(s.vlr_payloads.size()));
    b[104] = s.format_byte;
    put<std::uint16_t>(b, 105, s.record_length);
    put<std::uint32_t>(b, 107, static_cast<std::uint32_t>(s.points.size()));
    std::array<double, 3> lo{0, 0, 0}, hi{0, 0, 0};
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        for (int a = 0; a < 3; ++a) {
            const double r = s.points[i][a] * s.scale[a] + s.offset[a];
            if (i == 0 || r < lo[a]) lo[a] = r;
            if (i == 0 || r > hi[a]) hi[a] = r;
        }
    }
    for (int a = 0; a < 3; ++a) {
        put<double>(b, 131 + 8 * a, s.scale[a]);
        put<double>(b, 155 + 8 * a, s.offset[a]);
        put<double>(b, 179 + 16 * a, hi[a]);
        put<double>(b, 187 + 16 * a, lo[a]);
    }
    if (s.minor >= 4) put<std::uint64_t>(b, 247, s.points.size());
    std::size_t at = hs;
    for (std::size_t i = 0; i < s.vlr_payloads.size(); ++i) {
        std::memcpy(b.data() + at + 2, "test", 4);
        put<std::uint16_t>(b, at + 18, static_cast<std::uint16_t>(i + 1));
        put<std::uint16_t>(b, at + 20, static_cast<std::uint16_t>(s.vlr_payloads[i].size()));
        if (!s.vlr_payloads[i].empty()) {
            std::memcpy(b.data() + at + 54, s.vlr_payloads[i].data(), s.vlr_payloads[i].size());
        }
        at += 54 + s.vlr_payloads[i].size();
    }
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        std::memcpy(b.data() + data_at + i * s.record_length, s.points[i].data(), 12);
        // Bytes after X/Y/Z: a recognisable pattern that must not leak into them.
        for (std::size_t k = 12; k < s.record_length; ++k) {
            b[data_at + i * s.record_length + k] = static_cast<std::uint8_t>(0xA5 ^ k);
        }
    }
    return b;
}

}  // namespace lsc::test
