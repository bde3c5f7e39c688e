/*
 * Turns the entropy-coded fields of LAZ points back into raw bytes, with a class per item type and
 * coder version that holds the last values and the adaptive models. Point-wise items draw from one
 * shared decoder, so they must run in item order within a record and records must run in sequence.
 * Layered items own a decoder per layer and share the scanner channel through `context`: the point
 * item sets it and the others read it, so the point item goes first. first() seeds the state from
 * a raw record before next() is called, and layered items also need start_layers(). A table maps
 * type and version to a factory, and make_pointwise_records() joins frequent version 2 lists into
 * one inlined loop, with virtual calls for other lists.
 */
#include "las/laz_items.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "las/byte_order.h"

namespace lsc::las::laz {

namespace {

// ---------------------------------------------------------------------------
// Small helpers

inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
    // Adding as unsigned wraps modulo 2^32, where signed overflow would be undefined behaviour.
    // INT32_MAX plus 1 thus gives INT32_MIN, and differences that cross the integer limits still
    // decode.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Saturates instead of wrapping: a prediction of 260 becomes 255 and -3 becomes 0. The colour
// coder relies on this before it adds a correction, which in contrast does wrap.
inline std::uint8_t clamp_u8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Which of 16 contexts a (number of returns, return number) pair of a
// 3-bit legacy record falls in.
constexpr std::uint8_t kReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8}, {14, 0, 1, 3, 6, 10, 10, 9},   {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},   {11, 6, 7, 8, 9, 13, 13, 12},  {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15},
};

// The same for the 4-bit return fields of LAS 1.4 records, folded to 6.
constexpr std::uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

// Height level of a return: how far it is from the last return, capped.
inline unsigned return_level(unsigned n, unsigned r, unsigned cap) {
    // The smaller value is subtracted from the larger, so the unsigned difference cannot wrap even
    // if the return number exceeds the number of returns: n = 5, r = 2 gives 3, and n = 0, r = 3
    // gives 3 too.
    const unsigned d = n > r ? n - r : r - n;
    // The cap is itself a possible result, so an array indexed by this needs cap + 1 entries; the
    // callers pass 7 and index arrays of 8.
    return d < cap ? d : cap;
}

// Context for the y (and z) correction from the x correction's bit length.
inline std::uint32_t k_context(std::uint32_t k, std::uint32_t cap) { return k < cap ? (k & ~1u) : cap; }

// ---------------------------------------------------------------------------
// POINT10: the 20-byte core of point formats 0-5

struct Point10 {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t bits = 0;  // return number 0-2, number of returns 3-5, scan direction 6, edge 7
    std::uint8_t classification = 0;
    std::uint8_t scan_angle = 0;
    std::uint8_t user_data = 0;
    std::uint16_t source_id = 0;

    void read(const std::uint8_t* p) {
        x = load<std::int32_t>(p);
        y = load<std::int32_t>(p + 4);
        z = load<std::int32_t>(p + 8);
        intensity = load<std::uint16_t>(p + 12);
        bits = p[14];
        classification = p[15];
        scan_angle = p[16];
        user_data = p[17];
        source_id = load<std::uint16_t>(p + 18);
    }
    // Has to mirror the offsets of read(), because what first() loads with one is written back
    // with the other for fields that never change.
    void write(std::uint8_t* p) const {
        store(p, x);
        store(p + 4, y);
        store(p + 8, z);
        store(p + 12, intensity);
        p[14] = bits;
        p[15] = classification;
        p[16] = scan_angle;
        p[17] = user_data;
        store(p + 18, source_id);
    }
};

// Finds the middle of three values with at most three comparisons. For {5, 1, 3} the first test
// fails, 5 < 3 fails, and 1 < 3 holds, so d[2] = 3 is returned.
inline std::int32_t median3(const std::int32_t* d) {
    if (d[0] < d[1]) {
        if (d[1] < d[2]) return d[1];
        if (d[0] < d[2]) return d[2];
        return d[0];
    }
    if (d[0] < d[2]) return d[0];
    if (d[1] < d[2]) return d[2];
    return d[1];
}

// Version 1 point coder. It decodes the coordinates first and the mask of changed fields after
// them, the reverse of version 2, so nothing about the returns can help to predict x, y or z here.
class Point10V1 final : public PointwiseItem {
public:
    // Seeds the last values but leaves the models and the stored differences alone. A stream that
    // starts afresh therefore needs a new object, not another call of first().
    void first(const std::uint8_t* raw) override { last_.read(raw); }

    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        // x is coded as its difference to the previous point, and that difference is predicted by
        // the median of the last three, so that one outlier does not disturb the prediction.
        const std::int32_t x_diff = dx_.decompress(dec, median3(x_diffs_), 0);
        last_.x = wrap_add(last_.x, x_diff);
        std::uint32_t k = dx_.k();
        // The bit length of the x correction tells how rough the prediction was and picks the
        // model for y. It can reach 32, while dy_ has 20 models, hence the cap at 19.
        const std::int32_t y_diff = dy_.decompress(dec, median3(y_diffs_), std::min(k, 19u));
        last_.y = wrap_add(last_.y, y_diff);
        // From here on k is the mean of the x and y bit lengths, rounded down: 5 and 2 give 3. It
        // selects the model for z and, further down, the one for the scan angle.
        k = (k + dy_.k()) / 2;
        // Unlike x and y, z is predicted directly by the previous z, and decompress() returns the
        // new value itself, not a difference to add.
        last_.z = z_.decompress(dec, last_.z, std::min(k, 19u));

        // A six-bit mask, decoded as one of 64 symbols. A clear bit means the field keeps its last
        // value and takes nothing from the stream, so the tests below have to stay in stream
        // order, from bit 32 down to bit 1.
        const std::uint32_t changed = dec.decode_symbol(changed_);
        if (changed != 0) {
            if (changed & 32)
                last_.intensity = static_cast<std::uint16_t>(intensity_.decompress(dec, last_.intensity, 0));
            // The previous value of the byte selects the model, which lets frequent transitions
            // from one value to another become cheap. The classification and user data below work
            // the same way.
            if (changed & 16)
                last_.bits = static_cast<std::uint8_t>(dec.decode_symbol(bit_byte_[last_.bits]));
            if (changed & 8)
                last_.classification =
                    static_cast<std::uint8_t>(dec.decode_symbol(classification_[last_.classification]));
            // Points whose x and y corrections were short (mean bit length below 3) use a model of
            // their own. The 8-bit decompressor wraps modulo 256, so the result fits the byte.
            if (changed & 4)
                last_.scan_angle =
                    static_cast<std::uint8_t>(scan_angle_.decompress(dec, last_.scan_angle, k < 3 ? 1 : 0));
            if (changed & 2)
                last_.user_data = static_cast<std::uint8_t>(dec.decode_symbol(user_data_[last_.user_data]));
            if (changed & 1)
                last_.source_id = static_cast<std::uint16_t>(source_id_.decompress(dec, last_.source_id, 0));
        }
        // The differences are stored only now, because the predictions above must depend on
        // earlier points alone. slot_ runs 0, 1, 2, 0 and so overwrites the oldest of the three.
        x_diffs_[slot_] = x_diff;
        y_diffs_[slot_] = y_diff;
        slot_ = slot_ == 2 ? 0 : slot_ + 1;
        last_.write(out);
    }

private:
    Point10 last_;
    std::int32_t x_diffs_[3] = {0, 0, 0};
    std::int32_t y_diffs_[3] = {0, 0, 0};
    unsigned slot_ = 0;
    IntegerDecompressor dx_{32, 1};
    IntegerDecompressor dy_{32, 20};
    IntegerDecompressor z_{32, 20};
    IntegerDecompressor intensity_{16, 1};
    IntegerDecompressor scan_angle_{8, 2};
    IntegerDecompressor source_id_{16, 1};
    SymbolModel changed_{64};
    LazySymbolModels bit_byte_{256, 256};
    LazySymbolModels classification_{256, 256};
    LazySymbolModels user_data_{256, 256};
};

// Version 2 point coder. It reads the mask of changed fields and the return numbers before the
// coordinates, since the return numbers choose the medians, the heights and the intensity that the
// point is predicted from.
class Point10V2 final : public PointwiseItem {
public:
    void first(const std::uint8_t* raw) override {
        last_.read(raw);
        // The coder starts from intensity 0, not from that of the first record; last_intensity_
        // starts at 0 as well. Carrying the first intensity over would give wrong values for
        // following points whose mask says unchanged.
        last_.intensity = 0;
    }

    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        const std::uint32_t changed = dec.decode_symbol(changed_);
        unsigned r, n, m, l;
        if (changed != 0) {
            // The return bits must be settled before r, n, m and l are derived, since all decoding
            // below depends on them. Example: a byte of 17 gives r = 1 and n = 2, hence m = 1 and
            // l = 1.
            if (changed & 32) last_.bits = static_cast<std::uint8_t>(dec.decode_symbol(bit_byte_[last_.bits]));
            r = last_.bits & 7u;
            n = (last_.bits >> 3) & 7u;
            m = kReturnMap[n][r];
            l = return_level(n, r, 7);
            if (changed & 16) {
                // The prediction comes from the last point of the same return context m, not from
                // the previous record. There are four correction models: contexts 0, 1 and 2 have
                // their own and the rest share number 3.
                last_.intensity = static_cast<std::uint16_t>(
                    intensity_.decompress(dec, last_intensity_[m], m < 3 ? m : 3));
                last_intensity_[m] = last_.intensity;
            } else {
                // A clear bit here means unchanged since the last point with the same m. The
                // previous record may have had a different intensity.
                last_.intensity = last_intensity_[m];
            }
            if (changed & 8)
                last_.classification =
                    static_cast<std::uint8_t>(dec.decode_symbol(classification_[last_.classification]));
            if (changed & 4) {
                // The scan direction bit selects one of two models. The symbol is a difference
                // modulo 256, so an angle byte of 250 and a symbol of 10 give 4, and small
                // negative steps are coded as symbols near 255.
                const std::uint32_t d = dec.decode_symbol(scan_angle_[(last_.bits >> 6) & 1u]);
                last_.scan_angle = static_cast<std::uint8_t>(last_.scan_angle + d);
            }
            if (changed & 2)
                last_.user_data = static_cast<std::uint8_t>(dec.decode_symbol(user_data_[last_.user_data]));
            if (changed & 1)
                last_.source_id = static_cast<std::uint16_t>(source_id_.decompress(dec, last_.source_id, 0));
        } else {
            // With an empty mask the return bits are those of the previous point, so the context
            // follows from them directly. The intensity then stays that of the previous record as
            // well; last_intensity_ is not consulted.
            r = last_.bits & 7u;
            n = (last_.bits >> 3) & 7u;
            m = kReturnMap[n][r];
            l = return_level(n, r, 7);
        }
        // Separates points with a single return from the others. It is added to an even number
        // from k_context(), so single returns use the odd models and the others the even ones.
        const std::uint32_t single = n == 1 ? 1 : 0;

        // get() comes before add(): the prediction may use the differences of earlier points only,
        // in the state the encoder had when it coded this one.
        std::int32_t diff = dx_.decompress(dec, x_median_[m].get(), single);
        last_.x = wrap_add(last_.x, diff);
        x_median_[m].add(diff);

        // k_context() drops the lowest bit and caps at 20, so the sum spans 0 to 21, the 22 models
        // of dy_. A bit length of 7 for a single return gives 6 + 1 = 7, and 25 gives 20 + 1 = 21.
        diff = dy_.decompress(dec, y_median_[m].get(), single + k_context(dx_.k(), 20));
        last_.y = wrap_add(last_.y, diff);
        y_median_[m].add(diff);

        const std::uint32_t k = (dx_.k() + dy_.k()) / 2;
        // Predicts z from the last point at the same distance from the last return, which keeps,
        // for instance, canopy and ground apart. The cap of 18 plus the single-return bit stays
        // within the 20 models of z_.
        last_.z = z_.decompress(dec, last_height_[l], single + k_context(k, 18));
        last_height_[l] = last_.z;
        last_.write(out);
    }

private:
    Point10 last_;
    // Last intensity seen in each of the 16 return contexts.
    std::uint16_t last_intensity_[16] = {};
    Median5 x_median_[16];
    Median5 y_median_[16];
    // Last z per return level. first() does not fill it, so the first point decoded at a level is
    // predicted from 0 whatever the height of the raw record was.
    std::int32_t last_height_[8] = {};
    IntegerDecompressor intensity_{16, 4};
    IntegerDecompressor source_id_{16, 1};
    IntegerDecompressor dx_{32, 2};
    IntegerDecompressor dy_{32, 22};
    IntegerDecompressor z_{32, 20};
    SymbolModel changed_{64};
    LazySymbolModels scan_angle_{2, 256};
    LazySymbolModels bit_byte_{256, 256};
    LazySymbolModels classification_{256, 256};
    LazySymbolModels user_data_{256, 256};
};

// ---------------------------------------------------------------------------
// GPSTIME11: the 8-byte GPS time, coded as an integer (its bit pattern)

class GpsTimeV1 final : public PointwiseItem {
public:
    void first(const std::uint8_t* raw) override { last_ = load<std::uint64_t>(raw); }

    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        // With a last difference of 0 there is nothing to multiply, so a small alphabet of three
        // is used: 0 for an unchanged time, 1 for a 32-bit difference and 2 for a raw 64-bit
        // value.
        if (last_diff_ == 0) {
            const std::uint32_t multi = dec.decode_symbol(zero_diff_);
            if (multi == 1) {
                last_diff_ = ic_.decompress(dec, 0, 0);
                // The difference is sign-extended to 64 bits before the unsigned addition. A
                // difference of -1 becomes all ones and so subtracts 1, and overflow wraps without
                // undefined behaviour.
                last_ += static_cast<std::uint64_t>(static_cast<std::int64_t>(last_diff_));
            } else if (multi == 2) {
                last_ = dec.read_int64();
            }
        } else {
            // Most symbols are multipliers of the last difference: 0 to 509 lead to a corrected
            // difference, 510 to a raw value, and 511 leaves the time as it is.
            const std::uint32_t multi = dec.decode_symbol(multi_);
            if (multi < kMultiMax - 2) {
                std::int32_t diff;
                if (multi == 1) {
                    // The new difference is about the same as the last one. It becomes the base
                    // for later predictions at once, and the count of extreme multipliers starts
                    // again.
                    diff = ic_.decompress(dec, last_diff_, 1);
                    last_diff_ = diff;
                    extreme_ = 0;
                } else if (multi == 0) {
                    // The difference is much smaller than the last one, so a quarter of it serves
                    // as the prediction.
                    diff = ic_.decompress(dec, last_diff_ / 4, 2);
                    // A single extreme multiplier does not move the base. The fourth one since the
                    // counter was last cleared does, so a lasting change of pulse rate is adopted
                    // and isolated gaps are ignored. Codes 0 and 509 share this counter.
                    if (++extreme_ > 3) {
                        last_diff_ = diff;
                        extreme_ = 0;
                    }
                } else {
                    // Multipliers 2 to 9, 10 to 49 and 50 upwards have separate correction models,
                    // as larger multiples are predicted less exactly. Contexts 0 to 2 are taken by
                    // the branches above, which makes six in all.
                    const std::uint32_t ctx = multi < 10 ? 3 : multi < 50 ? 4 : 5;
                    diff = ic_.decompress(dec, scaled(multi), ctx);
                    if (multi == kMultiMax - 3 && ++extreme_ > 3) {
                        last_diff_ = diff;
                        extreme_ = 0;
                    }
                }
                last_ += static_cast<std::uint64_t>(static_cast<std::int64_t>(diff));
            } else if (multi < kMultiMax - 1) {
                // A raw value replaces the time but not last_diff_, so the next point is still
                // predicted with the earlier difference.
                last_ = dec.read_int64();
            }
        }
        store(out, last_);
    }

private:
    static constexpr std::uint32_t kMultiMax = 512;
    std::int32_t scaled(std::uint32_t multi) const {
        // The product is formed as unsigned so that a large difference times up to 509 wraps
        // instead of overflowing a signed integer.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(last_diff_) * multi);
    }
    std::uint64_t last_ = 0;
    std::int32_t last_diff_ = 0;
    int extreme_ = 0;
    SymbolModel multi_{kMultiMax};
    SymbolModel zero_diff_{3};
    IntegerDecompressor ic_{32, 6};
};

/// Up to four interleaved GPS time sequences (several scanners or flight
/// lines in one chunk), as the version 2 and layered coders keep them.
/// `layered` selects the layered coder's code table, which has no
/// "unchanged" code because the point item says whether the time changed.
class GpsSequences {
public:
    // Sizes the two alphabets. Point-wise, symbol 511 is unchanged, 512 a full time and 513 to 515
    // switch sequence, 516 symbols in all. Layered, there is no unchanged symbol, so a full time
    // is 511 and the switches are 512 to 514, 515 in all. zero_offset_ is the shift between the
    // two tables.
    explicit GpsSequences(bool layered)
        : code_full_(layered ? kMulti - kMultiMinus + 1 : kMulti - kMultiMinus + 2),
          zero_offset_(layered ? 0 : 1),
          multi_(static_cast<std::uint32_t>(layered ? kMulti - kMultiMinus + 5 : kMulti - kMultiMinus + 6)),
          zero_diff_(layered ? 5 : 6) {}

    // Sets the first sequence only and does not clear the differences, counters or indices, so it
    // belongs on a newly built object.
    void reset(std::uint64_t first_time) { times_[0] = first_time; }
    std::uint64_t current() const { return times_[last_]; }

    void decode(ArithmeticDecoder& dec) {
        // A switch to another sequence is followed by that sequence's code; a
        // sound stream switches at most once per point.
        for (int round = 0; round < 8; ++round) {
            // Without a last difference the smaller table applies. Adding 1 - zero_offset_ brings
            // both variants to the same codes: layered symbol 0 and point-wise symbol 1 both give
            // code 1.
            if (diffs_[last_] == 0) {
                const std::int32_t multi = static_cast<std::int32_t>(dec.decode_symbol(zero_diff_));
                const std::int32_t code = multi + 1 - zero_offset_;  // 1 diff, 2 full, 3.. switch
                if (multi == 0 && zero_offset_ == 1) return;          // unchanged
                if (code == 1) {
                    diffs_[last_] = ic_.decompress(dec, 0, 0);
                    times_[last_] += static_cast<std::uint64_t>(static_cast<std::int64_t>(diffs_[last_]));
                    extreme_[last_] = 0;
                } else if (code == 2) {
                    read_full(dec);
                } else {
                    // Codes 3, 4 and 5 move 1, 2 or 3 sequences ahead, modulo 4. The loop then
                    // decodes again for the new sequence, whose own last difference decides which
                    // table is used.
                    last_ = (last_ + static_cast<unsigned>(code - 2)) & 3u;
                    continue;
                }
                return;
            }
            std::int32_t multi = static_cast<std::int32_t>(dec.decode_symbol(multi_));
            // The correction is made against the last difference, but that difference is not
            // replaced, in contrast to the version 1 coder. It changes through count_extreme(),
            // read_full() or the table for a zero difference.
            if (multi == 1) {
                times_[last_] += static_cast<std::uint64_t>(
                    static_cast<std::int64_t>(ic_.decompress(dec, diffs_[last_], 1)));
                extreme_[last_] = 0;
                return;
            }
            // The bound is 511 for both variants, so all symbols that carry a difference, 0 to
            // 510, are handled here.
            if (multi < code_full_ - zero_offset_) {
                std::int32_t diff;
                // A multiplier of 0 predicts a difference of 0 and counts as extreme, as do the
                // largest and the most negative multipliers.
                if (multi == 0) {
                    diff = ic_.decompress(dec, 0, 7);
                    count_extreme(diff);
                } else if (multi < kMulti) {
                    diff = ic_.decompress(dec, times(multi), multi < 10 ? 2 : 3);
                } else if (multi == kMulti) {
                    diff = ic_.decompress(dec, times(kMulti), 4);
                    count_extreme(diff);
                } else {
                    // Symbols above 500 stand for negative multipliers: 501 becomes -1 and 510
                    // becomes -10. The last of these is the extreme one and has a model of its
                    // own.
                    multi = kMulti - multi;
                    if (multi > kMultiMinus) {
                        diff = ic_.decompress(dec, times(multi), 5);
                    } else {
                        diff = ic_.decompress(dec, times(kMultiMinus), 6);
                        count_extreme(diff);
                    }
                }
                times_[last_] += static_cast<std::uint64_t>(static_cast<std::int64_t>(diff));
                return;
            }
            if (multi < code_full_) return;  // unchanged (point-wise coder only)
            if (multi == code_full_) {
                read_full(dec);
                return;
            }
            // The distance from code_full_ is the number of sequences to move on: one above it
            // selects the next sequence. Control then returns to the loop to decode that
            // sequence's code.
            last_ = (last_ + static_cast<unsigned>(multi - code_full_)) & 3u;
        }
        // Reached when all eight rounds were switches. The bound keeps corrupt data from circling
        // among the sequences without end.
        fail("corrupt GPS time data");
    }

private:
    static constexpr std::int32_t kMulti = 500;
    static constexpr std::int32_t kMultiMinus = -10;

    std::int32_t times(std::int32_t multi) const {
        // Multiplying as unsigned keeps the low 32 bits of the product and avoids signed overflow,
        // also for negative multipliers.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(multi) *
                                         static_cast<std::uint32_t>(diffs_[last_]));
    }
    // Lets a run of extreme multipliers move the base: the first three are only counted, and the
    // fourth makes its difference the sequence's new one and clears the counter.
    void count_extreme(std::int32_t diff) {
        if (++extreme_[last_] > 3) {
            diffs_[last_] = diff;
            extreme_[last_] = 0;
        }
    }
    // Starts a new sequence in the next of the four slots, overwriting what was there. The upper
    // half is predicted from the current sequence's time, so it must be decoded before last_
    // moves; the lower half follows as raw bits.
    void read_full(ArithmeticDecoder& dec) {
        next_ = (next_ + 1) & 3u;
        const std::int32_t high =
            ic_.decompress(dec, static_cast<std::int32_t>(static_cast<std::uint32_t>(times_[last_] >> 32)), 8);
        times_[next_] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | dec.read_int();
        last_ = next_;
        // A new sequence has no difference yet. The 0 sends its next point to the small table,
        // which supplies one.
        diffs_[last_] = 0;
        extreme_[last_] = 0;
    }

    std::int32_t code_full_;
    std::int32_t zero_offset_;
    // These arrays run in parallel, with one entry per sequence. last_ is the sequence in use, and
    // next_ is the slot filled most recently by read_full().
    std::uint64_t times_[4] = {};
    std::int32_t diffs_[4] = {};
    std::int32_t extreme_[4] = {};
    unsigned last_ = 0;
    unsigned next_ = 0;
    SymbolModel multi_;
    SymbolModel zero_diff_;
    // Nine correction models: 0 for the first difference of a sequence, 1 to 7 for the classes of
    // multiplier, and 8 for the upper half of a full time.
    IntegerDecompressor ic_{32, 9};
};

class GpsTimeV2 final : public PointwiseItem {
public:
    void first(const std::uint8_t* raw) override { seq_.reset(load<std::uint64_t>(raw)); }
    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        seq_.decode(dec);
        store(out, seq_.current());
    }

private:
    GpsSequences seq_{false};
};

// ---------------------------------------------------------------------------
// RGB12 / RGB14: three 16-bit colour channels

struct Rgb {
    std::uint16_t c[3] = {0, 0, 0};
    void read(const std::uint8_t* p) {
        for (int i = 0; i < 3; ++i) c[i] = load<std::uint16_t>(p + 2 * i);
    }
    void write(std::uint8_t* p) const {
        for (int i = 0; i < 3; ++i) store(p + 2 * i, c[i]);
    }
};

// Version 1 colours treat the three channels as six independent bytes, without using one channel
// to predict another.
class Rgb12V1 final : public PointwiseItem {
public:
    void first(const std::uint8_t* raw) override { last_.read(raw); }
    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        const std::uint32_t sym = dec.decode_symbol(byte_used_);
        Rgb cur;
        for (unsigned i = 0; i < 3; ++i) {
            const std::uint16_t old = last_.c[i];
            std::uint16_t lo = old & 0xFFu;
            std::uint16_t hi = old >> 8;
            // Bit 2i of the mask marks a changed low byte of channel i and bit 2i + 1 a changed
            // high byte. A mask of 5 thus replaces the low bytes of channels 0 and 1, and each of
            // the six bytes has its own correction model.
            if (sym & (1u << (2 * i)))
                lo = static_cast<std::uint8_t>(ic_.decompress(dec, old & 0xFF, 2 * i));
            if (sym & (1u << (2 * i + 1)))
                hi = static_cast<std::uint8_t>(ic_.decompress(dec, old >> 8, 2 * i + 1));
            cur.c[i] = static_cast<std::uint16_t>(lo | (hi << 8));
        }
        last_ = cur;
        cur.write(out);
    }

private:
    Rgb last_;
    SymbolModel byte_used_{64};
    IntegerDecompressor ic_{8, 6};
};

/// Models of the version 2 colour coder (also used per context by the
/// layered one).
struct RgbModels {
    // Seven mask bits: six for the changed bytes, and bit 6, which says that the channels differ.
    SymbolModel byte_used{128};
    SymbolModel lo_red{256}, hi_red{256}, lo_green{256}, hi_green{256}, lo_blue{256}, hi_blue{256};
};

// Decodes one colour against `last`, using the change in red to predict green and the mean change
// of red and green to predict blue. The bytes come in the order red low, red high, green low, blue
// low, green high, blue high, and the models must be used in just that order.
Rgb decode_rgb(ArithmeticDecoder& dec, RgbModels& m, const Rgb& last) {
    const std::uint32_t sym = dec.decode_symbol(m.byte_used);
    const auto lo = [](std::uint16_t v) { return static_cast<int>(v & 0xFF); };
    const auto hi = [](std::uint16_t v) { return static_cast<int>(v >> 8); };
    // The correction is added modulo 256, so 250 added to a prediction of 10 gives 4. Together
    // with the clamped prediction this reaches any byte value.
    const auto add = [](std::uint32_t corr, int pred) { return static_cast<std::uint8_t>(corr + pred); };
    Rgb cur;
    std::uint16_t red_lo = (sym & 1) ? add(dec.decode_symbol(m.lo_red), lo(last.c[0])) : lo(last.c[0]);
    std::uint16_t red_hi = (sym & 2) ? add(dec.decode_symbol(m.hi_red), hi(last.c[0])) : hi(last.c[0]);
    cur.c[0] = static_cast<std::uint16_t>(red_lo | (red_hi << 8));
    // Bit 6 set means green and blue have information of their own. When it is clear, the point is
    // grey and both are copied from the new red value.
    if (sym & 64) {
        int diff = red_lo - lo(last.c[0]);
        std::uint16_t g_lo, b_lo, g_hi, b_hi;
        // Example: red went from 100 to 110 and the last green byte was 250. The prediction 260 is
        // clamped to 255 before the correction is added.
        g_lo = (sym & 4) ? add(dec.decode_symbol(m.lo_green), clamp_u8(diff + lo(last.c[1]))) : lo(last.c[1]);
        if (sym & 16) {
            const std::uint32_t corr = dec.decode_symbol(m.lo_blue);
            // Mean of the red and green changes, truncated towards zero: changes of 10 and 5 give
            // 7. An unchanged green byte counts as 0, which halves the red change.
            diff = (diff + g_lo - lo(last.c[1])) / 2;
            b_lo = add(corr, clamp_u8(diff + lo(last.c[2])));
        } else {
            b_lo = static_cast<std::uint16_t>(lo(last.c[2]));
        }
        // The high bytes start over with the change of red's high byte; nothing is carried from
        // the low bytes.
        diff = red_hi - hi(last.c[0]);
        g_hi = (sym & 8) ? add(dec.decode_symbol(m.hi_green), clamp_u8(diff + hi(last.c[1]))) : hi(last.c[1]);
        if (sym & 32) {
            const std::uint32_t corr = dec.decode_symbol(m.hi_blue);
            diff = (diff + g_hi - hi(last.c[1])) / 2;
            b_hi = add(corr, clamp_u8(diff + hi(last.c[2])));
        } else {
            b_hi = static_cast<std::uint16_t>(hi(last.c[2]));
        }
        cur.c[1] = static_cast<std::uint16_t>(g_lo | (g_hi << 8));
        cur.c[2] = static_cast<std::uint16_t>(b_lo | (b_hi << 8));
    } else {
        cur.c[1] = cur.c[0];
        cur.c[2] = cur.c[0];
    }
    return cur;
}

class Rgb12V2 final : public PointwiseItem {
public:
    void first(const std::uint8_t* raw) override { last_.read(raw); }
    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        last_ = decode_rgb(dec, models_, last_);
        last_.write(out);
    }

private:
    Rgb last_;
    RgbModels models_;
};

// ---------------------------------------------------------------------------
// BYTE: extra bytes, each coded against its value in the previous record

class ByteV1 final : public PointwiseItem {
public:
    // One decompressor serves all the bytes, with a bit-length model per byte position. The
    // correctors behind them are shared between positions.
    explicit ByteV1(std::size_t count) : last_(count), ic_(8, static_cast<std::uint32_t>(count)) {}
    void first(const std::uint8_t* raw) override { std::memcpy(last_.data(), raw, last_.size()); }
    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        for (std::size_t i = 0; i < last_.size(); ++i)
            last_[i] = static_cast<std::uint8_t>(ic_.decompress(dec, last_[i], static_cast<std::uint32_t>(i)));
        std::memcpy(out, last_.data(), last_.size());
    }

private:
    std::vector<std::uint8_t> last_;
    IntegerDecompressor ic_;
};

// Version 2 codes a byte as a plain difference modulo 256, with a full 256-symbol model for each
// byte position in place of the shared decompressor.
class ByteV2 final : public PointwiseItem {
public:
    explicit ByteV2(std::size_t count) : last_(count), models_(count, 256) {}
    void first(const std::uint8_t* raw) override { std::memcpy(last_.data(), raw, last_.size()); }
    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        for (std::size_t i = 0; i < last_.size(); ++i)
            last_[i] = static_cast<std::uint8_t>(last_[i] + dec.decode_symbol(models_[i]));
        std::memcpy(out, last_.data(), last_.size());
    }

private:
    std::vector<std::uint8_t> last_;
    LazySymbolModels models_;
};

// ---------------------------------------------------------------------------
// WAVEPACKET13 / WAVEPACKET14: the 29-byte reference of a point to its
// waveform (descriptor index, byte offset and size of the packet, return
// point location and the x/y/z(t) direction), the same fields in both
// generations of the format

struct WavePacket {
    std::uint8_t index = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::int32_t return_point = 0;  // the float fields are coded as their bit patterns
    std::int32_t dx = 0, dy = 0, dz = 0;

    // The fields are packed without padding, so those after the first byte sit at odd offsets.
    // They are therefore loaded by byte position and not through a struct laid over the data.
    void read(const std::uint8_t* p) {
        index = p[0];
        offset = load<std::uint64_t>(p + 1);
        size = load<std::uint32_t>(p + 9);
        return_point = load<std::int32_t>(p + 13);
        dx = load<std::int32_t>(p + 17);
        dy = load<std::int32_t>(p + 21);
        dz = load<std::int32_t>(p + 25);
    }
    void write(std::uint8_t* p) const {
        p[0] = index;
        store(p + 1, offset);
        store(p + 9, size);
        store(p + 13, return_point);
        store(p + 17, dx);
        store(p + 21, dy);
        store(p + 25, dz);
    }
};

/// Models and state of the wave packet coder (the point-wise item keeps one
/// set per chunk, the layered one one per scanner channel).
struct WavePacketModels {
    SymbolModel index{256};
    // One model per previous kind: how the last offset was coded is a good hint for how the next
    // one will be.
    SymbolModel offset_kind[4] = {SymbolModel(4), SymbolModel(4), SymbolModel(4), SymbolModel(4)};
    IntegerDecompressor offset_diff{32, 1};
    IntegerDecompressor size{32, 1};
    IntegerDecompressor return_point{32, 1};
    IntegerDecompressor direction{32, 3};
    // Holds the last difference that was actually coded. Packets of other kinds in between leave
    // it untouched.
    std::int32_t last_offset_diff = 0;
    std::uint32_t last_kind = 0;
};

/// The next wave packet, predicted from `last`. The offset is the last one,
/// the end of the last packet, the last one plus a 32-bit difference (the
/// difference itself predicted from the previous such difference), or a raw
/// 64-bit value; the other fields are corrections to their last values. The
/// descriptor index is coded without a prediction.
WavePacket decode_wave_packet(ArithmeticDecoder& dec, WavePacketModels& m, const WavePacket& last) {
    WavePacket w;
    w.index = static_cast<std::uint8_t>(dec.decode_symbol(m.index));
    // The old kind picks the model and is then overwritten by the result, so the value has to
    // persist between points.
    m.last_kind = dec.decode_symbol(m.offset_kind[m.last_kind]);
    switch (m.last_kind) {
        case 0: w.offset = last.offset; break;
        // For packets stored back to back: offset 1000 and size 256 predict 1256 without any
        // further data.
        case 1: w.offset = last.offset + last.size; break;
        case 2:
            m.last_offset_diff = m.offset_diff.decompress(dec, m.last_offset_diff, 0);
            // Sign extension lets a packet lie before the last one; a difference of -256 moves the
            // offset back by 256.
            w.offset = last.offset + static_cast<std::uint64_t>(static_cast<std::int64_t>(m.last_offset_diff));
            break;
        default: w.offset = dec.read_int64();
    }
    // The casts between signed and unsigned keep the bit pattern, so sizes of 2^31 and above pass
    // through the signed decompressor unharmed.
    w.size = static_cast<std::uint32_t>(m.size.decompress(dec, static_cast<std::int32_t>(last.size), 0));
    w.return_point = m.return_point.decompress(dec, last.return_point, 0);
    w.dx = m.direction.decompress(dec, last.dx, 0);
    w.dy = m.direction.decompress(dec, last.dy, 1);
    w.dz = m.direction.decompress(dec, last.dz, 2);
    return w;
}

class WavePacket13V1 final : public PointwiseItem {
public:
    void first(const std::uint8_t* raw) override { last_.read(raw); }
    void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
        last_ = decode_wave_packet(dec, models_, last_);
        last_.write(out);
    }

private:
    WavePacket last_;
    WavePacketModels models_;
};

// ---------------------------------------------------------------------------
// Layered items. Each keeps up to four contexts, one per scanner channel.

/// One layer: its decoder, and whether it holds data (a layer of size 0, or
/// one the reader does not want, leaves the field at its last value).
struct Layer {
    ArithmeticDecoder dec;
    bool active = false;
    // An unwanted or empty layer does not touch its decoder, which may still hold the state of an
    // earlier chunk. That is why `active` has to be tested before decoding from it, and why
    // overrun() reports 0 then.
    void start(const std::uint8_t* data, std::uint32_t size, bool wanted) {
        active = wanted && size > 0;
        if (active) dec.start(data, data + size);
    }
    std::size_t overrun() const { return active ? dec.overrun() : 0; }
};

// POINT14: the 30-byte core of point formats 6-10
struct Point14 {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t returns = 0;  // return number 0-3, number of returns 4-7
    std::uint8_t flags = 0;    // classification flags 0-3, channel 4-5, scan direction 6, edge 7
    std::uint8_t classification = 0;
    std::uint8_t user_data = 0;
    std::uint16_t scan_angle = 0;
    std::uint16_t source_id = 0;
    std::uint64_t gps_time = 0;
    // Not part of the 30 bytes: read() and write() leave it out. It remembers whether the time
    // changed at the previous point, which helps to select the model for the next point's mask.
    bool gps_changed = false;

    unsigned return_number() const { return returns & 15u; }
    unsigned number_of_returns() const { return returns >> 4; }
    unsigned channel() const { return (flags >> 4) & 3u; }
    void read(const std::uint8_t* p) {
        x = load<std::int32_t>(p);
        y = load<std::int32_t>(p + 4);
        z = load<std::int32_t>(p + 8);
        intensity = load<std::uint16_t>(p + 12);
        returns = p[14];
        flags = p[15];
        classification = p[16];
        user_data = p[17];
        scan_angle = load<std::uint16_t>(p + 18);
        source_id = load<std::uint16_t>(p + 20);
        gps_time = load<std::uint64_t>(p + 22);
    }
    void write(std::uint8_t* p) const {
        store(p, x);
        store(p + 4, y);
        store(p + 8, z);
        store(p + 12, intensity);
        p[14] = returns;
        p[15] = flags;
        p[16] = classification;
        p[17] = user_data;
        store(p + 18, scan_angle);
        store(p + 20, source_id);
        store(p + 22, gps_time);
    }
};

struct Point14Context {
    // Seeds the history of a scanner channel from one point: the first record of the chunk, or the
    // last point of the channel being left when this one is first seen. All intensities and
    // heights start at that point's values, unlike in version 2.
    explicit Point14Context(const Point14& p) : last(p) {
        // The copied flag may be set when the seed comes from another channel. A new channel
        // starts with an unchanged time, and its first mask model depends on that.
        last.gps_changed = false;
        for (auto& v : last_intensity) v = p.intensity;
        for (auto& v : last_z) v = p.z;
        gps.reset(p.gps_time);
    }
    Point14 last;
    std::uint16_t last_intensity[8];
    // Twelve medians: six return contexts from kReturnMap6, doubled by whether the GPS time
    // changed.
    Median5 x_median[12];
    Median5 y_median[12];
    std::int32_t last_z[8];
    LazySymbolModels changed{8, 128};
    SymbolModel channel{3};
    LazySymbolModels number_of_returns{16, 16};
    LazySymbolModels return_number{16, 16};
    // Thirteen symbols for steps of 2 to 14; steps of 0, +1 and -1 have mask codes of their own.
    SymbolModel return_number_same_time{13};
    LazySymbolModels classification{64, 256};
    LazySymbolModels flags{64, 64};
    LazySymbolModels user_data{64, 256};
    IntegerDecompressor dx{32, 2};
    IntegerDecompressor dy{32, 22};
    IntegerDecompressor z{32, 20};
    IntegerDecompressor intensity{16, 4};
    IntegerDecompressor scan_angle{16, 2};
    IntegerDecompressor source_id{16, 1};
    GpsSequences gps{true};
};

class Point14V3 final : public LayeredItem {
public:
    explicit Point14V3(bool coords_only) : coords_only_(coords_only) {}

    std::size_t layer_count() const override { return kLayers; }

    // Begins a chunk: contexts of all channels are dropped so that no history crosses the
    // boundary, then one is built for the channel of the raw record. That channel is passed on
    // through `context`, which the other items' first() read.
    void first(const std::uint8_t* raw, unsigned& context) override {
        Point14 p;
        p.read(raw);
        for (auto& c : contexts_) c.reset();
        current_ = p.channel();
        contexts_[current_] = std::make_unique<Point14Context>(p);
        context = current_;
    }

    void start_layers(const std::uint8_t* const* layers, const std::uint32_t* sizes) override {
        // The x/y layer also carries the return numbers and scanner channel.
        for (std::size_t i = 0; i < kLayers; ++i) {
            // For coordinates alone, the two layers that hold them are started and the rest stay
            // inactive. This relies on kXY and kZ being the first two values of the enum.
            const bool wanted = !coords_only_ || i <= kZ;
            layers_[i].start(layers[i], sizes[i], wanted);
        }
    }

    // The layers are separate streams, so the largest overrun is returned; a sum could hide
    // nothing but would also not match the limit kept by a single decoder.
    std::size_t overrun() const override {
        std::size_t worst = 0;
        for (const Layer& l : layers_) worst = std::max(worst, l.overrun());
        return worst;
    }

    void next(std::uint8_t* out, unsigned& context) override {
        // Each point takes at least its mask from this layer, so no point can be decoded without
        // it.
        if (!layers_[kXY].active) fail("the x/y layer of a chunk is empty");
        // The x/y and z layers are decoded through local copies, whose state
        // the compiler can keep in registers.
        ArithmeticDecoder xy = layers_[kXY].dec;
        Point14Context* c = contexts_[current_].get();
        std::uint32_t changed;
        {
            const Point14& lp = c->last;
            const unsigned lr = lp.return_number();
            // Describes the previous point of the current channel in three bits: first return,
            // last return, time changed. A single return (r = 1, n = 1) whose time changed gives 1
            // + 2 + 4 = 7.
            const unsigned lpr = (lr == 1 ? 1u : 0u) + (lr >= lp.number_of_returns() ? 2u : 0u) +
                                 (lp.gps_changed ? 4u : 0u);
            changed = xy.decode_symbol(c->changed[lpr]);
        }
        if (changed & 64) {
            const std::uint32_t diff = xy.decode_symbol(c->channel);
            // Three symbols cover the three other channels. The extra 1 rules out a switch to the
            // same channel, and the mask wraps around: from channel 3, symbol 0 leads to channel
            // 0.
            const unsigned channel = (current_ + diff + 1) & 3u;
            // A channel seen for the first time inherits the last point of the channel being left.
            // One that exists resumes from its own last point, so its predictions follow its own
            // scan line.
            if (!contexts_[channel]) contexts_[channel] = std::make_unique<Point14Context>(c->last);
            current_ = channel;
            context = current_;
            c = contexts_[current_].get();
            // A context copied from another channel still carries that channel's number in bits 4
            // and 5. They are set here, as the flags layer does not contain them.
            c->last.flags = static_cast<std::uint8_t>((c->last.flags & ~0x30u) | (channel << 4));
        }
        const bool source_changed = changed & 32;
        const bool gps_changed = changed & 16;
        const bool angle_changed = changed & 8;
        // A reference into the context: decoding below updates the channel's last point in place,
        // and fields without new data keep their values.
        Point14& p = c->last;

        const unsigned last_n = p.number_of_returns();
        const unsigned last_r = p.return_number();
        const unsigned n = (changed & 4) ? xy.decode_symbol(c->number_of_returns[last_n]) : last_n;
        unsigned r;
        // The two low mask bits code the return number: the same, one more, one less, or anything
        // else. Adding 15 and masking is the step of -1 modulo 16, so 0 becomes 15.
        switch (changed & 3) {
            case 0: r = last_r; break;
            case 1: r = (last_r + 1) & 15u; break;
            case 2: r = (last_r + 15) & 15u; break;
            default:
                // When the time changed, a new pulse began and the number is decoded afresh, given
                // the last one. Otherwise it is a step of 2 to 14 modulo 16: last_r = 3 and symbol
                // 0 give 5.
                if (gps_changed) r = xy.decode_symbol(c->return_number[last_r]);
                else r = (last_r + xy.decode_symbol(c->return_number_same_time) + 2) & 15u;
        }
        p.returns = static_cast<std::uint8_t>((n << 4) | r);
        // Example with n = 2, r = 1 and a changed time: m = 1, l = 1, cpr = 2 and idx = 3.
        const unsigned m = kReturnMap6[n][r];
        const unsigned l = return_level(n, r, 7);
        // Two bits, 2 for a first return and 1 for a last one, so 3 means a single return.
        // Intensity and classification take their contexts from it.
        const unsigned cpr = (r == 1 ? 2u : 0u) + (r >= n ? 1u : 0u);
        const std::uint32_t single = n == 1 ? 1 : 0;
        const unsigned idx = (m << 1) | (gps_changed ? 1u : 0u);

        std::int32_t diff = c->dx.decompress(xy, c->x_median[idx].get(), single);
        p.x = wrap_add(p.x, diff);
        c->x_median[idx].add(diff);
        diff = c->dy.decompress(xy, c->y_median[idx].get(), single + k_context(c->dx.k(), 20));
        p.y = wrap_add(p.y, diff);
        c->y_median[idx].add(diff);

        // Puts the advanced decoder state back. Without this the next point would decode the same
        // bytes again, and overrun() would miss what was read here.
        layers_[kXY].dec = xy;
        // An inactive z layer leaves z at the channel's last value, and last_z is then not
        // updated.
        if (layers_[kZ].active) {
            ArithmeticDecoder z = layers_[kZ].dec;
            const std::uint32_t k = (c->dx.k() + c->dy.k()) / 2;
            p.z = c->z.decompress(z, c->last_z[l], single + k_context(k, 18));
            c->last_z[l] = p.z;
            layers_[kZ].dec = z;
        }
        // In coordinate mode the record is still written in full, but the fields below repeat what
        // the context already held.
        if (!coords_only_) {
            if (layers_[kClassification].active) {
                // The low five bits of the last class, doubled, plus 1 for a single return: class
                // 2 on a single return gives 5. Classes that differ only in higher bits share a
                // model.
                const unsigned ctx = ((p.classification & 0x1Fu) << 1) + (cpr == 3 ? 1u : 0u);
                p.classification =
                    static_cast<std::uint8_t>(layers_[kClassification].dec.decode_symbol(c->classification[ctx]));
            }
            if (layers_[kFlags].active) {
                // Packs the flags into six bits by leaving out the channel: edge goes to bit 5,
                // direction to bit 4, and the low four stay. A byte of 0xC1 becomes 32 + 16 + 1 =
                // 49.
                const unsigned last_flags = (((p.flags >> 7) & 1u) << 5) | (((p.flags >> 6) & 1u) << 4) |
                                            (p.flags & 0x0Fu);
                const std::uint32_t f = layers_[kFlags].dec.decode_symbol(c->flags[last_flags]);
                // Reverses the packing and keeps bits 4 and 5, which hold the channel set from the
                // x/y layer.
                p.flags = static_cast<std::uint8_t>((((f >> 5) & 1u) << 7) | (((f >> 4) & 1u) << 6) |
                                                    (p.flags & 0x30u) | (f & 0x0Fu));
            }
            if (layers_[kIntensity].active) {
                // Eight histories, by return position and time change, but four correction models,
                // by return position alone.
                const unsigned ictx = (cpr << 1) | (gps_changed ? 1u : 0u);
                p.intensity = static_cast<std::uint16_t>(
                    c->intensity.decompress(layers_[kIntensity].dec, c->last_intensity[ictx], cpr));
                c->last_intensity[ictx] = p.intensity;
            }
            // The mask bit matters as much as the layer: a point without it has no symbol here,
            // and reading one would shift all later points. The cast makes the prediction signed,
            // as the angle is a signed quantity stored in an unsigned field.
            if (angle_changed && layers_[kScanAngle].active)
                p.scan_angle = static_cast<std::uint16_t>(c->scan_angle.decompress(
                    layers_[kScanAngle].dec, static_cast<std::int16_t>(p.scan_angle), gps_changed ? 1 : 0));
            // Dividing by 4 folds the 256 possible last values onto the 64 models. This layer has
            // a symbol for every point while it is active, whatever the mask says.
            if (layers_[kUserData].active)
                p.user_data =
                    static_cast<std::uint8_t>(layers_[kUserData].dec.decode_symbol(c->user_data[p.user_data / 4]));
            if (source_changed && layers_[kSource].active)
                p.source_id =
                    static_cast<std::uint16_t>(c->source_id.decompress(layers_[kSource].dec, p.source_id, 0));
            // The layered time coder has no code for an unchanged time, so it may be called only
            // for points whose mask bit is set.
            if (gps_changed && layers_[kGps].active) {
                c->gps.decode(layers_[kGps].dec);
                p.gps_time = c->gps.current();
            }
        }
        // Stored last, and per channel, because it describes this point to the mask decoding of
        // the channel's next one.
        p.gps_changed = gps_changed;
        p.write(out);
    }

private:
    // The order is that of the layers in the chunk, since start_layers() uses these values as
    // indices into its arguments. kLayers is the count.
    enum : std::size_t {
        kXY,
        kZ,
        kClassification,
        kFlags,
        kIntensity,
        kScanAngle,
        kUserData,
        kSource,
        kGps,
        kLayers
    };
    bool coords_only_;
    unsigned current_ = 0;
    // Null until a channel occurs, so a chunk with one scanner channel pays for one set of models.
    std::unique_ptr<Point14Context> contexts_[4];
    Layer layers_[kLayers];
};

/// Shared context bookkeeping of the layered colour, NIR and byte items:
/// which contexts are in use and whose last value a record is coded against.
/// The version 3 coder keeps coding against the previous context's value when
/// it switches to a context that was used before; files depend on that.
class ContextSwitch {
public:
    // Marks only the starting context as used. Old entries in the caller's `last` array do no
    // harm, since an unused context is overwritten by a copy before it is read.
    void reset(unsigned context) {
        for (bool& u : used_) u = false;
        used_[context] = true;
        current_ = context;
    }
    /// Moves to `context` and returns the index in `last` (the last values,
    /// one per context) of the value to code against. A context used for
    /// the first time starts from the previous context's value.
    template <class T>
    unsigned move(unsigned context, T (&last)[4]) {
        // Example from context 0: a move to 1, new, copies last[0] to last[1] and returns 1.
        // Moving back to 0, already used, returns 1, so that record is coded against and stored in
        // last[1]. The following record in context 0 returns 0 and finds the older value there.
        unsigned index = current_;
        if (current_ != context) {
            if (!used_[context]) {
                used_[context] = true;
                last[context] = last[current_];
                index = context;
            }
            current_ = context;
        }
        return index;
    }
    unsigned current() const { return current_; }

private:
    bool used_[4] = {false, false, false, false};
    unsigned current_ = 0;
};

/// A layered item of one layer whose value is coded as a whole against the
/// last one, with models of its own per scanner channel: the colour of
/// RGB14 and RGBNIR14, and the wave packet.
template <class Value, class Models, Value (*Decode)(ArithmeticDecoder&, Models&, const Value&)>
class SingleLayerItem final : public LayeredItem {
public:
    std::size_t layer_count() const override { return 1; }
    void first(const std::uint8_t* raw, unsigned& context) override {
        switch_.reset(context & 3u);
        // Dropping the models makes the chunk start with fresh ones, built when their channel
        // first has data.
        for (auto& m : models_) m.reset();
        last_[context & 3u].read(raw);
    }
    void start_layers(const std::uint8_t* const* layers, const std::uint32_t* sizes) override {
        layer_.start(layers[0], sizes[0], true);
    }
    std::size_t overrun() const override { return layer_.overrun(); }
    void next(std::uint8_t* out, unsigned& context) override {
        // Must run for each record, even when the layer is inactive, to keep track of the channel.
        const unsigned idx = switch_.move(context & 3u, last_);
        if (layer_.active) {
            // The models belong to the current channel, while the value comes from slot idx. The
            // two can differ on the record that switches back to a channel used before.
            auto& models = models_[switch_.current()];
            if (!models) models = std::make_unique<Models>();
            last_[idx] = Decode(layer_.dec, *models, last_[idx]);
        }
        last_[idx].write(out);
    }

private:
    ContextSwitch switch_;
    Value last_[4];
    std::unique_ptr<Models> models_[4];
    Layer layer_;
};

using Rgb14V3 = SingleLayerItem<Rgb, RgbModels, decode_rgb>;
using WavePacket14V3 = SingleLayerItem<WavePacket, WavePacketModels, decode_wave_packet>;

// The single-channel counterpart of the colour coder: a two-bit mask says which bytes changed, and
// each of those is a difference modulo 256 to the last value.
class Nir14V3 final : public LayeredItem {
public:
    std::size_t layer_count() const override { return 1; }
    void first(const std::uint8_t* raw, unsigned& context) override {
        switch_.reset(context & 3u);
        for (auto& m : models_) m.reset();
        last_[context & 3u] = load<std::uint16_t>(raw);
    }
    void start_layers(const std::uint8_t* const* layers, const std::uint32_t* sizes) override {
        layer_.start(layers[0], sizes[0], true);
    }
    std::size_t overrun() const override { return layer_.overrun(); }
    void next(std::uint8_t* out, unsigned& context) override {
        const unsigned idx = switch_.move(context & 3u, last_);
        if (layer_.active) {
            auto& m = models_[switch_.current()];
            if (!m) m = std::make_unique<Models>();
            ArithmeticDecoder& dec = layer_.dec;
            const std::uint16_t old = last_[idx];
            const std::uint32_t sym = dec.decode_symbol(m->used);
            std::uint16_t lo = old & 0xFFu;
            std::uint16_t hi = old >> 8;
            // The sum is cut to eight bits, so a low byte that wraps does not carry into the high
            // byte; 250 plus 10 gives 4.
            if (sym & 1) lo = static_cast<std::uint8_t>(dec.decode_symbol(m->lo) + lo);
            if (sym & 2) hi = static_cast<std::uint8_t>(dec.decode_symbol(m->hi) + hi);
            last_[idx] = static_cast<std::uint16_t>(lo | (hi << 8));
        }
        store(out, last_[idx]);
    }

private:
    struct Models {
        SymbolModel used{4};
        SymbolModel lo{256};
        SymbolModel hi{256};
    };
    ContextSwitch switch_;
    std::uint16_t last_[4] = {0, 0, 0, 0};
    std::unique_ptr<Models> models_[4];
    Layer layer_;
};

// Joins the colour and near-infrared items, which keep separate layers and separate channel
// tracking. The first layer and six bytes belong to colour, the second layer and the last two
// bytes to the near infrared.
class RgbNir14V3 final : public LayeredItem {
public:
    std::size_t layer_count() const override { return 2; }
    void first(const std::uint8_t* raw, unsigned& context) override {
        rgb_.first(raw, context);
        nir_.first(raw + 6, context);
    }
    void start_layers(const std::uint8_t* const* layers, const std::uint32_t* sizes) override {
        rgb_.start_layers(layers, sizes);
        nir_.start_layers(layers + 1, sizes + 1);
    }
    std::size_t overrun() const override { return std::max(rgb_.overrun(), nir_.overrun()); }
    void next(std::uint8_t* out, unsigned& context) override {
        rgb_.next(out, context);
        nir_.next(out + 6, context);
    }

private:
    Rgb14V3 rgb_;
    Nir14V3 nir_;
};

// Extra bytes in layered files have a layer for each byte position, so a position that never
// changes in a chunk can have an empty layer.
class Byte14V3 final : public LayeredItem {
public:
    explicit Byte14V3(std::size_t count) : count_(count), layers_(count) {
        // All four vectors get their full length up front, as first() copies straight into them.
        for (auto& l : last_) l.assign(count, 0);
    }
    std::size_t layer_count() const override { return count_; }
    void first(const std::uint8_t* raw, unsigned& context) override {
        switch_.reset(context & 3u);
        for (auto& m : models_) m.reset();
        std::memcpy(last_[context & 3u].data(), raw, count_);
    }
    void start_layers(const std::uint8_t* const* layers, const std::uint32_t* sizes) override {
        for (std::size_t i = 0; i < count_; ++i) layers_[i].start(layers[i], sizes[i], true);
    }
    std::size_t overrun() const override {
        std::size_t worst = 0;
        for (const Layer& l : layers_) worst = std::max(worst, l.overrun());
        return worst;
    }
    void next(std::uint8_t* out, unsigned& context) override {
        const unsigned idx = switch_.move(context & 3u, last_);
        auto& m = models_[switch_.current()];
        if (!m) m = std::make_unique<LazySymbolModels>(count_, 256);
        // Fetched after move(), which may assign to this vector when the channel is new.
        std::uint8_t* last = last_[idx].data();
        for (std::size_t i = 0; i < count_; ++i) {
            if (layers_[i].active)
                last[i] = static_cast<std::uint8_t>(last[i] + layers_[i].dec.decode_symbol((*m)[i]));
        }
        std::memcpy(out, last, count_);
    }

private:
    std::size_t count_;
    ContextSwitch switch_;
    std::vector<std::uint8_t> last_[4];
    std::unique_ptr<LazySymbolModels> models_[4];
    std::vector<Layer> layers_;
};

// ---------------------------------------------------------------------------
// Whole point-wise records

/// Any list of point-wise items, one virtual call per item and record.
class GenericRecords final : public PointwiseRecords {
public:
    // Takes ownership of the item. The order of the calls is the decoding order, and `offset` is
    // where the item's bytes lie within a record.
    void add(std::unique_ptr<PointwiseItem> item, std::size_t offset) {
        items_.push_back(std::move(item));
        offsets_.push_back(offset);
    }
    void first(const std::uint8_t* raw) override {
        for (std::size_t k = 0; k < items_.size(); ++k) items_[k]->first(raw + offsets_[k]);
    }
    // Items run innermost, so one record is finished before the next begins, as the shared stream
    // demands. `out` advances by the stride, which need not equal the sum of the item sizes.
    void next(ArithmeticDecoder& dec, std::uint8_t* out, std::size_t stride, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i, out += stride)
            for (std::size_t k = 0; k < items_.size(); ++k) items_[k]->next(dec, out + offsets_[k]);
    }

private:
    std::vector<std::unique_ptr<PointwiseItem>> items_;
    std::vector<std::size_t> offsets_;
};

/// A fixed list of item kinds, decoded in one loop with every call inlined.
/// The loop works on a local copy of the range decoder, so its state stays
/// in registers instead of being reloaded around every model update.
template <class... Items>
class FusedRecords final : public PointwiseRecords {
public:
    // Offsets are running sums of the item sizes: 20, 8 and 6 give 0, 20 and 28. `items` must have
    // at least as many entries as there are decoders, in the same order.
    FusedRecords(const std::vector<Item>& items, Items&&... decoders) : items_(std::move(decoders)...) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < sizeof...(Items); ++k) {
            offsets_[k] = at;
            at += items[k].size;
        }
    }
    void first(const std::uint8_t* raw) override {
        // A fold over the comma operator runs from left to right, so k counts in step with the
        // items and each gets its own offset.
        std::apply([&](auto&... item) {
            std::size_t k = 0;
            (item.first(raw + offsets_[k++]), ...);
        }, items_);
    }
    [[gnu::flatten]] void next(ArithmeticDecoder& shared, std::uint8_t* out, std::size_t stride,
                               std::size_t count) override {
        ArithmeticDecoder dec = shared;
        for (std::size_t i = 0; i < count; ++i, out += stride) {
            std::apply([&](auto&... item) {
                std::size_t k = 0;
                (item.next(dec, out + offsets_[k++]), ...);
            }, items_);
        }
        // Hands the advanced state back to the caller, who continues or checks the overrun with
        // it. If an item throws, `shared` keeps its state from before the call.
        shared = dec;
    }

private:
    std::tuple<Items...> items_;
    std::size_t offsets_[sizeof...(Items)] = {};
};

// ---------------------------------------------------------------------------
// The item table

template <class T>
std::unique_ptr<PointwiseItem> pointwise(std::uint16_t) {
    // The size argument is unused, since the type fixes it. It is there so that these factories
    // share one signature and fit in the table.
    return std::make_unique<T>();
}

template <class T>
std::unique_ptr<PointwiseItem> pointwise_sized(std::uint16_t size) {
    // Here the item size is the number of extra bytes the decoder keeps and models.
    return std::make_unique<T>(size);
}

template <class T>
std::unique_ptr<LayeredItem> layered(std::uint16_t, bool) {
    return std::make_unique<T>();
}

template <class T>
std::unique_ptr<LayeredItem> layered_sized(std::uint16_t size, bool) {
    return std::make_unique<T>(size);
}

// The one factory that uses coords_only; the other layered items do not hold coordinates and
// ignore it.
std::unique_ptr<LayeredItem> layered_point14(std::uint16_t, bool coords_only) {
    return std::make_unique<Point14V3>(coords_only);
}

/// The item table: one row per item type the decoder knows. Columns: type,
/// name, size (0: any number of bytes above 0), then the decoder of version 1,
/// 2 and 3, nullptr for a version not decoded.
constexpr ItemKind kItemKinds[] = {
    {kByte, "BYTE", 0, pointwise_sized<ByteV1>, pointwise_sized<ByteV2>, nullptr},
    {kPoint10, "POINT10", 20, pointwise<Point10V1>, pointwise<Point10V2>, nullptr},
    {kGpsTime11, "GPSTIME11", 8, pointwise<GpsTimeV1>, pointwise<GpsTimeV2>, nullptr},
    {kRgb12, "RGB12", 6, pointwise<Rgb12V1>, pointwise<Rgb12V2>, nullptr},
    {kWavepacket13, "WAVEPACKET13", 29, pointwise<WavePacket13V1>, nullptr, nullptr},
    {kPoint14, "POINT14", 30, nullptr, nullptr, layered_point14},
    {kRgb14, "RGB14", 6, nullptr, nullptr, layered<Rgb14V3>},
    {kRgbNir14, "RGBNIR14", 8, nullptr, nullptr, layered<RgbNir14V3>},
    {kWavepacket14, "WAVEPACKET14", 29, nullptr, nullptr, layered<WavePacket14V3>},
    {kByte14, "BYTE14", 0, nullptr, nullptr, layered_sized<Byte14V3>},
};

// Returns null for an unknown type, for a version other than 1 or 2, and for a known type whose
// table entry is null, such as WAVEPACKET13 in version 2.
PointwiseFactory pointwise_factory(const Item& item) {
    const ItemKind* kind = item_kind(item.type);
    if (kind == nullptr) return nullptr;
    if (item.version == 1) return kind->v1;
    if (item.version == 2) return kind->v2;
    return nullptr;
}

LayeredFactory layered_factory(const Item& item) {
    const ItemKind* kind = item_kind(item.type);
    return kind != nullptr && item.version == 3 ? kind->v3 : nullptr;
}

}  // namespace

// A linear search through the small table. The pointer refers to static data and stays valid for
// the life of the program.
const ItemKind* item_kind(std::uint16_t type) {
    for (const ItemKind& kind : kItemKinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

// Considers type and version but not the size of the item.
bool decodes(const Item& item, bool layered) {
    return layered ? layered_factory(item) != nullptr : pointwise_factory(item) != nullptr;
}

// Also gives a readable name to unknown types: POINT10 in version 2 becomes "POINT10 v2", and an
// unlisted type 99 in version 1 becomes "item type 99 v1".
std::string item_name(const Item& item) {
    const ItemKind* kind = item_kind(item.type);
    const std::string name = kind != nullptr ? kind->name : "item type " + std::to_string(item.type);
    return name + " v" + std::to_string(item.version);
}

std::unique_ptr<PointwiseItem> make_pointwise_item(const Item& item) {
    const PointwiseFactory make = pointwise_factory(item);
    return make != nullptr ? make(item.size) : nullptr;
}

std::unique_ptr<LayeredItem> make_layered_item(const Item& item, bool coords_only) {
    const LayeredFactory make = layered_factory(item);
    return make != nullptr ? make(item.size, coords_only) : nullptr;
}

}  // namespace lsc::las::laz

namespace lsc::las::laz {

namespace {

/// Fused records of the decoders `head` for the first items, when the list
/// holds nothing more or one version 2 extra-byte item after them.
template <class... Head>
std::unique_ptr<PointwiseRecords> fused(const std::vector<Item>& items, Head&&... head) {
    // The caller has already matched the first n items to `head`; only what follows them is tested
    // here. Null means that the list is longer or ends in something else, and the caller then
    // takes the generic path.
    constexpr std::size_t n = sizeof...(Head);
    if (items.size() == n) return std::make_unique<FusedRecords<Head...>>(items, std::move(head)...);
    if (items.size() == n + 1 && items[n].type == kByte && items[n].version == 2)
        return std::make_unique<FusedRecords<Head..., ByteV2>>(items, std::move(head)..., ByteV2(items[n].size));
    return nullptr;
}

}  // namespace

std::unique_ptr<PointwiseRecords> make_pointwise_records(const std::vector<Item>& items) {
    const auto is = [&](std::size_t k, ItemType type) {
        // The bounds test comes first, so asking for an item past the end of the list is simply
        // false. Only version 2 items match.
        return k < items.size() && items[k].type == type && items[k].version == 2;
    };
    if (is(0, kPoint10)) {
        std::unique_ptr<PointwiseRecords> records;
        if (is(1, kGpsTime11) && is(2, kRgb12)) records = fused(items, Point10V2{}, GpsTimeV2{}, Rgb12V2{});
        else if (is(1, kGpsTime11)) records = fused(items, Point10V2{}, GpsTimeV2{});
        else if (is(1, kRgb12)) records = fused(items, Point10V2{}, Rgb12V2{});
        else records = fused(items, Point10V2{});
        // A list that begins with a known combination but goes on with other items gives null here
        // and is built item by item below.
        if (records) return records;
    }
    auto records = std::make_unique<GenericRecords>();
    std::size_t at = 0;
    for (const Item& item : items) {
        auto decoder = make_pointwise_item(item);
        // One item without a decoder makes the whole list undecodable, since its unread symbols
        // would leave the shared stream at the wrong place for the items after it.
        if (!decoder) return nullptr;
        records->add(std::move(decoder), at);
        at += item.size;
    }
    return records;
}

}  // namespace lsc::las::laz
