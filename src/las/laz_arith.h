// The entropy-coding layer of LAZ: a range decoder over one byte stream, the
// adaptive bit and symbol models it decodes with, and the integer
// decompressor that turns (prediction, model context) into a value.
//
// Everything here is inline: it is the innermost loop of LAZ decoding.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "las/las_error.h"

namespace lsc::las::laz {

/// Probability precision of symbol models (bits) and their count limit.
inline constexpr std::uint32_t kSymbolLengthShift = 15;
inline constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
/// Probability precision of bit models (bits) and their count limit.
inline constexpr std::uint32_t kBitLengthShift = 13;
inline constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;
/// The decoder renormalises whenever its interval gets shorter than this.
inline constexpr std::uint32_t kMinLength = 1u << 24;
/// How many bytes past the end of a stream the decoder may ask for before the
/// stream counts as truncated. A well-formed stream never needs any; reading
/// a few zeros keeps the hot loop free of checks, and the caller rejects the
/// stream afterwards when any were read.
inline constexpr std::size_t kMaxOverrun = 64;

/// Throws FormatError(what). Kept out of line so that the decoding loops,
/// which inline everything else, stay small.
[[noreturn, gnu::noinline, gnu::cold]] inline void fail(const char* what) { throw FormatError(what); }

/// Adaptive model of one binary decision.
struct BitModel {
    std::uint32_t bit_0_count = 1;
    std::uint32_t bit_count = 2;
    std::uint32_t bit_0_prob = 1u << (kBitLengthShift - 1);
    std::uint32_t until_update = 4;
    std::uint32_t update_cycle = 4;

    [[gnu::noinline]] void update() {
        bit_count += update_cycle;
        if (bit_count > kBitMaxCount) {
            bit_count = (bit_count + 1) >> 1;
            bit_0_count = (bit_0_count + 1) >> 1;
            if (bit_0_count == bit_count) ++bit_count;
        }
        const std::uint32_t scale = 0x80000000u / bit_count;
        bit_0_prob = (bit_0_count * scale) >> (31 - kBitLengthShift);
        update_cycle = (5 * update_cycle) >> 2;
        if (update_cycle > 64) update_cycle = 64;
        until_update = update_cycle;
    }
};

/// Adaptive model of an alphabet of 2 .. 2048 symbols. Besides the
/// cumulative distribution it keeps a look-up table from the top bits of a
/// cumulative value to the first symbol that may hold it, fine enough that
/// the table usually names the symbol outright.
class SymbolModel {
public:
    explicit SymbolModel(std::uint32_t symbols) { init(symbols); }
    /// A model to be set up later with init() (for models that may never be
    /// used, whose set-up would dominate small chunks).
    SymbolModel() = default;
    bool ready() const { return symbols_ != 0; }

    [[gnu::noinline]] void init(std::uint32_t symbols) {
        symbols_ = symbols;
        last_symbol_ = symbols - 1;
        const std::uint32_t table_bits = std::clamp<std::uint32_t>(std::bit_width(symbols - 1) + 2, 5, 9);
        table_size_ = 1u << table_bits;
        table_shift_ = kSymbolLengthShift - table_bits;
        // distribution (+ an end mark) | counts, in one block
        storage_.assign(2 * std::size_t{symbols} + 1, 0);
        distribution_ = storage_.data();
        counts_ = distribution_ + symbols + 1;
        // The end mark is above any quotient, which ends the search for a
        // symbol at the last one.
        distribution_[symbols] = 0xFFFFFFFFu;
        table_storage_.assign(table_size_ + 2, 0);
        table_ = table_storage_.data();
        for (std::uint32_t k = 0; k < symbols; ++k) counts_[k] = 1;
        total_count_ = 0;
        update_cycle_ = symbols;
        update();
        update_cycle_ = (symbols + 6) >> 1;
        until_update_ = update_cycle_;
    }
    SymbolModel(const SymbolModel&) = delete;
    SymbolModel& operator=(const SymbolModel&) = delete;
    // Moving keeps the heap blocks, so the pointers into them stay valid.
    SymbolModel(SymbolModel&&) noexcept = default;
    SymbolModel& operator=(SymbolModel&&) noexcept = default;

    std::uint32_t symbols() const { return symbols_; }
    /// Cumulative probability of the symbols below `sym`, in 1/2^15 units.
    std::uint32_t cumulative(std::uint32_t sym) const { return distribution_[sym]; }
    std::uint32_t last_symbol() const { return last_symbol_; }
    /// Counts one more `sym` and re-estimates the distribution when due.
    [[gnu::always_inline]] void adapt(std::uint32_t sym) {
        ++counts_[sym];
        if (--until_update_ == 0) update();
    }

private:
    friend class ArithmeticDecoder;

    [[gnu::noinline]] void update() {
        total_count_ += update_cycle_;
        if (total_count_ > kSymbolMaxCount) {
            total_count_ = 0;
            for (std::uint32_t k = 0; k < symbols_; ++k) {
                counts_[k] = (counts_[k] + 1) >> 1;
                total_count_ += counts_[k];
            }
        }
        const std::uint32_t scale = 0x80000000u / total_count_;
        // table[t] is the last symbol whose cumulative value lies below
        // t << table_shift (0 for t = 0): count the symbols per table step,
        // then sum the counts up. Cumulative values stay below 2^15, so each
        // symbol's step is below table_size.
        std::fill(table_, table_ + table_size_ + 2, std::uint16_t{0});
        std::uint32_t sum = 0;
        for (std::uint32_t k = 0; k < symbols_; ++k) {
            distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
            sum += counts_[k];
            ++table_[(distribution_[k] >> table_shift_) + 1];
        }
        std::uint32_t below = 0;
        for (std::uint32_t t = 0; t < table_size_ + 2; ++t) {
            below += table_[t];
            table_[t] = static_cast<std::uint16_t>(below - 1);
        }
        table_[0] = 0;
        update_cycle_ = (5 * update_cycle_) >> 2;
        const std::uint32_t max_cycle = (symbols_ + 6) << 3;
        if (update_cycle_ > max_cycle) update_cycle_ = max_cycle;
        until_update_ = update_cycle_;
    }

    std::uint32_t symbols_ = 0;
    std::uint32_t last_symbol_ = 0;
    std::uint32_t table_size_ = 0;
    std::uint32_t table_shift_ = 0;
    std::uint32_t total_count_ = 0;
    std::uint32_t update_cycle_ = 0;
    std::uint32_t until_update_ = 0;
    std::uint32_t* distribution_ = nullptr;
    std::uint32_t* counts_ = nullptr;
    std::uint16_t* table_ = nullptr;
    std::vector<std::uint32_t> storage_;
    std::vector<std::uint16_t> table_storage_;
};

/// Symbol models indexed by a context value and created on first use (a
/// fresh model is the same whenever it is made, so laziness changes nothing
/// but the set-up cost of small chunks).
class LazySymbolModels {
public:
    LazySymbolModels(std::size_t count, std::uint32_t symbols) : models_(count), symbols_(symbols) {}
    SymbolModel& operator[](std::size_t i) {
        SymbolModel& m = models_[i];
        if (!m.ready()) [[unlikely]]
            m.init(symbols_);
        return m;
    }

private:
    std::vector<SymbolModel> models_;
    std::uint32_t symbols_;
};

/// Range decoder over one compressed byte stream [begin, end).
class ArithmeticDecoder {
public:
    ArithmeticDecoder() = default;
    ArithmeticDecoder(const std::uint8_t* begin, const std::uint8_t* end) { start(begin, end); }

    /// Starts decoding the stream [begin, end): reads its first four bytes.
    void start(const std::uint8_t* begin, const std::uint8_t* end) {
        pos_ = begin;
        end_ = end;
        overrun_ = 0;
        length_ = 0xFFFFFFFFu;
        value_ = 0;
        for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | next_byte();
    }

    /// Bytes requested past the end of the stream so far (0 for a sound one).
    std::size_t overrun() const { return overrun_; }
    /// Where the next byte would be read (the end once overrun).
    const std::uint8_t* position() const { return pos_; }

    [[gnu::always_inline]] std::uint32_t decode_bit(BitModel& m) {
        const std::uint32_t x = m.bit_0_prob * (length_ >> kBitLengthShift);
        std::uint32_t sym;
        if (value_ < x) {
            length_ = x;
            ++m.bit_0_count;
            sym = 0;
        } else {
            value_ -= x;
            length_ -= x;
            sym = 1;
        }
        if (length_ < kMinLength) renormalise();
        if (--m.until_update == 0) m.update();
        return sym;
    }

    [[gnu::always_inline]] std::uint32_t decode_symbol(SymbolModel& m) {
        std::uint32_t y = length_;
        length_ >>= kSymbolLengthShift;
        // The symbol is the last one whose cumulative bound is at or below
        // the quotient: the table gives the first candidate, and the end
        // mark stops the walk up from it at the last symbol.
        const std::uint32_t dv = value_ / length_;
        const std::uint32_t t = dv >> m.table_shift_;
        // A sound stream keeps value below the interval's length, so the
        // quotient stays below 2^15 + 2^6 and, with table steps of at least
        // 2^6, t at most table_size (the table has entries to spare).
        if (t > m.table_size_) [[unlikely]]
            fail("corrupt compressed data");
        std::uint32_t sym = m.table_[t];
        std::uint32_t upper = m.distribution_[sym + 1];
        while (upper <= dv) upper = m.distribution_[++sym + 1];
        const std::uint32_t x = m.distribution_[sym] * length_;
        // The last symbol's interval ends where the whole interval does
        // (chosen with a mask: which symbol comes up is unpredictable).
        const std::uint32_t last = 0u - static_cast<std::uint32_t>(sym == m.last_symbol_);
        y = (y & last) | (upper * length_ & ~last);
        value_ -= x;
        length_ = y - x;
        if (length_ < kMinLength) renormalise();
        m.adapt(sym);
        return sym;
    }

    /// Reads `bits` (1 .. 32) raw bits.
    [[gnu::always_inline]] std::uint32_t read_bits(std::uint32_t bits) {
        if (bits > 19) {
            const std::uint32_t low = read_short();
            return (read_bits_19(bits - 16) << 16) | low;
        }
        return read_bits_19(bits);
    }

    /// Reads `bits` (1 .. 19) raw bits.
    [[gnu::always_inline]] std::uint32_t read_bits_19(std::uint32_t bits) {
        length_ >>= bits;
        const std::uint32_t sym = value_ / length_;
        value_ -= length_ * sym;
        if (length_ < kMinLength) renormalise();
        return sym;
    }

    [[gnu::always_inline]] std::uint32_t read_short() {
        length_ >>= 16;
        const std::uint32_t sym = value_ / length_;
        value_ -= length_ * sym;
        if (length_ < kMinLength) renormalise();
        return sym & 0xFFFFu;
    }

    std::uint32_t read_int() {
        const std::uint32_t low = read_short();
        return (read_short() << 16) | low;
    }

    std::uint64_t read_int64() {
        const std::uint64_t low = read_int();
        return (std::uint64_t{read_int()} << 32) | low;
    }

private:
    [[gnu::always_inline]] std::uint8_t next_byte() {
        if (pos_ < end_) return *pos_++;
        if (++overrun_ > kMaxOverrun) fail("compressed data ends early");
        return 0;
    }

    [[gnu::always_inline]] void renormalise() {
        do {
            value_ = (value_ << 8) | next_byte();
            length_ <<= 8;
        } while (length_ < kMinLength);
    }

    const std::uint8_t* pos_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::size_t overrun_ = 0;
    std::uint32_t value_ = 0;
    std::uint32_t length_ = 0xFFFFFFFFu;
};

/// Decodes integers coded as a correction to a prediction: first the
/// correction's bit length k (one model per context), then its value.
class IntegerDecompressor {
public:
    /// `bits`: width of the values (1 .. 32); `contexts`: number of k models.
    explicit IntegerDecompressor(std::uint32_t bits = 16, std::uint32_t contexts = 1,
                                 std::uint32_t bits_high = 8)
        : bits_high_(bits_high) {
        if (bits != 0 && bits < 32) {
            corr_bits_ = bits;
            corr_range_ = 1u << bits;
            corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
        } else {
            corr_bits_ = 32;
            corr_range_ = 0;
            corr_min_ = INT32_MIN;
        }
        k_models_.resize(contexts);       // all models are set up on first use:
        correctors_.resize(corr_bits_);  // chunks rarely need them all
    }

    /// The bit length k of the last correction; the next fields' contexts
    /// depend on it.
    std::uint32_t k() const { return k_; }

    [[gnu::always_inline]] std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t pred,
                                                   std::uint32_t context) {
        SymbolModel& k_model = k_models_[context];
        if (!k_model.ready()) [[unlikely]]
            k_model.init(corr_bits_ + 1);
        k_ = dec.decode_symbol(k_model);
        std::int64_t corr;
        if (k_ != 0) {
            if (k_ < 32) {
                std::uint32_t c;
                SymbolModel& corrector = correctors_[k_ - 1];
                if (!corrector.ready()) [[unlikely]]
                    corrector.init(1u << (k_ <= bits_high_ ? k_ : bits_high_));
                if (k_ <= bits_high_) {
                    c = dec.decode_symbol(corrector);
                } else {
                    const std::uint32_t extra = k_ - bits_high_;
                    c = dec.decode_symbol(corrector);
                    c = (c << extra) | dec.read_bits(extra);
                }
                // c codes the corrections -(2^k - 1) .. -2^(k-1) and
                // 2^(k-1) .. 2^k; the sign is as good as random, so it is
                // applied without a branch.
                const std::int64_t negative = -static_cast<std::int64_t>(c < (1u << (k_ - 1)));
                corr = std::int64_t{c} + 1 - ((std::int64_t{1} << k_) & negative);
            } else {
                corr = corr_min_;
            }
        } else {
            corr = dec.decode_bit(corrector0_);
        }
        if (corr_range_ == 0)
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(pred) +
                                              static_cast<std::uint32_t>(corr));
        std::int64_t real = std::int64_t{pred} + corr;
        if (real < 0) real += corr_range_;
        else if (real >= corr_range_) real -= corr_range_;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(real));
    }

private:
    std::uint32_t corr_bits_ = 32;
    std::uint32_t corr_range_ = 0;
    std::int32_t corr_min_ = INT32_MIN;
    std::uint32_t bits_high_;
    std::uint32_t k_ = 0;
    std::vector<SymbolModel> k_models_;
    BitModel corrector0_;
    std::vector<SymbolModel> correctors_;
};

}  // namespace lsc::las::laz
