// Test helpers for LAZ decoding: reading fixture files, a minimal LAS header
// and VLR scan that fills a LazSource, and the expected values of the shared
// fixtures.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "las/byte_order.h"
#include "las/laz.h"

namespace lsc::las::testing {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T get(const std::vector<std::uint8_t>& b, std::size_t at) {
    return load<T>(b.data() + at);
}

/// The header fields of a LAS/LAZ file that the decoder needs.
struct Header {
    std::uint64_t point_data_offset = 0;
    std::uint64_t point_count = 0;
    std::uint8_t point_format = 0;
    std::uint16_t record_length = 0;
    bool compressed = false;
    std::size_t vlr_offset = 0;  ///< payload offset of the LASzip VLR (0: none)
    std::size_t vlr_size = 0;
};

inline Header scan_header(const std::vector<std::uint8_t>& f) {
    Header h;
    const std::uint8_t minor = f[25];
    const std::uint16_t header_size = get<std::uint16_t>(f, 94);
    h.point_data_offset = get<std::uint32_t>(f, 96);
    const std::uint32_t vlrs = get<std::uint32_t>(f, 100);
    const std::uint8_t format = f[104];
    h.compressed = (format & 0x80) != 0;
    h.point_format = format & 0x3F;
    h.record_length = get<std::uint16_t>(f, 105);
    h.point_count = get<std::uint32_t>(f, 107);
    if (minor >= 4 && header_size >= 255) {
        const std::uint64_t wide = get<std::uint64_t>(f, 247);
        if (wide != 0) h.point_count = wide;
    }
    std::size_t at = header_size;
    for (std::uint32_t i = 0; i < vlrs && at + 54 <= f.size(); ++i) {
        const std::string user(reinterpret_cast<const char*>(f.data() + at + 2),
                               strnlen(reinterpret_cast<const char*>(f.data() + at + 2), 16));
        const std::uint16_t id = get<std::uint16_t>(f, at + 18);
        const std::uint16_t len = get<std::uint16_t>(f, at + 20);
        if (user == "laszip encoded" && id == 22204) {
            h.vlr_offset = at + 54;
            h.vlr_size = len;
        }
        at += 54 + len;
    }
    return h;
}

/// A LazSource over `file` (which must outlive it).
inline LazSource source_of(const std::vector<std::uint8_t>& file) {
    const Header h = scan_header(file);
    LazSource s;
    s.file = file.data();
    s.file_size = file.size();
    s.point_data_offset = h.point_data_offset;
    s.point_count = h.point_count;
    s.point_format = h.point_format;
    s.record_length = h.record_length;
    if (h.vlr_offset != 0) {
        s.laszip_vlr = file.data() + h.vlr_offset;
        s.laszip_vlr_size = h.vlr_size;
    }
    return s;
}

inline std::string fixture(const std::string& name) {
    return std::string(LSC_SHARED_FIXTURES_DIR) + "/las/" + name;
}

/// FNV-1a 64 over the X/Y/Z integers as little-endian bytes.
inline std::uint64_t xyz_fnv1a64(const std::vector<std::int32_t>& xyz) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::int32_t v : xyz) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        for (std::uint8_t c : b) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

}  // namespace lsc::las::testing
