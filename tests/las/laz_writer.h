// Writes LAZ files for tests and fuzz seeds, with the encoder of
// laz_encoder.h: chunk tables, the wave packet coder of point formats 4, 5,
// 9 and 10, whole point-wise files of formats 4 and 5 whose records change
// only in X/Y/Z and the wave packet, and layered files of formats 9 and 10
// made from real format 6 and 8 files by adding a wave packet to every record
// (the layered coder keeps each item in streams of its own, so the real
// streams stay as they are).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "las/byte_order.h"
#include "las/laz.h"
#include "las/laz_arith.h"
#include "las/laz_items.h"
#include "las_writer.h"
#include "laz_encoder.h"
#include "laz_fixtures.h"

namespace lsc::las::laz::testing {

using WavePacketBytes = std::array<std::uint8_t, 29>;

// ---------------------------------------------------------------------------
// Chunk tables

struct ChunkEntry {
    std::uint32_t points = 0, bytes = 0;
};

/// The chunk table at `table` (entries' points only for variable chunks).
inline std::vector<ChunkEntry> read_chunk_table(const std::vector<std::uint8_t>& file, std::uint64_t table,
                                                bool variable) {
    std::uint32_t count;
    std::memcpy(&count, file.data() + table + 4, 4);
    ArithmeticDecoder dec(file.data() + table + 8, file.data() + file.size());
    IntegerDecompressor ic(32, 2);
    std::vector<ChunkEntry> entries;
    std::int32_t p = 0, b = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (variable) p = ic.decompress(dec, p, 0);
        b = ic.decompress(dec, b, 1);
        entries.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(b)});
    }
    return entries;
}

/// A chunk table: version 0, the count, the compressed entries.
inline std::vector<std::uint8_t> encode_chunk_table(const std::vector<ChunkEntry>& entries, bool variable) {
    Encoder enc;
    IntegerCompressor ic(32, 2);
    std::int32_t p = 0, b = 0;
    for (const ChunkEntry& e : entries) {
        if (variable) ic.compress(enc, p, static_cast<std::int32_t>(e.points), 0);
        ic.compress(enc, b, static_cast<std::int32_t>(e.bytes), 1);
        p = static_cast<std::int32_t>(e.points);
        b = static_cast<std::int32_t>(e.bytes);
    }
    std::vector<std::uint8_t> out(8, 0);
    const auto count = static_cast<std::uint32_t>(entries.size());
    std::memcpy(out.data() + 4, &count, 4);
    const std::vector<std::uint8_t> stream = enc.finish();
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

/// Point data made of `chunks`: the table offset, the chunks, the table.
inline std::vector<std::uint8_t> chunked_point_data(std::uint64_t data_offset,
                                                    const std::vector<std::vector<std::uint8_t>>& chunks,
                                                    const std::vector<std::uint32_t>& points, bool variable) {
    std::vector<std::uint8_t> out(8, 0);
    std::vector<ChunkEntry> entries;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        out.insert(out.end(), chunks[i].begin(), chunks[i].end());
        entries.push_back({points[i], static_cast<std::uint32_t>(chunks[i].size())});
    }
    const std::uint64_t table = data_offset + out.size();
    std::memcpy(out.data(), &table, 8);
    const std::vector<std::uint8_t> t = encode_chunk_table(entries, variable);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// ---------------------------------------------------------------------------
// Wave packets

/// The inverse of the decoder's wave packet coder (one scanner channel).
class WavePacketEncoder {
public:
    void encode(Encoder& enc, const std::uint8_t* last, const std::uint8_t* cur) {
        enc.encode_symbol(index_, cur[0]);
        const std::uint64_t last_offset = load<std::uint64_t>(last + 1);
        const std::uint64_t offset = load<std::uint64_t>(cur + 1);
        const auto diff = static_cast<std::int64_t>(offset - last_offset);
        std::uint32_t kind = 3;
        if (offset == last_offset) kind = 0;
        else if (offset == last_offset + load<std::uint32_t>(last + 9)) kind = 1;
        else if (diff >= INT32_MIN && diff <= INT32_MAX) kind = 2;
        enc.encode_symbol(kind_[last_kind_], kind);
        last_kind_ = kind;
        if (kind == 2) {
            offset_diff_.compress(enc, last_diff_, static_cast<std::int32_t>(diff), 0);
            last_diff_ = static_cast<std::int32_t>(diff);
        } else if (kind == 3) {
            enc.write_int64(offset);
        }
        size_.compress(enc, load<std::int32_t>(last + 9), load<std::int32_t>(cur + 9), 0);
        return_point_.compress(enc, load<std::int32_t>(last + 13), load<std::int32_t>(cur + 13), 0);
        for (std::uint32_t a = 0; a < 3; ++a)
            direction_.compress(enc, load<std::int32_t>(last + 17 + 4 * a), load<std::int32_t>(cur + 17 + 4 * a), a);
    }

private:
        SymbolModel index_{256};
    SymbolModel kind_[4] = {SymbolModel(4), SymbolModel(4), SymbolModel(4), SymbolModel(4)};
    IntegerCompressor offset_diff_{32, 1};
    IntegerCompressor size_{32, 1};
    IntegerCompressor return_point_{32, 1};
    IntegerCompressor direction_{32, 3};
    std::int32_t last_diff_ = 0;
    std::uint32_t last_kind_ = 0;
};

/// `count` wave packets that use every way of coding the offset: the same
/// packet again, the one right after the last, a 32-bit step either way,
/// and a jump beyond 32 bits. With `constant`, all are the same.
inline std::vector<WavePacketBytes> make_wave_packets(std::size_t count, unsigned seed, bool constant = false) {
    std::mt19937 rng(seed);
    std::vector<WavePacketBytes> out;
    std::uint64_t offset = 60 + seed;
    std::uint32_t size = 240;
    for (std::size_t i = 0; i < count; ++i) {
        if (!constant && i > 0) {
            switch (rng() % 4) {
                case 0: break;
                case 1: offset += size; break;
                case 2: offset += static_cast<std::uint64_t>(static_cast<std::int64_t>(rng() % 200000) - 100000); break;
                case 3: offset = (std::uint64_t{rng()} << 20) ^ rng(); break;
            }
            if (rng() % 3 == 0) size = 200 + rng() % 100;
        }
        WavePacketBytes w{};
        w[0] = static_cast<std::uint8_t>(constant ? 1 : 1 + rng() % 3);
        const float values[4] = {constant ? 1000.5f : 1000.0f + static_cast<float>(rng() % 5000) / 8.0f,
                                 constant ? 0.25f : static_cast<float>(rng() % 1000) / 1000.0f - 0.5f,
                                 constant ? -0.5f : static_cast<float>(rng() % 1000) / 1000.0f - 0.5f,
                                 constant ? -1e-5f : -1e-5f * static_cast<float>(rng() % 100)};
        std::memcpy(w.data() + 1, &offset, 8);
        std::memcpy(w.data() + 9, &size, 4);
        std::memcpy(w.data() + 13, values, 16);
        out.push_back(w);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Files

/// The payload of a LASzip VLR; items are {type, size, version}.
inline std::vector<std::uint8_t> laszip_vlr_payload(std::uint16_t compressor, std::uint32_t chunk_size,
                                                    const std::vector<std::array<std::uint16_t, 3>>& items) {
    std::vector<std::uint8_t> v(34 + 6 * items.size(), 0);
    std::memcpy(v.data(), &compressor, 2);
    v[4] = 3;  // the LASzip version that wrote it
    v[5] = 4;
    std::memcpy(v.data() + 12, &chunk_size, 4);
    const std::int64_t unknown = -1;
    std::memcpy(v.data() + 16, &unknown, 8);
    std::memcpy(v.data() + 24, &unknown, 8);
    const auto count = static_cast<std::uint16_t>(items.size());
    std::memcpy(v.data() + 32, &count, 2);
    for (std::size_t i = 0; i < items.size(); ++i) std::memcpy(v.data() + 34 + 6 * i, items[i].data(), 6);
    return v;
}

/// A whole LAZ file: header, the LASzip VLR and `point_data`.
inline std::vector<std::uint8_t> make_laz_file(int minor, std::uint8_t format, std::uint16_t record_length,
                                               std::uint64_t count, const std::vector<std::uint8_t>& vlr,
                                               const std::vector<std::uint8_t>& point_data) {
    lsc::test::LasSpec spec;
    spec.minor = minor;
    spec.format_byte = static_cast<std::uint8_t>(format | 0x80);
    spec.record_length = record_length;
    spec.vlr_payloads = {vlr};
    std::vector<std::uint8_t> file = lsc::test::make_las(spec);
    const std::size_t at = lsc::test::las_header_size(minor);
    std::memset(file.data() + at + 2, 0, 16);
    std::memcpy(file.data() + at + 2, "laszip encoded", 14);
    lsc::test::put<std::uint16_t>(file, at + 18, 22204);
    lsc::test::put<std::uint32_t>(file, 107, static_cast<std::uint32_t>(count));
    if (minor >= 4) lsc::test::put<std::uint64_t>(file, 247, count);
    file.insert(file.end(), point_data.begin(), point_data.end());
    return file;
}

/// Point-wise records of format 4 (with RGB: 5) in `chunk_points`-sized
/// chunks, the last one shorter (with `variable`, a chunk size of 0 in the
/// VLR and the counts in the table). The records must keep every field but
/// X/Y/Z and the wave packet as in the first, with intensity 0, return 1 of 1
/// and, for format 5, red = green = blue (the coder's unchanged cases).
inline std::vector<std::uint8_t> pointwise_wave_laz(bool rgb, const std::vector<std::uint8_t>& records,
                                                    const std::vector<std::uint32_t>& chunk_points, bool variable) {
    const std::uint16_t rl = rgb ? 63 : 57;
    const std::size_t wave_at = rgb ? 34 : 28;
    std::vector<std::array<std::uint16_t, 3>> items = {{kPoint10, 20, 2}, {kGpsTime11, 8, 2}};
    if (rgb) items.push_back({kRgb12, 6, 2});
    items.push_back({kWavepacket13, 29, 1});
    const std::size_t count = records.size() / rl;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::uint32_t> points;
    for (std::size_t first = 0, k = 0; first < count; ++k) {
        const std::size_t n = std::min<std::size_t>(chunk_points[std::min(k, chunk_points.size() - 1)], count - first);
        const std::uint8_t* rec = records.data() + first * rl;
        std::vector<std::uint8_t> chunk(rec, rec + rl);
        Encoder enc;
        SymbolModel changed(64), gps_unchanged(6), rgb_unchanged(128);
        IntegerCompressor dx(32, 2), dy(32, 22), dz(32, 20);
        Median5 x_median, y_median;
        std::int32_t last_z = 0;
        WavePacketEncoder wave;
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint8_t* last = rec + (i - 1) * rl;
            const std::uint8_t* cur = rec + i * rl;
            std::int32_t a[3], b[3];
            std::memcpy(a, last, 12);
            std::memcpy(b, cur, 12);
            enc.encode_symbol(changed, 0);
            const auto step = [](std::int32_t to, std::int32_t from) {
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from));
            };
            const auto k_context = [](std::uint32_t k, std::uint32_t cap) { return k < cap ? (k & ~1u) : cap; };
            dx.compress(enc, x_median.get(), step(b[0], a[0]), 1);
            x_median.add(step(b[0], a[0]));
            dy.compress(enc, y_median.get(), step(b[1], a[1]), 1 + k_context(dx.k(), 20));
            y_median.add(step(b[1], a[1]));
            dz.compress(enc, last_z, b[2], 1 + k_context((dx.k() + dy.k()) / 2, 18));
            last_z = b[2];
            enc.encode_symbol(gps_unchanged, 0);
            if (rgb) enc.encode_symbol(rgb_unchanged, 0);
            wave.encode(enc, last + wave_at, cur + wave_at);
        }
        if (n > 1) {
            const std::vector<std::uint8_t> stream = enc.finish();
            chunk.insert(chunk.end(), stream.begin(), stream.end());
        }
        chunks.push_back(std::move(chunk));
        points.push_back(static_cast<std::uint32_t>(n));
        first += n;
    }
    const std::vector<std::uint8_t> vlr =
        laszip_vlr_payload(2, variable ? 0 : chunk_points.front(), items);
    const std::uint64_t data_at = lsc::test::las_header_size(3) + 54 + vlr.size();
    return make_laz_file(3, rgb ? 5 : 4, rl, count, vlr, chunked_point_data(data_at, chunks, points, variable));
}

/// Records for pointwise_wave_laz: a wandering line of points, each with its
/// wave packet.
inline std::vector<std::uint8_t> pointwise_wave_records(bool rgb, const std::vector<WavePacketBytes>& packets) {
    const std::size_t rl = rgb ? 63 : 57;
    std::vector<std::uint8_t> out(packets.size() * rl, 0);
    std::mt19937 rng(11);
    std::int32_t p[3] = {100000, -250000, 3000};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        std::uint8_t* r = out.data() + i * rl;
        for (std::int32_t& v : p) v += static_cast<std::int32_t>(rng() % 2001) - 1000;
        if (i % 97 == 50) p[2] += 1 << 24;  // a large jump now and then
        std::memcpy(r, p, 12);
        r[14] = 0x09;  // return 1 of 1
        r[15] = 2;     // ground
        r[16] = 0xF6;  // scan angle -10
        r[17] = 7;
        r[18] = 4;  // point source 4
        const double time = 123456.789;
        std::memcpy(r + 20, &time, 8);
        if (rgb)
            for (int c = 0; c < 3; ++c) lsc::test::put<std::uint16_t>(out, i * rl + 28 + 2 * c, 0x3412);
        std::memcpy(r + rl - 29, packets[i].data(), 29);
    }
    return out;
}

/// A layered format 6 or 8 LAZ file (with or without extra bytes) turned
/// into format 9 or 10 by giving record i the wave packet packets[i]. With
/// `chunk_size_zero`, the VLR's chunk size becomes 0 (variable chunks stay
/// variable); with `keep_chunks`, only that many chunks are kept (of a file
/// with variable chunks). EVLRs are dropped. The records must all be on
/// scanner channel 0.
inline std::vector<std::uint8_t> add_wave_packets(const std::vector<std::uint8_t>& file,
                                                  const std::vector<WavePacketBytes>& packets,
                                                  bool chunk_size_zero = false, std::size_t keep_chunks = 0) {
    const las::testing::Header h = las::testing::scan_header(file);
    const LazSource src = las::testing::source_of(file);
    const std::vector<std::uint8_t> records = decode_laz_records(src);
    if (h.point_format != 6 && h.point_format != 8) throw std::invalid_argument("not format 6 or 8");
    const std::size_t base = h.point_format == 6 ? 30 : 38;         // bytes before the wave packet
    const std::size_t layers_before = h.point_format == 6 ? 9 : 11;  // POINT14 (+ RGB and NIR)
    const std::size_t rl = h.record_length;
    for (std::size_t i = 0; i < h.point_count; ++i)
        if ((records[i * rl + 15] & 0x30) != 0) throw std::invalid_argument("a record on another channel");

    // The VLR with the item added after the format's own.
    const std::size_t vlr_at = h.vlr_offset;
    std::uint16_t items;
    std::memcpy(&items, file.data() + vlr_at + 32, 2);
    std::uint32_t chunk_size;
    std::memcpy(&chunk_size, file.data() + vlr_at + 12, 4);
    const bool variable = chunk_size == 0xFFFFFFFFu;
    const std::size_t format_items = h.point_format == 6 ? 1 : 2;
    std::size_t layer_total = layers_before;
    for (std::size_t k = format_items; k < items; ++k) {
        std::uint16_t size;
        std::memcpy(&size, file.data() + vlr_at + 34 + 6 * k + 2, 2);
        layer_total += size;  // BYTE14: one layer per byte
    }
    std::vector<std::uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(vlr_at + 34 + 6 * format_items));
    const std::uint16_t wave_item[3] = {kWavepacket14, 29, 3};
    const auto* w = reinterpret_cast<const std::uint8_t*>(wave_item);
    out.insert(out.end(), w, w + 6);
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(vlr_at + 34 + 6 * format_items),
               file.begin() + static_cast<std::ptrdiff_t>(h.point_data_offset));
    lsc::test::put<std::uint16_t>(out, vlr_at + 32, static_cast<std::uint16_t>(items + 1));
    lsc::test::put<std::uint16_t>(out, vlr_at - 54 + 20, static_cast<std::uint16_t>(h.vlr_size + 6));
    if (chunk_size_zero) lsc::test::put<std::uint32_t>(out, vlr_at + 12, 0);
    out[104] = static_cast<std::uint8_t>((file[104] & 0xC0) | (h.point_format == 6 ? 9 : 10));
    lsc::test::put<std::uint16_t>(out, 105, static_cast<std::uint16_t>(rl + 29));
    lsc::test::put<std::uint32_t>(out, 96, static_cast<std::uint32_t>(h.point_data_offset + 6));
    if (file[25] >= 4) {
        lsc::test::put<std::uint64_t>(out, 235, 0);
        lsc::test::put<std::uint32_t>(out, 243, 0);
    }

    // Each chunk: the first record with its packet, the point count, the
    // layer sizes and the layers, with the wave packet's layer after the
    // format's own.
    std::uint64_t table;
    std::memcpy(&table, file.data() + h.point_data_offset, 8);
    std::vector<ChunkEntry> entries = read_chunk_table(file, table, variable);
    if (keep_chunks != 0 && keep_chunks < entries.size()) {
        if (!variable) throw std::invalid_argument("only variable chunks can be dropped");
        entries.resize(keep_chunks);
        std::uint64_t kept = 0;
        for (const ChunkEntry& e : entries) kept += e.points;
        lsc::test::put<std::uint64_t>(out, 247, kept);
        if (las::testing::get<std::uint32_t>(file, 107) != 0) lsc::test::put<std::uint32_t>(out, 107, static_cast<std::uint32_t>(kept));
    }
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::uint32_t> points;
    std::uint64_t at = h.point_data_offset + 8;
    std::size_t first = 0;
    for (const ChunkEntry& e : entries) {
        const std::uint8_t* c = file.data() + at;
        std::uint32_t n;
        std::memcpy(&n, c + rl, 4);
        std::vector<std::uint32_t> sizes(layer_total);
        std::memcpy(sizes.data(), c + rl + 4, 4 * layer_total);
        std::uint64_t split = rl + 4 + 4 * layer_total;
        for (std::size_t k = 0; k < layers_before; ++k) split += sizes[k];

        Encoder enc;
        WavePacketEncoder wave;
        bool changed = false;
        for (std::size_t i = first + 1; i < first + n; ++i) {
            wave.encode(enc, packets[i - 1].data(), packets[i].data());
            changed = changed || packets[i] != packets[i - 1];
        }
        const std::vector<std::uint8_t> layer = changed ? enc.finish() : std::vector<std::uint8_t>{};
        sizes.insert(sizes.begin() + static_cast<std::ptrdiff_t>(layers_before), static_cast<std::uint32_t>(layer.size()));

        std::vector<std::uint8_t> chunk(c, c + base);
        chunk.insert(chunk.end(), packets[first].begin(), packets[first].end());
        chunk.insert(chunk.end(), c + base, c + rl + 4);
        const auto* s = reinterpret_cast<const std::uint8_t*>(sizes.data());
        chunk.insert(chunk.end(), s, s + 4 * sizes.size());
        chunk.insert(chunk.end(), c + rl + 4 + 4 * layer_total, c + split);
        chunk.insert(chunk.end(), layer.begin(), layer.end());
        chunk.insert(chunk.end(), c + split, c + e.bytes);
        chunks.push_back(std::move(chunk));
        points.push_back(n);
        at += e.bytes;
        first += n;
    }
    const std::vector<std::uint8_t> data = chunked_point_data(h.point_data_offset + 6, chunks, points, variable);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

/// The records `records` (of `record_length` bytes) with packets[i] put in
/// after the first `base` bytes of record i.
inline std::vector<std::uint8_t> with_wave_packets(const std::vector<std::uint8_t>& records, std::size_t record_length,
                                                   std::size_t base, const std::vector<WavePacketBytes>& packets) {
    std::vector<std::uint8_t> out;
    out.reserve(records.size() / record_length * (record_length + 29));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const std::uint8_t* r = records.data() + i * record_length;
        out.insert(out.end(), r, r + base);
        out.insert(out.end(), packets[i].begin(), packets[i].end());
        out.insert(out.end(), r + base, r + record_length);
    }
    return out;
}

}  // namespace lsc::las::laz::testing
