// Decoders of the LAZ item kinds: one object per item of the point record,
// holding the prediction state of one chunk.
//
// Point-wise items (compressors 1 and 2, item versions 1 and 2) share one
// range decoder per chunk and decode the items of a point one after the
// other. Layered items (compressor 3, item version 3) own one or more byte
// streams ("layers") each, so a reader can leave out the layers it does not
// need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "las/laz_arith.h"

namespace lsc::las::laz {

/// The streaming median-of-five the coordinate predictors use: five values
/// kept sorted, where each new value pushes out one end, chosen by the side of
/// the middle that earlier values fell on (not exactly the median of the last
/// five values; an encoder must use the same).
class Median5 {
public:
    std::int32_t get() const { return v_[2]; }
    void add(std::int32_t x) {
        if (high_) {
            if (x < v_[2]) {
                v_[4] = v_[3];
                v_[3] = v_[2];
                if (x < v_[0]) {
                    v_[2] = v_[1];
                    v_[1] = v_[0];
                    v_[0] = x;
                } else if (x < v_[1]) {
                    v_[2] = v_[1];
                    v_[1] = x;
                } else {
                    v_[2] = x;
                }
            } else {
                if (x < v_[3]) {
                    v_[4] = v_[3];
                    v_[3] = x;
                } else {
                    v_[4] = x;
                }
                high_ = false;
            }
        } else {
            if (v_[2] < x) {
                v_[0] = v_[1];
                v_[1] = v_[2];
                if (v_[4] < x) {
                    v_[2] = v_[3];
                    v_[3] = v_[4];
                    v_[4] = x;
                } else if (v_[3] < x) {
                    v_[2] = v_[3];
                    v_[3] = x;
                } else {
                    v_[2] = x;
                }
            } else {
                if (v_[1] < x) {
                    v_[0] = v_[1];
                    v_[1] = x;
                } else {
                    v_[0] = x;
                }
                high_ = true;
            }
        }
    }

private:
    std::array<std::int32_t, 5> v_{};
    bool high_ = true;
};

/// Item type codes of the LASzip VLR's item list.
enum ItemType : std::uint16_t {
    kByte = 0,
    kPoint10 = 6,
    kGpsTime11 = 7,
    kRgb12 = 8,
    kWavepacket13 = 9,
    kPoint14 = 10,
    kRgb14 = 11,
    kRgbNir14 = 12,
    kWavepacket14 = 13,
    kByte14 = 14,
};

/// One entry of the item list: what the bytes [offset, offset + size) of a
/// record hold and which compressor version coded them.
struct Item {
    std::uint16_t type = 0;
    std::uint16_t size = 0;
    std::uint16_t version = 0;
};

/// Human-readable item name for messages ("POINT10 v2").
std::string item_name(const Item& item);

/// Decoder of one point-wise item.
class PointwiseItem {
public:
    virtual ~PointwiseItem() = default;
    /// Takes the chunk's first record, which is stored raw.
    virtual void first(const std::uint8_t* raw) = 0;
    /// Decodes the item of the next record into `out`.
    virtual void next(ArithmeticDecoder& dec, std::uint8_t* out) = 0;
};

/// A decoder for `item`, or nullptr when the type/version pair is not a
/// point-wise item this decoder knows.
std::unique_ptr<PointwiseItem> make_pointwise_item(const Item& item);

/// Decoder of whole point-wise records: every item of the record in order,
/// sharing one range decoder.
class PointwiseRecords {
public:
    virtual ~PointwiseRecords() = default;
    /// Takes the chunk's first record, which is stored raw.
    virtual void first(const std::uint8_t* raw) = 0;
    /// Decodes the next `count` records into `out`, `out + stride`, ...
    virtual void next(ArithmeticDecoder& dec, std::uint8_t* out, std::size_t stride, std::size_t count) = 0;
};

/// A decoder for records made of `items` (in record order), or nullptr when
/// one of them is not a point-wise item this decoder knows. The usual item
/// lists of point formats 0-3 get a decoder with no per-item dispatch.
std::unique_ptr<PointwiseRecords> make_pointwise_records(const std::vector<Item>& items);

/// Decoder of one layered item.
class LayeredItem {
public:
    virtual ~LayeredItem() = default;
    /// Number of layers (byte streams) the item owns in each chunk.
    virtual std::size_t layer_count() const = 0;
    /// Takes the chunk's raw first record; `context` is the scanner channel
    /// the point item found there, passed on to the items after it.
    virtual void first(const std::uint8_t* raw, unsigned& context) = 0;
    /// Hands over the item's layers: `layers[i]` .. `layers[i] + sizes[i]`.
    /// A layer of size 0 means the values never change in this chunk.
    virtual void start_layers(const std::uint8_t* const* layers, const std::uint32_t* sizes) = 0;
    /// Decodes the item of the next record into `out`.
    virtual void next(std::uint8_t* out, unsigned& context) = 0;
    /// Largest number of bytes any of its decoders read past its layer's end.
    virtual std::size_t overrun() const = 0;
};

/// A decoder for `item`, or nullptr when the type/version pair is not a
/// layered item this decoder knows. With `coords_only`, the point item
/// decodes X, Y and Z (and what they depend on) and nothing else, and other
/// items should not be made at all.
std::unique_ptr<LayeredItem> make_layered_item(const Item& item, bool coords_only);

/// Makes the decoder of a point-wise item covering `size` bytes of a record.
using PointwiseFactory = std::unique_ptr<PointwiseItem> (*)(std::uint16_t size);
/// Makes the decoder of a layered item covering `size` bytes of a record.
using LayeredFactory = std::unique_ptr<LayeredItem> (*)(std::uint16_t size, bool coords_only);

/// Everything the decoder knows of one item type: one row of the item table
/// (laz_items.cpp), which names, sizes, checks and makes every item.
struct ItemKind {
    ItemType type;
    /// Its name in messages ("POINT10").
    const char* name;
    /// Bytes of a record it covers; 0: any number above 0 (extra bytes).
    std::uint16_t size;
    /// Its decoders of versions 1 and 2 (point-wise compressors) and 3
    /// (layered compressor); nullptr for a version not decoded.
    PointwiseFactory v1;
    PointwiseFactory v2;
    LayeredFactory v3;

    /// Whether an item of this type may cover `bytes` bytes of a record.
    constexpr bool fits(std::uint16_t bytes) const {
        return size == 0 ? bytes != 0 : bytes == size;
    }
};

/// The row of `type` in the item table, or nullptr for a type the decoder
/// does not know.
const ItemKind* item_kind(std::uint16_t type);

/// Whether the decoder knows `item`'s type in `item`'s version for the
/// layered compressor (`layered`) or the point-wise ones.
bool decodes(const Item& item, bool layered);

}  // namespace lsc::las::laz
