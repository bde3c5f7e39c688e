// Deflate encoder for arrays of 8-byte numbers: see word_deflate.h.
//
// Each piece is cut into blocks of kBlockBytes input bytes. A block is first
// turned into sequences (a run of literal bytes, then at most one match), with
// the symbol counts; then either a block with its own Huffman codes or stored
// blocks are written, whichever is smaller.
#include "imaging/word_deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lsc::pc_image {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the bit writer stores its words little-endian straight from memory");

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kBlockBytes = std::size_t{1} << 17;
constexpr std::size_t kMaxStored = 65535;
constexpr std::size_t kMaxMatch = 256;  // whole values; deflate allows 258
constexpr int kLitCodes = 286;
constexpr int kDistCodes = 30;
constexpr int kLenCodes = 19;
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15;
constexpr int kMaxLenBits = 7;
constexpr int kPutBits = 56;  // most bits one BitWriter::put takes
constexpr std::array<std::uint8_t, kLenCodes> kLenOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Least significant bit first, as deflate packs its bits. Pending bits wait in
// a 64-bit word, and every put stores that whole word at the output with one
// unaligned 8-byte store and moves on by the whole bytes in it; fewer than 8
// bits stay pending, so one put may add up to 56 bits. The store reaches up to
// 8 bytes past the last byte written, which deflate_words_bound leaves room for.
class BitWriter {
public:
    explicit BitWriter(unsigned char* out) : out_(out) {}
    // count <= kPutBits, and bits has no bit set at or above count.
    void put(std::uint64_t bits, unsigned count) {
        buf_ |= bits << n_;
        n_ += count;
        std::memcpy(out_, &buf_, 8);
        out_ += n_ >> 3;
        buf_ >>= n_ & ~7u;
        n_ &= 7;
    }
    // Zero bits up to the next byte boundary (the partial byte is already
    // stored, its unused bits zero).
    void align() {
        out_ += n_ != 0;
        buf_ = 0;
        n_ = 0;
    }
    // Whole bytes; only on a byte boundary.
    void bytes(const unsigned char* p, std::size_t n) {
        std::memcpy(out_, p, n);
        out_ += n;
    }
    unsigned char* end() const { return out_; }

private:
    unsigned char* out_;
    std::uint64_t buf_ = 0;
    unsigned n_ = 0;
};

struct SymbolCode {
    std::uint16_t symbol = 0;
    std::uint8_t extra_bits = 0;
    std::uint16_t extra = 0;
};

// Match lengths 3 .. 257 (RFC 1951, 3.2.5).
SymbolCode length_code(unsigned len) {
    const unsigned x = len - 3;
    if (x < 8) return {static_cast<std::uint16_t>(257 + x), 0, 0};
    const int nb = std::bit_width(x) - 1;  // 3 .. 7
    return {static_cast<std::uint16_t>(257 + 4 * (nb - 1) + ((x >> (nb - 2)) & 3)),
            static_cast<std::uint8_t>(nb - 2), static_cast<std::uint16_t>(x & ((1u << (nb - 2)) - 1))};
}

// Distances 1 .. 32768.
SymbolCode distance_code(unsigned dist) {
    const unsigned x = dist - 1;
    if (x < 4) return {static_cast<std::uint16_t>(x), 0, 0};
    const int nb = std::bit_width(x) - 1;  // 2 .. 14
    return {static_cast<std::uint16_t>(2 * nb + ((x >> (nb - 1)) & 1)),
            static_cast<std::uint8_t>(nb - 1), static_cast<std::uint16_t>(x & ((1u << (nb - 1)) - 1))};
}

// A run of literal bytes followed by a match (none when len_symbol is 0).
struct Sequence {
    std::uint32_t literals = 0;
    SymbolCode len;
    SymbolCode dist;
};

// Code lengths of a Huffman code for freq, none longer than limit. Symbols
// with a zero count get length 0. At least two symbols must have a count.
void build_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* lens) {
    std::fill(lens, lens + n, std::uint8_t{0});
    // The used symbols by count, then by symbol: sorted as count << 16 | symbol.
    std::array<std::uint64_t, kLitCodes> keys{};
    int m = 0;
    for (int s = 0; s < n; ++s) {
        if (freq[s] != 0) keys[m++] = std::uint64_t{freq[s]} << 16 | static_cast<std::uint64_t>(s);
    }
    std::sort(keys.begin(), keys.begin() + m);
    std::array<int, kLitCodes> syms{};
    for (int i = 0; i < m; ++i) syms[i] = static_cast<int>(keys[i] & 0xFFFF);
    // Two-queue Huffman: leaves in ascending order, then the internal nodes,
    // which are made in ascending order of weight.
    std::array<std::uint64_t, 2 * kLitCodes> weight{};
    std::array<int, 2 * kLitCodes> parent{};
    for (int i = 0; i < m; ++i) weight[i] = keys[i] >> 16;
    int leaf = 0, inner = m;
    auto take = [&](int made) {
        if (leaf < m && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
        return inner++;
    };
    for (int made = m; made < 2 * m - 1; ++made) {
        const int a = take(made);
        const int b = take(made);
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = made;
    }
    // Depths from the root down (a parent always comes after its children).
    std::array<int, 2 * kLitCodes> depth{};
    std::array<int, kMaxBits + 1> count{};
    depth[2 * m - 2] = 0;
    for (int i = 2 * m - 3; i >= 0; --i) {
        depth[i] = depth[parent[i]] + 1;
        if (i < m) ++count[std::min(depth[i], limit)];
    }
    // Clamping made the code over-full: lengthen shorter codes until it fits.
    std::uint32_t kraft = 0;
    for (int l = 1; l <= limit; ++l) kraft += static_cast<std::uint32_t>(count[l]) << (limit - l);
    while (kraft > (1u << limit)) {
        --count[limit];
        for (int l = limit - 1; l > 0; --l) {
            if (count[l] > 0) {
                --count[l];
                count[l + 1] += 2;
                break;
            }
        }
        --kraft;
    }
    // The most frequent symbols get the shortest codes.
    int next = m - 1;
    for (int l = 1; l <= limit; ++l) {
        for (int k = 0; k < count[l]; ++k) lens[syms[next--]] = static_cast<std::uint8_t>(l);
    }
}

// Canonical codes (RFC 1951, 3.2.2), bit-reversed for writing low bit first.
void make_codes(const std::uint8_t* lens, int n, std::uint16_t* codes) {
    std::array<std::uint16_t, kMaxBits + 2> count{}, next{};
    for (int s = 0; s < n; ++s) ++count[lens[s]];
    count[0] = 0;
    std::uint16_t code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = static_cast<std::uint16_t>((code + count[bits - 1]) << 1);
        next[bits] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lens[s];
        if (len == 0) continue;
        std::uint16_t c = next[len]++;
        std::uint16_t reversed = 0;
        for (int i = 0; i < len; ++i) {
            reversed = static_cast<std::uint16_t>((reversed << 1) | (c & 1));
            c >>= 1;
        }
        codes[s] = reversed;
    }
}

// Gives a second symbol a count when fewer than two have one, so that every
// code is complete (some decoders refuse a one-symbol code).
void ensure_two(std::uint32_t* freq, int n) {
    int used = 0;
    for (int s = 0; s < n && used < 2; ++s) used += freq[s] != 0;
    for (int s = 0; s < n && used < 2; ++s) {
        if (freq[s] == 0) {
            freq[s] = 1;
            ++used;
        }
    }
}

struct LengthSymbol {
    std::uint8_t symbol;
    std::uint8_t extra;
};

constexpr std::uint8_t kLengthExtraBits[kLenCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 2, 3, 7};

// The literal/length and distance code lengths, run-length coded (3.2.7).
void code_lengths(const std::uint8_t* lens, int n, std::vector<LengthSymbol>& out) {
    out.clear();
    int i = 0;
    while (i < n) {
        const std::uint8_t cur = lens[i];
        int run = 1;
        while (i + run < n && lens[i + run] == cur) ++run;
        i += run;
        if (cur == 0) {
            while (run >= 11) {
                const int r = std::min(run, 138);
                out.push_back({18, static_cast<std::uint8_t>(r - 11)});
                run -= r;
            }
            if (run >= 3) {
                out.push_back({17, static_cast<std::uint8_t>(run - 3)});
                run = 0;
            }
        } else {
            out.push_back({cur, 0});
            --run;
            while (run >= 3) {
                const int r = std::min(run, 6);
                out.push_back({16, static_cast<std::uint8_t>(r - 3)});
                run -= r;
            }
        }
        for (; run > 0; --run) out.push_back({cur, 0});
    }
}

class PieceEncoder {
public:
    PieceEncoder(const unsigned char* data, std::size_t begin, std::size_t row_bytes,
                 unsigned char* out)
        : data_(data), out_(out), base_(begin - kReach) {
        if (row_bytes > 8 && row_bytes <= kWindow && row_bytes % 8 == 0) {
            row_bytes_ = row_bytes;
            row_code_ = distance_code(static_cast<unsigned>(row_bytes));
        }
        for (std::size_t words = 1; words <= kMaxMatch / 8; ++words) {
            len_codes_[words] = length_code(static_cast<unsigned>(words * 8));
        }
        seqs_.reserve(kBlockBytes / 8 + 1);
    }

    void block(std::size_t b, std::size_t e, bool final) {
        if (b - base_ > kRebaseAfter) rebase(b);
        tokenise(b, e);
        if (!encode_dynamic(b, e - b, final)) encode_stored(b, e, final);
    }

    void end_piece(bool last, bool wrote_final) {
        if (!last || !wrote_final) {
            // An empty stored block: it ends a piece on a byte boundary, or is
            // the final block of an empty stream.
            out_.put(last ? 1 : 0, 3);
            out_.align();
            static const unsigned char kEmptyStored[4] = {0, 0, 0xFF, 0xFF};
            out_.bytes(kEmptyStored, 4);
        }
        out_.align();
    }

    unsigned char* end() const { return out_.end(); }

private:
    // Moves the hash table's base_ to a window before b, forgetting the
    // positions at or before it, which are out of reach for good.
    void rebase(std::size_t b) {
        const std::size_t base = b - kReach;
        const auto shift = static_cast<std::uint32_t>(base - base_);
        for (std::uint32_t& seen : last_seen_) seen = std::max(seen, shift) - shift;
        base_ = base;
    }

    // Whole-value match at pos against the value dist bytes back, in bytes.
    std::size_t extend(std::size_t pos, std::size_t dist, std::size_t limit) const {
        const std::size_t most = std::min(kMaxMatch, limit - pos);
        std::size_t len = 8;
        while (len < most && load64(data_ + pos + len) == load64(data_ + pos + len - dist)) len += 8;
        return len;
    }

    // Counts the bytes of a literal value, one table per byte lane: lanes of
    // neighbouring values often hold the same byte (sign and exponent), and
    // separate tables keep those increments from waiting on one another.
    void count_word(std::uint64_t w) {
        for (int k = 0; k < 8; ++k) ++lit_lanes_[k][(w >> (8 * k)) & 0xFF];
    }

    // The longest whole-value match at pos (0 for none): against the value
    // before, the value a row above (when longer), or else an earlier equal
    // value found through the hash table, which is updated only here.
    std::size_t find_match(std::size_t pos, std::uint64_t w, std::size_t limit, std::size_t& dist) {
        std::size_t len = 0;
        if (pos >= 8 && w == load64(data_ + pos - 8)) {
            len = extend(pos, 8, limit);
            dist = 8;
        }
        if (len < kMaxMatch && row_bytes_ != 0 && pos >= row_bytes_ &&
            w == load64(data_ + pos - row_bytes_)) {
            const std::size_t row_len = extend(pos, row_bytes_, limit);
            if (row_len > len) {
                len = row_len;
                dist = row_bytes_;
            }
        }
        if (len == 0) {
            // Any earlier equal value in reach, through a table of the last
            // position of each value's hash. An equal value is rare, but
            // whether the position is in reach is a coin toss: both are tested
            // at once, as a mispredicted branch costs more than the test. Out
            // of reach, the value at pos is read instead (it is always there)
            // and the comparison disregarded.
            const std::size_t at = pos - base_;
            std::uint32_t& seen = last_seen_[(w * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits)];
            const bool in_reach = at - seen <= kWindow;
            const std::size_t from = pos + ((base_ + seen - pos) & (std::size_t{0} - in_reach));
            if (((load64(data_ + from) ^ w) | !in_reach) == 0) {
                dist = at - seen;
                len = extend(pos, dist, limit);
            }
            seen = static_cast<std::uint32_t>(at);
        }
        return len;
    }

    void tokenise(std::size_t b, std::size_t e) {
        seqs_.clear();
        for (auto& lane : lit_lanes_) lane.fill(0);
        length_freq_.fill(0);
        dist_freq_.fill(0);
        extra_bits_ = 0;
        const std::size_t word_end = b + (e - b) / 8 * 8;
        std::size_t pos = b, lit_start = b;
        while (pos < word_end) {
            const std::uint64_t w = load64(data_ + pos);
            std::size_t dist = 0;
            const std::size_t len = find_match(pos, w, word_end, dist);
            if (len == 0) {
                count_word(w);
                pos += 8;
                continue;
            }
            const SymbolCode len_code = len_codes_[len / 8];
            const SymbolCode dist_code = dist == 8            ? SymbolCode{5, 1, 1}
                                         : dist == row_bytes_ ? row_code_
                                                              : distance_code(static_cast<unsigned>(dist));
            // Filled in place: a copy built on the stack would be stored in
            // small parts and read back whole, which stalls.
            Sequence& s = seqs_.emplace_back();
            s.literals = static_cast<std::uint32_t>(pos - lit_start);
            s.len = len_code;
            s.dist = dist_code;
            ++length_freq_[len_code.symbol - 257];
            ++dist_freq_[dist_code.symbol];
            extra_bits_ += len_code.extra_bits + dist_code.extra_bits;
            pos += len;
            lit_start = pos;
        }
        // The bytes after the last whole value.
        for (std::size_t i = word_end; i < e; ++i) ++lit_lanes_[0][data_[i]];
        Sequence tail;
        tail.literals = static_cast<std::uint32_t>(e - lit_start);
        seqs_.push_back(tail);
    }

    // Writes the block with its own codes when that is smaller than storing it.
    bool encode_dynamic(std::size_t b, std::size_t bytes, bool final) {
        std::array<std::uint32_t, kLitCodes> lit_freq{};
        for (const auto& lane : lit_lanes_) {
            for (int s = 0; s < 256; ++s) lit_freq[s] += lane[s];
        }
        std::copy(length_freq_.begin(), length_freq_.end(), lit_freq.begin() + 257);
        std::array<std::uint32_t, kDistCodes> dist_freq = dist_freq_;
        const std::uint64_t extra_bits = extra_bits_;
        lit_freq[kEndOfBlock] = 1;
        ensure_two(lit_freq.data(), kLitCodes);
        ensure_two(dist_freq.data(), kDistCodes);

        std::array<std::uint8_t, kLitCodes> lens{};
        build_lengths(lit_freq.data(), kLitCodes, kMaxBits, lens.data());
        std::array<std::uint8_t, kDistCodes> dist_lens{};
        build_lengths(dist_freq.data(), kDistCodes, kMaxBits, dist_lens.data());
        int hlit = kLitCodes;
        while (hlit > 257 && lens[hlit - 1] == 0) --hlit;
        int hdist = kDistCodes;
        while (hdist > 1 && dist_lens[hdist - 1] == 0) --hdist;
        // Both code length lists are run-length coded as one.
        std::array<std::uint8_t, kLitCodes + kDistCodes> both{};
        std::copy(lens.begin(), lens.begin() + hlit, both.begin());
        std::copy(dist_lens.begin(), dist_lens.begin() + hdist, both.begin() + hlit);
        code_lengths(both.data(), hlit + hdist, header_);
        std::array<std::uint32_t, kLenCodes> len_freq{};
        for (const LengthSymbol& l : header_) ++len_freq[l.symbol];
        ensure_two(len_freq.data(), kLenCodes);
        std::array<std::uint8_t, kLenCodes> len_lens{};
        build_lengths(len_freq.data(), kLenCodes, kMaxLenBits, len_lens.data());
        int hclen = kLenCodes;
        while (hclen > 4 && len_lens[kLenOrder[hclen - 1]] == 0) --hclen;

        // Size in bits against the stored form (with its worst padding).
        std::uint64_t bits = 3 + 14 + 3 * std::uint64_t(hclen) + extra_bits;
        for (const LengthSymbol& l : header_) bits += len_lens[l.symbol] + kLengthExtraBits[l.symbol];
        for (int s = 0; s < kLitCodes; ++s) bits += std::uint64_t{lit_freq[s]} * lens[s];
        for (int s = 0; s < kDistCodes; ++s) bits += std::uint64_t{dist_freq[s]} * dist_lens[s];
        const std::uint64_t stored_blocks = std::max<std::uint64_t>(1, (bytes + kMaxStored - 1) / kMaxStored);
        if (bits >= stored_blocks * (3 + 7 + 32) + 8 * bytes) return false;

        std::array<std::uint16_t, kLitCodes> lit_codes{};
        std::array<std::uint16_t, kDistCodes> dist_codes{};
        std::array<std::uint16_t, kLenCodes> len_codes{};
        make_codes(lens.data(), kLitCodes, lit_codes.data());
        make_codes(dist_lens.data(), kDistCodes, dist_codes.data());
        make_codes(len_lens.data(), kLenCodes, len_codes.data());

        out_.put(final ? 1 : 0, 1);
        out_.put(2, 2);
        out_.put(static_cast<std::uint32_t>(hlit - 257), 5);
        out_.put(static_cast<std::uint32_t>(hdist - 1), 5);
        out_.put(static_cast<std::uint32_t>(hclen - 4), 4);
        for (int i = 0; i < hclen; ++i) out_.put(len_lens[kLenOrder[i]], 3);
        for (const LengthSymbol& l : header_) {
            out_.put(len_codes[l.symbol], len_lens[l.symbol]);
            if (kLengthExtraBits[l.symbol] != 0) out_.put(l.extra, kLengthExtraBits[l.symbol]);
        }

        const BlockCodes c{lit_codes.data(), lens.data(), dist_codes.data(), dist_lens.data()};
        // Eight literal codes go out in two puts when four of the longest fit
        // in one, else in three.
        const int longest = *std::max_element(lens.begin(), lens.begin() + 256);
        if (4 * longest <= kPutBits) {
            write_sequences<4>(b, c);
        } else {
            write_sequences<3>(b, c);
        }
        out_.put(lit_codes[kEndOfBlock], lens[kEndOfBlock]);
        return true;
    }

    // A block's codes and their lengths, for writing.
    struct BlockCodes {
        const std::uint16_t* lit_codes;
        const std::uint8_t* lit_lens;
        const std::uint16_t* dist_codes;
        const std::uint8_t* dist_lens;
    };

    // The codes of the literal bytes p[0 .. n) in one put.
    template <int n>
    static void put_literals(BitWriter& w, const BlockCodes& c, const unsigned char* p) {
        std::uint64_t bits = 0;
        unsigned count = 0;
        for (int i = 0; i < n; ++i) {
            bits |= std::uint64_t{c.lit_codes[p[i]]} << count;
            count += c.lit_lens[p[i]];
        }
        w.put(bits, count);
    }

    // The block's sequences from data_ + b on, literal codes per_put at a time.
    template <int per_put>
    void write_sequences(std::size_t b, const BlockCodes& c) {
        const unsigned char* p = data_ + b;
        BitWriter w = out_;  // a local copy stays in registers
        for (const Sequence& s : seqs_) {
            // Literal runs are whole values except at the end of the data.
            const unsigned char* const run_end = p + s.literals;
            for (; run_end - p >= 8; p += 8) {
                if constexpr (per_put == 4) {
                    put_literals<4>(w, c, p);
                    put_literals<4>(w, c, p + 4);
                } else {
                    put_literals<3>(w, c, p);
                    put_literals<3>(w, c, p + 3);
                    put_literals<2>(w, c, p + 6);
                }
            }
            for (; p < run_end; ++p) put_literals<1>(w, c, p);
            if (s.len.symbol == 0) continue;
            // Length and distance with their extra bits: at most 15 + 5 + 15 + 13.
            std::uint64_t bits = c.lit_codes[s.len.symbol];
            unsigned count = c.lit_lens[s.len.symbol];
            bits |= std::uint64_t{s.len.extra} << count;
            count += s.len.extra_bits;
            bits |= std::uint64_t{c.dist_codes[s.dist.symbol]} << count;
            count += c.dist_lens[s.dist.symbol];
            bits |= std::uint64_t{s.dist.extra} << count;
            count += s.dist.extra_bits;
            w.put(bits, count);
            p += matched_bytes(s);
        }
        out_ = w;
    }

    void encode_stored(std::size_t b, std::size_t e, bool final) {
        std::size_t at = b;
        do {
            const std::size_t n = std::min(kMaxStored, e - at);
            const bool last_part = at + n == e;
            out_.put(final && last_part ? 1 : 0, 1);
            out_.put(0, 2);
            out_.align();
            const unsigned char head[4] = {static_cast<unsigned char>(n & 0xFF),
                                           static_cast<unsigned char>(n >> 8),
                                           static_cast<unsigned char>(~n & 0xFF),
                                           static_cast<unsigned char>((~n >> 8) & 0xFF)};
            out_.bytes(head, 4);
            out_.bytes(data_ + at, n);
            at += n;
        } while (at < e);
    }

    // Bytes covered by a match, from its length symbol and extra bits.
    std::size_t matched_bytes(const Sequence& s) const {
        return match_length_[s.len.symbol - 257] + s.len.extra;
    }

    static constexpr std::array<std::uint16_t, 29> match_length_ = {
        3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};

    const unsigned char* data_;
    BitWriter out_;
    std::size_t row_bytes_ = 0;
    SymbolCode row_code_;
    std::array<SymbolCode, kMaxMatch / 8 + 1> len_codes_{};
    // Symbol counts of the block being tokenised: literal bytes per lane,
    // length symbols (257 ..) and distance symbols, and the extra bits.
    std::array<std::array<std::uint32_t, 256>, 8> lit_lanes_{};
    std::array<std::uint32_t, kLitCodes - 257> length_freq_{};
    std::array<std::uint32_t, kDistCodes> dist_freq_{};
    std::uint64_t extra_bits_ = 0;
    std::vector<Sequence> seqs_;
    std::vector<LengthSymbol> header_;
    // The hash table holds positions as 32-bit offsets from base_ (half the
    // memory of whole positions, so that it stays in the first-level cache).
    // base_ lies more than a window before every position looked up, so
    // offset 0, "none", is never in reach. Long before the offsets could
    // outgrow 32 bits base_ moves up (rebase), every half MiB: that costs next
    // to nothing and keeps the move in use on ordinary data, not only in
    // pieces of gigabytes.
    static constexpr int kHashBits = 13;
    static constexpr std::size_t kReach = kWindow + 1;
    static constexpr std::size_t kRebaseAfter = std::size_t{1} << 19;
    std::size_t base_;
    std::array<std::uint32_t, std::size_t{1} << kHashBits> last_seen_{};
};

}  // namespace

std::size_t deflate_words_bound(std::size_t size) {
    // Stored form: 5 bytes (with padding) per 64 KiB part and per block, the
    // closing empty block, and a little slack for the bit writer.
    return size + 6 * (size / kMaxStored + 2 * (size / kBlockBytes + 1)) + 16;
}

std::size_t deflate_words(const unsigned char* data, std::size_t begin, std::size_t end,
                          std::size_t row_bytes, bool last, unsigned char* out) {
    PieceEncoder enc(data, begin, row_bytes, out);
    bool wrote_final = false;
    for (std::size_t b = begin; b < end; b += kBlockBytes) {
        const std::size_t e = std::min(end, b + kBlockBytes);
        const bool final = last && e == end;
        enc.block(b, e, final);
        wrote_final = final;
    }
    enc.end_piece(last, wrote_final);
    return static_cast<std::size_t>(enc.end() - out);
}

}  // namespace lsc::pc_image
