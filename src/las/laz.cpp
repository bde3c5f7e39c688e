/*
 * Turns LASzip-compressed point data back into whole point records or bare X/Y/Z integers.
 * Decoding first builds a plan: the LASzip VLR is checked against the header's point format and
 * record length, then the chunk table gives each chunk's byte range, point count and first record
 * index. With a table, worker threads decode chunks independently, each writing its own range of
 * the shared output. Without one, chunks are decoded in sequence, because the end of one is the
 * start of the next. The vector-returning entry points build the plan once before allocating, so a
 * file it rejects costs no output memory.
 */
#include "las/laz.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/parallel.h"
#include "las/byte_order.h"
#include "las/las_error.h"
#include "las/laz_arith.h"
#include "las/laz_items.h"

namespace lsc::las {

namespace {

using laz::Item;

/// The densest rate the coder can reach: even a stream of identical points
/// costs a few thousandths of a bit per point, so no sound chunk holds more
/// points than this per compressed byte (with a wide margin).
constexpr std::uint64_t kMaxPointsPerByte = 2048;

// Chunk size that marks chunks of differing point counts; the counts are then read from the chunk
// table or, for layered chunks without a table, from the chunks themselves.
constexpr std::uint32_t kVariableChunks = 0xFFFFFFFFu;

// Values as stored in the VLR. parse_vlr relies on kLayeredChunked being the highest when it
// rejects unknown compressors.
enum Compressor : std::uint16_t { kNone = 0, kPointwise = 1, kPointwiseChunked = 2, kLayeredChunked = 3 };

std::string str(std::uint64_t v) { return std::to_string(v); }

// The fields of the LASzip VLR that decoding needs, filled and checked by parse_vlr.
struct Vlr {
    std::uint16_t compressor = 0;
    // Points per chunk; 0 and kVariableChunks both mean variable, and kPointwise does not use it.
    std::uint32_t chunk_size = 0;
    // In record order; the sizes add up to the header's record length, so running sums give each
    // item's offset in a record.
    std::vector<Item> items;
};

// One independently decodable run of records. Chunks from a table lie back to back: each offset
// and first index is the sum of the sizes and counts before it.
struct Chunk {
    std::uint64_t offset = 0;  ///< file offset of the chunk's data (chained: of the first chunk only)
    std::uint64_t bytes = 0;   ///< compressed size (chained: unknown, 0)
    std::uint64_t points = 0;  ///< records it holds (chained variable chunks: read from the chunk)
    std::uint64_t first = 0;   ///< index of its first record
};

// What make_plan found. No chunks means no points; a chained plan holds a single entry that only
// marks where decoding starts; otherwise the chunks together cover exactly the header's point
// count.
struct Plan {
    Vlr vlr;
    std::vector<Chunk> chunks;
    /// No chunk table: chunks are found one after the other while decoding.
    bool chained = false;
    // Chunk point counts are not derived from the VLR's chunk size, so nothing may divide by that
    // size when this is set.
    bool variable = false;
    std::uint64_t data_end = 0;  ///< where the chained chunks must end
};

/// The records of each point format, as items, without extra bytes.
std::vector<std::uint16_t> expected_items(std::uint8_t format) {
    // The order matters, since parse_vlr compares the VLR's list with this one position by
    // position. parse_vlr refuses formats above 10 before it asks.
    switch (format) {
        case 0: return {laz::kPoint10};
        case 1: return {laz::kPoint10, laz::kGpsTime11};
        case 2: return {laz::kPoint10, laz::kRgb12};
        case 3: return {laz::kPoint10, laz::kGpsTime11, laz::kRgb12};
        case 4: return {laz::kPoint10, laz::kGpsTime11, laz::kWavepacket13};
        case 5: return {laz::kPoint10, laz::kGpsTime11, laz::kRgb12, laz::kWavepacket13};
        case 6: return {laz::kPoint14};
        case 7: return {laz::kPoint14, laz::kRgb14};
        case 8: return {laz::kPoint14, laz::kRgbNir14};
        case 9: return {laz::kPoint14, laz::kWavepacket14};
        case 10: return {laz::kPoint14, laz::kRgbNir14, laz::kWavepacket14};
        default: return {};
    }
}

// Reads the VLR by fixed offsets and returns it only if its items describe the header's records
// exactly; the chunk decoders index records on that promise without checking again.
Vlr parse_vlr(const LazSource& src) {
    if (src.point_format > 10) throw FormatError("unknown point format " + str(src.point_format));
    if (src.laszip_vlr == nullptr)
        throw FormatError("the file is marked compressed but has no LASzip VLR (\"laszip encoded\", 22204)");
    const std::uint8_t* p = src.laszip_vlr;
    const std::size_t size = src.laszip_vlr_size;
    // The fixed part is 34 bytes, ending with the item count at bytes 32 and 33. Items of 6 bytes
    // follow, so two items need 34 + 12 = 46 bytes; longer VLRs are accepted.
    if (size < 34) throw FormatError("the LASzip VLR is too short (" + str(size) + " bytes)");
    Vlr vlr;
    vlr.compressor = load<std::uint16_t>(p);
    const std::uint16_t coder = load<std::uint16_t>(p + 2);
    vlr.chunk_size = load<std::uint32_t>(p + 12);
    const std::uint16_t item_count = load<std::uint16_t>(p + 32);
    if (vlr.compressor == kNone) throw FormatError("the LASzip VLR says the points are not compressed");
    if (vlr.compressor > kLayeredChunked)
        throw FormatError("unknown LAZ compressor " + str(vlr.compressor));
    if (coder != 0) throw FormatError("unknown LAZ entropy coder " + str(coder));
    if (size < 34 + 6 * std::size_t{item_count})
        throw FormatError("the LASzip VLR's item list is cut short");
    if (item_count == 0) throw FormatError("the LASzip VLR lists no items");

    std::uint64_t total = 0;
    for (std::uint16_t i = 0; i < item_count; ++i) {
        const std::uint8_t* q = p + 34 + 6 * std::size_t{i};
        Item item{load<std::uint16_t>(q), load<std::uint16_t>(q + 2), load<std::uint16_t>(q + 4)};
        total += item.size;
        vlr.items.push_back(item);
    }

    // The item list must describe the header's records: the format's items in
    // order, then at most one item of extra bytes.
    const bool layered = vlr.compressor == kLayeredChunked;
    const std::vector<std::uint16_t> want = expected_items(src.point_format);
    const std::uint16_t extra = layered ? laz::kByte14 : laz::kByte;
    // Point format 3 wants three items, so a list of three or four passes here; the loop below
    // then requires a fourth to be the extra-bytes type of the compressor in use.
    bool ok = vlr.items.size() == want.size() || vlr.items.size() == want.size() + 1;
    for (std::size_t i = 0; ok && i < vlr.items.size(); ++i)
        ok = vlr.items[i].type == (i < want.size() ? want[i] : extra);
    if (!ok) {
        std::string list;
        for (const Item& item : vlr.items) list += (list.empty() ? "" : ", ") + laz::item_name(item);
        throw FormatError("the LASzip item list (" + list + ") does not match point format " +
                          str(src.point_format) + (layered ? " with the layered compressor" : ""));
    }
    for (const Item& item : vlr.items) {
        const laz::ItemKind* kind = laz::item_kind(item.type);
        // A type without an entry in the kind table skips the size test and is left to the
        // decodes() test below.
        if (kind != nullptr && !kind->fits(item.size))
            throw FormatError("the LASzip item " + laz::item_name(item) + " has a wrong size (" +
                              str(item.size) + " bytes)");
        if (!laz::decodes(item, layered))
            throw FormatError("unsupported LAZ item " + laz::item_name(item) + " for compressor " +
                              str(vlr.compressor));
    }
    // For point format 3 the items are 20 + 8 + 6 = 34 bytes; with 4 extra bytes the header must
    // say 38. A mismatch would put the item offsets out of step with the record stride.
    if (total != src.record_length)
        throw FormatError("the LASzip items make " + str(total) + "-byte records, the header says " +
                          str(src.record_length));
    return vlr;
}

/// Where the chunk table is, or 0 when the file has none to be found.
std::uint64_t find_chunk_table(const LazSource& src, std::uint64_t chunks_start) {
    // The comparison with the start is signed, so a stored -1 fails instead of turning into a huge
    // offset. The upper limit leaves room for the table's version and count, 4 bytes each.
    // make_plan has already made sure that at least 8 bytes of point data exist, so the
    // subtraction cannot wrap.
    const auto usable = [&](std::int64_t at) {
        return at >= static_cast<std::int64_t>(chunks_start) &&
               static_cast<std::uint64_t>(at) <= src.file_size - 8;
    };
    const std::int64_t at = load<std::int64_t>(src.file + src.point_data_offset);
    if (usable(at)) return static_cast<std::uint64_t>(at);
    // A writer that could not seek back leaves -1 here and puts the offset
    // in the last eight bytes of the file.
    if (src.file_size >= chunks_start + 8) {
        const std::int64_t tail = load<std::int64_t>(src.file + src.file_size - 8);
        // Strictly below, because the last eight bytes are this offset itself and cannot also be
        // the table.
        if (usable(tail) && static_cast<std::uint64_t>(tail) < src.file_size - 8)
            return static_cast<std::uint64_t>(tail);
    }
    // 0 cannot be mistaken for a real table, which lies at least 8 bytes into the file.
    return 0;
}

// Decides how the point data is cut up, reading only the VLR and the chunk table, and throws
// before any record is decoded. The checks build on each other: later subtractions and reads
// depend on the limits set by earlier ones.
Plan make_plan(const LazSource& src) {
    Plan plan;
    plan.vlr = parse_vlr(src);
    if (src.file == nullptr && src.file_size != 0) throw FormatError("no file data");
    // Must come before data_bytes is computed, or the unsigned subtraction would wrap to a huge
    // size.
    if (src.point_data_offset > src.file_size)
        throw FormatError("the point data offset lies past the end of the file");
    const std::uint64_t n = src.point_count;
    const std::uint64_t data_start = src.point_data_offset;
    const std::uint64_t data_bytes = src.file_size - data_start;
    // An empty file still had its VLR checked above, but needs no chunk table.
    if (n == 0) return plan;
    const std::uint32_t chunk_size = plan.vlr.chunk_size;
    // A chunk size of 0 means the same as the variable-size mark: some
    // writers (COPC) leave it so, and every chunk's count is in the table.
    plan.variable = plan.vlr.compressor != kPointwise && (chunk_size == kVariableChunks || chunk_size == 0);

    if (plan.vlr.compressor == kPointwise) {
        if (n > 1 + kMaxPointsPerByte * data_bytes)
            throw FormatError("the header's point count (" + str(n) + ") is far more than the " +
                              str(data_bytes) + " bytes of point data can hold");
        // This compressor has no chunk table: all the point data is one chunk, decoded by one
        // worker.
        plan.chunks.push_back({data_start, data_bytes, n, 0});
        return plan;
    }

    // Chunked data opens with an 8-byte table offset, and the first chunk follows it.
    if (data_bytes < 8) throw FormatError("the point data is too short to hold the chunk table offset");
    const std::uint64_t chunks_start = data_start + 8;
    const std::uint64_t table = find_chunk_table(src, chunks_start);
    if (table == 0) {
        // No chunk table: the chunks can still be read one after the other.
        if (plan.variable && plan.vlr.compressor != kLayeredChunked)
            throw FormatError("the chunk table is missing, and variable-size chunks cannot be found without it");
        const std::uint64_t room = src.file_size - chunks_start;
        // The first record of each chunk is stored raw, so the limit allows one point per chunk on
        // top of the coded ones. With variable chunks their number is unknown, and one per byte is
        // taken as the most there can be.
        if (n > kMaxPointsPerByte * room + (plan.variable ? room : (n + chunk_size - 1) / chunk_size))
            throw FormatError("the header's point count (" + str(n) + ") is far more than the " +
                              str(room) + " bytes of point data can hold");
        plan.chained = true;
        plan.data_end = src.file_size;
        plan.chunks.push_back({chunks_start, 0, 0, 0});  // the rest are found while decoding
        return plan;
    }

    const std::uint32_t version = load<std::uint32_t>(src.file + table);
    const std::uint32_t count = load<std::uint32_t>(src.file + table + 4);
    if (version != 0) throw FormatError("unknown chunk table version " + str(version));
    const std::uint64_t chunk_room = table - chunks_start;
    // Every chunk needs at least one byte, so a count above the room is false. Testing here also
    // bounds the reserve() below.
    if (count == 0 || count > n || count > chunk_room)
        throw FormatError("the chunk table lists " + str(count) + " chunks for " + str(n) + " points in " +
                          str(chunk_room) + " bytes");
    if (!plan.variable) {
        // Rounds up: 120000 points in chunks of 50000 give 169999 / 50000 = 3 chunks, the last
        // with 20000 points. The size cannot be 0 here, since that counts as variable.
        const std::uint64_t need = (n + chunk_size - 1) / chunk_size;
        if (count != need)
            throw FormatError("the chunk table lists " + str(count) + " chunks, but " + str(n) +
                              " points in chunks of " + str(chunk_size) + " need " + str(need));
    }
    plan.chunks.reserve(count);
    try {
        laz::ArithmeticDecoder dec(src.file + table + 8, src.file + src.file_size);
        // Works on 32-bit values with two contexts: 0 for point counts, 1 for byte counts. Each
        // value is decoded against the previous one of its kind, so the entries must be read in
        // order, points before bytes.
        laz::IntegerDecompressor ic(32, 2);
        std::int32_t last_points = 0;
        std::int32_t last_bytes = 0;
        std::uint64_t offset = chunks_start;
        std::uint64_t first = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            Chunk c;
            if (plan.variable) {
                last_points = ic.decompress(dec, last_points, 0);
                // Going through uint32 keeps large counts positive: a decoded -1 becomes
                // 4294967295 and fails the limits below, instead of being sign-extended to 64
                // bits.
                c.points = static_cast<std::uint32_t>(last_points);
            } else {
                c.points = std::min<std::uint64_t>(chunk_size, n - first);
            }
            last_bytes = ic.decompress(dec, last_bytes, 1);
            c.bytes = static_cast<std::uint32_t>(last_bytes);
            c.offset = offset;
            c.first = first;
            const std::string which = "chunk " + str(i + 1) + " of " + str(count);
            // offset never passes table and first never passes n, because each entry is checked
            // before it is added; the two subtractions therefore cannot wrap.
            if (c.bytes > table - offset)
                throw FormatError(which + ": its byte count (" + str(c.bytes) + ") runs past the chunk table");
            if (c.points > n - first)
                throw FormatError(which + ": the chunk table gives it more points than the header holds");
            if (c.points > 1 + kMaxPointsPerByte * c.bytes)
                throw FormatError(which + ": " + str(c.points) + " points cannot fit in " + str(c.bytes) +
                                  " bytes");
            offset += c.bytes;
            first += c.points;
            plan.chunks.push_back(c);
        }
        if (dec.overrun() > 0) throw FormatError("the chunk table is cut short");
        // Fixed-size chunks reach n by construction; for variable ones this catches a table that
        // leaves points out, whose output would stay unwritten.
        if (first != n)
            throw FormatError("the chunk table's chunks hold " + str(first) + " points, the header says " +
                              str(n));
    } catch (const FormatError& e) {
        const std::string what = e.what();
        // rfind with position 0 is a starts-with test. Messages made above already name the chunk
        // or the table and pass unchanged; those from the entropy decoder get the table named in
        // front.
        if (what.rfind("chunk", 0) == 0 || what.rfind("the chunk table", 0) == 0) throw;
        throw FormatError("the chunk table is corrupt: " + what);
    }
    return plan;
}

/// Receives decoded records: either whole records or just X, Y, Z.
struct Output {
    // At most one of the two pointers is set. With both null, a layered chunk is only asked for
    // its point count.
    std::uint8_t* records = nullptr;  ///< point_count × record_length bytes
    std::int32_t* xyz = nullptr;      ///< 3 × point_count values
};

/// Decodes chunks of one file; holds a scratch record for xyz output.
class ChunkDecoder {
public:
    // coords_only is dropped when whole records are wanted, since skipped items would leave parts
    // of them unwritten. The plan is kept by reference and must outlive the decoder.
    ChunkDecoder(const Plan& plan, std::uint16_t record_length, Output out, bool coords_only)
        : plan_(plan), record_length_(record_length), out_(out),
          coords_only_(coords_only && out.records == nullptr), scratch_(kScratchRecords * record_length) {}

    /// Decodes the chunk `c` from [begin, end); returns the end of the data
    /// it used, and sets `points` to the records it held (read from the
    /// chunk when the plan does not know).
    const std::uint8_t* decode(const Chunk& c, const std::uint8_t* begin, const std::uint8_t* end,
                               std::uint64_t& points) {
        // Both layouts start with one raw record, which the two paths below copy without a further
        // check.
        if (static_cast<std::size_t>(end - begin) < record_length_)
            throw FormatError("its data is shorter than one record");
        if (plan_.vlr.compressor == kLayeredChunked) return decode_layered(c, begin, end, points);
        points = c.points;
        return decode_pointwise(c, begin, end);
    }

private:
    /// Records decoded at a time when only X, Y and Z are kept.
    static constexpr std::size_t kScratchRecords = 256;

    // Without a record output, each index maps to the start of the scratch block, so a record must
    // be emitted before the next call's result is filled.
    std::uint8_t* record(std::uint64_t i) {
        return out_.records ? out_.records + i * record_length_ : scratch_.data();
    }
    // X, Y and Z are the first three 32-bit integers of a record in all point formats, hence the
    // 12 bytes.
    void emit(std::uint64_t i, const std::uint8_t* rec) {
        if (out_.xyz) std::memcpy(out_.xyz + 3 * i, rec, 12);
    }

    // A chunk is one raw record followed by a single arithmetic-coded stream for the rest. The
    // item state is built anew for each chunk, which is what lets chunks be decoded in any order.
    // c.points must be at least 1, or the count of remaining records would wrap.
    const std::uint8_t* decode_pointwise(const Chunk& c, const std::uint8_t* begin, const std::uint8_t* end) {
        const auto items = laz::make_pointwise_records(plan_.vlr.items);
        std::uint8_t* rec = record(c.first);
        std::memcpy(rec, begin, record_length_);
        // Seeds the items with the raw record, from which the following records are predicted.
        items->first(rec);
        emit(c.first, rec);
        // A lone record has no coded stream after it, so no entropy decoder is started.
        if (c.points == 1) return begin + record_length_;
        laz::ArithmeticDecoder dec(begin + record_length_, end);
        if (out_.records) {
            items->next(dec, record(c.first + 1), record_length_, c.points - 1);
        } else {
            // X, Y and Z only: records go through the scratch block in runs.
            std::uint64_t i = c.first + 1;
            const std::uint64_t stop = c.first + c.points;
            while (i < stop) {
                // A chunk of 601 points leaves 600 after the raw one, decoded in runs of 256, 256
                // and 88.
                const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(kScratchRecords, stop - i));
                items->next(dec, scratch_.data(), record_length_, run);
                for (std::size_t k = 0; k < run; ++k) emit(i + k, scratch_.data() + k * record_length_);
                i += run;
            }
        }
        // Running out of input is counted, not thrown, while decoding, so it is tested once the
        // whole chunk is done.
        if (dec.overrun() > 0) throw FormatError("its compressed data ends early");
        return dec.position();
    }

    // A layered chunk holds one raw record, a 4-byte point count, a 4-byte size for each layer,
    // then the layers in item order. Each item reads its own layers, so those of unwanted items
    // can be stepped over without decoding.
    const std::uint8_t* decode_layered(const Chunk& c, const std::uint8_t* begin, const std::uint8_t* end,
                                       std::uint64_t& points) {
        struct Slot {
            std::unique_ptr<laz::LayeredItem> item;  // null when skipped
            std::size_t offset = 0;
            std::size_t layers = 0;
        };
        std::vector<Slot> slots;
        std::size_t at = 0;
        std::size_t layer_total = 0;
        for (const Item& item : plan_.vlr.items) {
            Slot s;
            s.item = laz::make_layered_item(item, coords_only_);
            s.offset = at;
            s.layers = s.item->layer_count();
            // Dropped only after its layer count was taken: the skipped layers still have entries
            // in the size table and bytes in the chunk.
            if (coords_only_ && item.type != laz::kPoint14) s.item.reset();
            at += item.size;
            layer_total += s.layers;
            slots.push_back(std::move(s));
        }
        const std::uint64_t first = c.first;
        std::uint8_t* rec = record(first);
        std::memcpy(rec, begin, record_length_);
        // One variable handed down the items in list order and reset for each record, so the items
        // must run in the order of the VLR.
        unsigned context = 0;
        for (Slot& s : slots)
            if (s.item) s.item->first(rec + s.offset, context);

        const std::uint8_t* pos = begin + record_length_;
        // The point count plus one size per layer: ten layers make 4 + 40 = 44 bytes.
        const std::size_t header = 4 + 4 * layer_total;
        if (static_cast<std::size_t>(end - pos) < header)
            throw FormatError("its data is too short for its layer table");
        const std::uint32_t count = load<std::uint32_t>(pos);
        pos += 4;
        // Only here is the count unknown beforehand, so the chunk's own word is taken and
        // decode_chained compares it with the points left. In other cases it must equal the
        // planned count, which fixes the range written in the output.
        if (plan_.chained && plan_.variable) {
            if (count == 0) throw FormatError("it says it holds no points");
        } else if (count != c.points) {
            throw FormatError("it says it holds " + str(count) + " points, the chunk table says " +
                              str(c.points));
        }
        points = count;
        // The counting caller ignores the returned position, so null does no harm; the layer sizes
        // have not been read yet.
        if (out_.records == nullptr && out_.xyz == nullptr) return nullptr;  // counting only
        std::vector<std::uint32_t> sizes(layer_total);
        std::vector<const std::uint8_t*> starts(layer_total);
        // Summed in 64 bits, as several 32-bit sizes could wrap a narrower total and slip past the
        // check below.
        std::uint64_t data = 0;
        for (std::size_t i = 0; i < layer_total; ++i) {
            sizes[i] = load<std::uint32_t>(pos + 4 * i);
            data += sizes[i];
        }
        pos += 4 * layer_total;
        if (data > static_cast<std::uint64_t>(end - pos))
            throw FormatError("its layers (" + str(data) + " bytes) run past its end");
        const std::uint8_t* layer = pos;
        for (std::size_t i = 0; i < layer_total; ++i) {
            starts[i] = layer;
            layer += sizes[i];
        }
        std::size_t index = 0;
        for (Slot& s : slots) {
            if (s.item) s.item->start_layers(starts.data() + index, sizes.data() + index);
            // Advances for skipped items too, so the next item gets its own layers.
            index += s.layers;
        }
        // Has to precede the loop: for X/Y/Z output the raw record sits in scratch, which the next
        // record overwrites.
        emit(first, rec);
        for (std::uint64_t i = first + 1; i < first + count; ++i) {
            rec = record(i);
            context = 0;
            for (Slot& s : slots)
                if (s.item) s.item->next(rec + s.offset, context);
            emit(i, rec);
        }
        for (const Slot& s : slots)
            if (s.item && s.item->overrun() > 0) throw FormatError("a layer's compressed data ends early");
        // The end of the last layer, decoded or skipped, is where the next chained chunk begins.
        return layer;
    }

    const Plan& plan_;
    std::uint16_t record_length_;
    Output out_;
    bool coords_only_;
    std::vector<std::uint8_t> scratch_;
};

std::string chunk_label(const Plan& plan, std::size_t i) {
    if (plan.vlr.compressor == kPointwise) return "point data";
    if (plan.chained) return "chunk " + str(i + 1) + " (no chunk table)";
    return "chunk " + str(i + 1) + " of " + str(plan.chunks.size());
}

// Turns whatever standard exception arose into a FormatError that says where in the point data it
// happened.
[[noreturn]] void rethrow_in(const std::string& where, const std::exception& e) {
    throw FormatError(where + ": " + e.what());
}

/// Chunks found one after the other (no chunk table).
void decode_chained(const LazSource& src, const Plan& plan, Output out, bool coords_only) {
    ChunkDecoder decoder(plan, src.record_length, out, coords_only);
    const std::uint8_t* pos = src.file + plan.chunks.front().offset;
    const std::uint8_t* end = src.file + plan.data_end;
    const std::uint64_t n = src.point_count;
    std::uint64_t first = 0;
    // Each pass adds at least one point: an empty variable chunk is refused while counting, and a
    // fixed chunk size is not 0 here. The loop therefore ends at n or with an error.
    for (std::size_t i = 0; first < n; ++i) {
        Chunk c;
        c.first = first;
        c.points = plan.variable ? 0 : std::min<std::uint64_t>(plan.vlr.chunk_size, n - first);
        try {
            if (pos >= end) throw FormatError("the point data ends before all points were read");
            if (plan.variable) {
                // Learn the chunk's size before writing into the output.
                ChunkDecoder counter(plan, src.record_length, Output{}, coords_only);
                std::uint64_t points = 0;
                counter.decode(c, pos, end, points);
                if (points > n - first) throw FormatError("it holds more points than the header says are left");
                c.points = points;
            }
            std::uint64_t points = 0;
            // The returned position is the only clue to where the next chunk starts, so these
            // chunks cannot be shared out among threads.
            pos = decoder.decode(c, pos, end, points);
        } catch (const std::exception& e) {
            rethrow_in(chunk_label(plan, i), e);
        }
        first += c.points;
    }
}

// Common path of the public decoders. Workers need no lock on the output, because the plan gives
// each chunk a separate range of record indices.
void decode(const LazSource& src, Output out, unsigned threads, bool coords_only) {
    const Plan plan = make_plan(src);
    if (plan.chunks.empty()) return;
    if (plan.chained) {
        decode_chained(src, plan, out, coords_only);
        return;
    }
    const std::size_t count = plan.chunks.size();
    // 0 threads means the default worker count; more workers than chunks would have nothing to do.
    unsigned workers = threads == 0 ? base::worker_count() : threads;
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, count));
    // Chunks are handed out in order; after a failure, only chunks before
    // the failing one are still decoded, so the error reported is the first
    // in file order whatever the timing.
    std::atomic<std::size_t> next{0};
    // The chunk count stands for no failure, so the single test against it in the loop also stops
    // workers when the chunks run out.
    std::atomic<std::size_t> first_failure{count};
    std::mutex failure_mutex;
    std::string failure;
    base::run_workers(workers, [&](unsigned) {
        // One decoder per worker, since its scratch block is overwritten throughout decoding.
        ChunkDecoder decoder(plan, src.record_length, out, coords_only);
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= first_failure.load()) return;
            const Chunk& c = plan.chunks[i];
            // A variable chunk table may list empty chunks; they hold no raw record, and decoding
            // one would fail.
            if (c.points == 0) continue;
            try {
                std::uint64_t points = 0;
                decoder.decode(c, src.file + c.offset, src.file + c.offset + c.bytes, points);
            } catch (const std::exception& e) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                // Keeps the lowest index: if chunk index 5 fails first and index 3 later, 3
                // replaces it. The test and both writes share the lock so that index and message
                // stay paired.
                if (i < first_failure.load()) {
                    first_failure = i;
                    failure = chunk_label(plan, i) + ": " + e.what();
                }
                // Nothing earlier is lost by stopping: indices are handed out in rising order, so
                // lower ones are already with other workers.
                return;
            }
        }
    });
    if (first_failure.load() < count) throw FormatError(failure);
}

}  // namespace

// Builds the plan and drops it, so the VLR, chunk table and point count are checked but damage
// inside the chunks goes unnoticed.
void check_laz(const LazSource& source) { (void)make_plan(source); }

// `out` must have room for point_count × record_length bytes. If this throws, part of it may
// already be written.
void decode_laz_records(const LazSource& source, std::uint8_t* out, unsigned threads) {
    decode(source, Output{out, nullptr}, threads, false);
}

void decode_laz_records(const LazSource& source, std::uint8_t* out) { decode_laz_records(source, out, 0); }

// `out` must have room for 3 × point_count integers. With coords_only, layered files skip the
// items that carry no coordinates; pointwise records are still decoded in full.
void decode_laz_xyz(const LazSource& source, std::int32_t* out, const LazDecodeOptions& options) {
    decode(source, Output{nullptr, out}, options.threads, options.coords_only);
}

void decode_laz_xyz(const LazSource& source, std::int32_t* out) { decode_laz_xyz(source, out, {}); }

std::vector<std::uint8_t> decode_laz_records(const LazSource& source) {
    // Checked before the allocation, so a wildly false point count ends in a FormatError and not
    // in a huge request for memory. The plan is then built a second time by the decoder.
    check_laz(source);
    std::vector<std::uint8_t> out(source.point_count * source.record_length);
    decode_laz_records(source, out.data());
    return out;
}

std::vector<std::int32_t> decode_laz_xyz(const LazSource& source) {
    check_laz(source);
    // Three integers per point, in record order whichever worker decoded them.
    std::vector<std::int32_t> out(source.point_count * 3);
    decode_laz_xyz(source, out.data());
    return out;
}

}  // namespace lsc::las
