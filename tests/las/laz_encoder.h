// A small range encoder matching the LAZ decoder, for making test streams:
// the inverse of ArithmeticDecoder and IntegerDecompressor. It shares the
// adaptive models with the decoder, so a round trip checks the coding
// arithmetic and the integer corrections, and the fixture files check the
// models.
#pragma once

#include <cstdint>
#include <vector>

#include "las/laz_arith.h"

namespace lsc::las::laz::testing {

class Encoder {
public:
    void encode_bit(BitModel& m, std::uint32_t bit) {
        const std::uint32_t x = m.bit_0_prob * (length_ >> kBitLengthShift);
        if (bit == 0) {
            length_ = x;
            ++m.bit_0_count;
        } else {
            add(x);
            length_ -= x;
        }
        if (length_ < kMinLength) renormalise();
        if (--m.until_update == 0) m.update();
    }

    void encode_symbol(SymbolModel& m, std::uint32_t sym) {
        std::uint32_t x;
        if (sym == m.last_symbol()) {
            x = m.cumulative(sym) * (length_ >> kSymbolLengthShift);
            add(x);
            length_ -= x;
        } else {
            length_ >>= kSymbolLengthShift;
            x = m.cumulative(sym) * length_;
            add(x);
            length_ = m.cumulative(sym + 1) * length_ - x;
        }
        if (length_ < kMinLength) renormalise();
        m.adapt(sym);
    }

    void write_bits(std::uint32_t bits, std::uint32_t value) {
        if (bits > 19) {
            write_short(value & 0xFFFFu);
            value >>= 16;
            bits -= 16;
        }
        length_ >>= bits;
        add(value * length_);
        if (length_ < kMinLength) renormalise();
    }
    void write_short(std::uint32_t value) {
        length_ >>= 16;
        add(value * length_);
        if (length_ < kMinLength) renormalise();
    }
    void write_int(std::uint32_t value) {
        write_short(value & 0xFFFFu);
        write_short(value >> 16);
    }
    void write_int64(std::uint64_t value) {
        write_int(static_cast<std::uint32_t>(value));
        write_int(static_cast<std::uint32_t>(value >> 32));
    }

    /// Flushes the interval and returns the stream.
    std::vector<std::uint8_t> finish() {
        // Any value in [base, base + length) decodes the same; emit the one
        // with the most trailing zero bytes, then pad so the decoder's
        // look-ahead stays inside the stream.
        if (length_ > 2 * kMinLength) {
            add(kMinLength);
            length_ = kMinLength >> 1;
        } else {
            add(kMinLength >> 1);
            length_ = kMinLength >> 9;
        }
        renormalise();
        for (int i = 0; i < 4; ++i) out_.push_back(0);
        return out_;
    }

private:
    void add(std::uint32_t x) {
        const std::uint32_t before = base_;
        base_ += x;
        if (base_ < before) {  // carry into the bytes already written
            std::size_t i = out_.size();
            while (i > 0 && out_[i - 1] == 0xFF) out_[--i] = 0;
            if (i > 0) ++out_[i - 1];
        }
    }
    void renormalise() {
        do {
            out_.push_back(static_cast<std::uint8_t>(base_ >> 24));
            base_ <<= 8;
            length_ <<= 8;
        } while (length_ < kMinLength);
    }

    std::uint32_t base_ = 0;
    std::uint32_t length_ = 0xFFFFFFFFu;
    std::vector<std::uint8_t> out_;
};

/// The inverse of IntegerDecompressor (same models, same contexts).
class IntegerCompressor {
public:
    explicit IntegerCompressor(std::uint32_t bits = 16, std::uint32_t contexts = 1, std::uint32_t bits_high = 8)
        : bits_high_(bits_high) {
        if (bits != 0 && bits < 32) {
            corr_bits_ = bits;
            corr_range_ = 1u << bits;
            corr_min_ = -static_cast<std::int64_t>(corr_range_ / 2);
            corr_max_ = corr_min_ + corr_range_ - 1;
        }
        for (std::uint32_t i = 0; i < contexts; ++i) k_models_.emplace_back(corr_bits_ + 1);
        for (std::uint32_t i = 1; i <= corr_bits_; ++i)
            correctors_.emplace_back(1u << (i <= bits_high_ ? i : bits_high_));
    }

    /// The bit length k of the last correction (later fields' contexts use it).
    std::uint32_t k() const { return k_; }

    void compress(Encoder& enc, std::int32_t pred, std::int32_t real, std::uint32_t context) {
        std::int64_t corr;
        if (corr_range_ == 0) {
            corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - static_cast<std::uint32_t>(pred));
        } else {
            corr = std::int64_t{real} - pred;
            if (corr < corr_min_) corr += corr_range_;
            else if (corr > corr_max_) corr -= corr_range_;
        }
        // k: the bit length of |corr| (of corr - 1 for positive values)
        const std::uint64_t magnitude = corr <= 0 ? static_cast<std::uint64_t>(-corr) : static_cast<std::uint64_t>(corr - 1);
        std::uint32_t k = 0;
        while ((magnitude >> k) != 0) ++k;
        k_ = k;
        enc.encode_symbol(k_models_[context], k);
        if (k == 0) {
            enc.encode_bit(corrector0_, static_cast<std::uint32_t>(corr));
            return;
        }
        if (k == 32) return;  // only the most negative 32-bit correction
        std::uint32_t c = static_cast<std::uint32_t>(corr < 0 ? corr + ((std::int64_t{1} << k) - 1) : corr - 1);
        if (k <= bits_high_) {
            enc.encode_symbol(correctors_[k - 1], c);
        } else {
            const std::uint32_t extra = k - bits_high_;
            enc.encode_symbol(correctors_[k - 1], c >> extra);
            enc.write_bits(extra, c & ((1u << extra) - 1));
        }
    }

private:
    std::uint32_t corr_bits_ = 32;
    std::uint32_t corr_range_ = 0;
    std::int64_t corr_min_ = INT32_MIN;
    std::int64_t corr_max_ = INT32_MAX;
    std::uint32_t bits_high_;
    std::uint32_t k_ = 0;
    std::vector<SymbolModel> k_models_;
    BitModel corrector0_;
    std::vector<SymbolModel> correctors_;
};

}  // namespace lsc::las::laz::testing
