// The range decoder and the integer decompressor on streams made by a small
// matching encoder written here.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "las/las_error.h"
#include "las/laz_items.h"
#include "laz_encoder.h"
#include "laz_writer.h"

namespace lsc::las::laz {
namespace {

using testing::Encoder;
using testing::IntegerCompressor;

TEST(LazCoder, BitsSymbolsAndRawValuesRoundTrip) {
    // A mix of every kind of call, with skewed data so the models adapt and
    // the interval renormalises often.
    std::mt19937 rng(7);
    struct Op {
        int kind;
        std::uint64_t value;
    };
    std::vector<Op> ops;
    for (int i = 0; i < 20000; ++i) {
        const int kind = static_cast<int>(rng() % 6);
        std::uint64_t v = 0;
        switch (kind) {
            case 0: v = (rng() % 10) == 0; break;                      // bit
            case 1: v = std::min<std::uint32_t>(rng() % 40, 4); break;  // small alphabet
            case 2: v = (rng() % 8 == 0) ? rng() % 600 : 3; break;      // big alphabet
            case 3: v = rng() & 0x7FFFF; break;                         // 19 raw bits
            case 4: v = rng(); break;                                   // 32-bit int
            case 5: v = (std::uint64_t{rng()} << 32) | rng(); break;    // 64-bit int
        }
        ops.push_back({kind, v});
    }

    Encoder enc;
    {
        BitModel bit;
        SymbolModel small(5), big(600);
        for (const Op& op : ops) {
            switch (op.kind) {
                case 0: enc.encode_bit(bit, static_cast<std::uint32_t>(op.value)); break;
                case 1: enc.encode_symbol(small, static_cast<std::uint32_t>(op.value)); break;
                case 2: enc.encode_symbol(big, static_cast<std::uint32_t>(op.value)); break;
                case 3: enc.write_bits(19, static_cast<std::uint32_t>(op.value)); break;
                case 4: enc.write_int(static_cast<std::uint32_t>(op.value)); break;
                case 5: enc.write_int64(op.value); break;
            }
        }
    }
    const std::vector<std::uint8_t> stream = enc.finish();

    ArithmeticDecoder dec(stream.data(), stream.data() + stream.size());
    BitModel bit;
    SymbolModel small(5), big(600);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        std::uint64_t got = 0;
        switch (op.kind) {
            case 0: got = dec.decode_bit(bit); break;
            case 1: got = dec.decode_symbol(small); break;
            case 2: got = dec.decode_symbol(big); break;
            case 3: got = dec.read_bits(19); break;
            case 4: got = dec.read_int(); break;
            case 5: got = dec.read_int64(); break;
        }
        ASSERT_EQ(got, op.value) << "operation " << i << " of kind " << op.kind;
    }
    EXPECT_EQ(dec.overrun(), 0u);
}

TEST(LazCoder, SymbolsOfEveryAlphabetSizeAndShapeRoundTrip) {
    // Alphabet sizes on both sides of each look-up table size, with symbol
    // streams that pile up on the first symbol, on the last one (whose
    // interval ends with the whole interval) or on a few neighbours, or
    // that are spread evenly.
    enum Shape { kFirst, kLast, kCluster, kEven };
    for (const std::uint32_t symbols : {2u, 3u, 7u, 8u, 9u, 16u, 17u, 33u, 128u, 129u, 256u, 516u, 2048u}) {
        for (const Shape shape : {kFirst, kLast, kCluster, kEven}) {
            SCOPED_TRACE(::testing::Message() << symbols << " symbols, shape " << shape);
            std::mt19937 rng(symbols * 4 + shape);
            std::vector<std::uint32_t> values;
            for (int i = 0; i < 6000; ++i) {
                const std::uint32_t any = rng() % symbols;
                const bool usual = rng() % 16 != 0;
                switch (shape) {
                    case kFirst: values.push_back(usual ? 0 : any); break;
                    case kLast: values.push_back(usual ? symbols - 1 : any); break;
                    case kCluster: values.push_back(usual ? (symbols / 2 + rng() % 3) % symbols : any); break;
                    case kEven: values.push_back(any); break;
                }
            }
            Encoder enc;
            {
                SymbolModel m(symbols);
                for (const std::uint32_t v : values) enc.encode_symbol(m, v);
            }
            const std::vector<std::uint8_t> stream = enc.finish();
            ArithmeticDecoder dec(stream.data(), stream.data() + stream.size());
            SymbolModel m(symbols);
            for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(dec.decode_symbol(m), values[i]) << i;
            EXPECT_EQ(dec.overrun(), 0u);
        }
    }
}

TEST(LazCoder, IntegerDecompressorRoundTrip) {
    // Corrections of every bit length, with and without the raw low bits
    // (k above 8), across several contexts, and values that wrap around the
    // field width.
    struct Case {
        std::uint32_t bits;
        std::uint32_t contexts;
    };
    for (const Case c : {Case{32, 3}, Case{16, 4}, Case{8, 2}}) {
        SCOPED_TRACE(c.bits);
        std::mt19937 rng(c.bits);
        std::vector<std::int32_t> values;
        std::vector<std::int32_t> preds;
        std::vector<std::uint32_t> contexts;
        for (int i = 0; i < 5000; ++i) {
            const int shift = static_cast<int>(rng() % 32);
            std::int32_t v = static_cast<std::int32_t>(rng() >> shift);
            if (rng() & 1) v = -v;
            std::int32_t p = static_cast<std::int32_t>(rng() >> (rng() % 32));
            if (c.bits < 32) {  // values of a narrower field
                const std::uint32_t mask = (1u << c.bits) - 1;
                v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) & mask);
                p = static_cast<std::int32_t>(static_cast<std::uint32_t>(p) & mask);
            }
            if (i % 7 == 0) p = v;  // exact predictions: k = 0
            values.push_back(v);
            preds.push_back(p);
            contexts.push_back(rng() % c.contexts);
        }
        Encoder enc;
        {
            IntegerCompressor ic(c.bits, c.contexts);
            for (std::size_t i = 0; i < values.size(); ++i) ic.compress(enc, preds[i], values[i], contexts[i]);
        }
        const std::vector<std::uint8_t> stream = enc.finish();
        ArithmeticDecoder dec(stream.data(), stream.data() + stream.size());
        IntegerDecompressor ic(c.bits, c.contexts);
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(ic.decompress(dec, preds[i], contexts[i]), values[i]) << "value " << i;
        EXPECT_EQ(dec.overrun(), 0u);
    }
}

TEST(LazCoder, HandComputedStream) {
    // Fresh interval 0xFFFFFFFF; reading 1 raw bit halves it to 0x7FFFFFFF,
    // and 0x80000000 / 0x7FFFFFFF = 1, leaving value 1. Reading 4 more bits:
    // length 0x07FFFFFF, 1 / 0x07FFFFFF = 0.
    const std::uint8_t bytes[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    ArithmeticDecoder dec(bytes, bytes + sizeof bytes);
    EXPECT_EQ(dec.read_bits(1), 1u);
    EXPECT_EQ(dec.read_bits(4), 0u);
    // A fresh bit model predicts 0 with probability 1/2: 0x80000000 is at the
    // boundary 4096 * (0xFFFFFFFF >> 13) = 0x7FFFF000, so it decodes as 1.
    BitModel bit;
    ArithmeticDecoder dec2(bytes, bytes + sizeof bytes);
    EXPECT_EQ(dec2.decode_bit(bit), 1u);
}

TEST(LazCoder, StreamsThatEndEarlyOrLieAreRejected) {
    // Reading far past the end of a stream fails instead of decoding zeros
    // for ever.
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    ArithmeticDecoder dec(bytes, bytes + sizeof bytes);
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i) dec.read_int();
        },
        FormatError);

    // Garbage decodes to garbage or fails with FormatError; symbols stay
    // inside their alphabet either way.
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> junk(64);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        if (round % 4 == 0) std::fill(junk.begin(), junk.begin() + 4, 0xFF);
        ArithmeticDecoder g(junk.data(), junk.data() + junk.size());
        SymbolModel model(600);
        IntegerDecompressor ic(32, 2);
        try {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_LT(g.decode_symbol(model), 600u);
                ic.decompress(g, 0, static_cast<std::uint32_t>(i & 1));
            }
            FAIL() << "64 bytes cannot hold 10000 such symbols";
        } catch (const FormatError&) {
        }
    }
}

TEST(LazItems, LayeredWavePacketsFollowTheScannerChannel) {
    // Each scanner channel has its own models; a channel seen for the first
    // time in a chunk starts from the packet before it, and one seen before
    // goes on predicting from the last packet of the channel it switched
    // from (as the writers of this item version do).
    const std::vector<testing::WavePacketBytes> packets = testing::make_wave_packets(3000, 9);
    std::mt19937 rng(5);
    std::vector<unsigned> channels(packets.size());
    unsigned channel = 2;
    for (unsigned& c : channels) {
        if (rng() % 10 == 0) channel = rng() % 4;
        c = channel;
    }

    struct Context {
        testing::WavePacketEncoder coder;
        testing::WavePacketBytes last;
    };
    std::unique_ptr<Context> contexts[4];
    unsigned current = channels[0];
    contexts[current] = std::make_unique<Context>(Context{{}, packets[0]});
    Encoder enc;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        testing::WavePacketBytes* last = &contexts[current]->last;
        if (channels[i] != current) {
            current = channels[i];
            if (!contexts[current]) {
                contexts[current] = std::make_unique<Context>(Context{{}, *last});
                last = &contexts[current]->last;
            }
        }
        contexts[current]->coder.encode(enc, last->data(), packets[i].data());
        *last = packets[i];
    }
    const std::vector<std::uint8_t> layer = enc.finish();

    const auto item = make_layered_item({kWavepacket14, 29, 3}, false);
    ASSERT_TRUE(item);
    ASSERT_EQ(item->layer_count(), 1u);
    unsigned context = channels[0];
    item->first(packets[0].data(), context);
    const std::uint8_t* start = layer.data();
    const auto size = static_cast<std::uint32_t>(layer.size());
    item->start_layers(&start, &size);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        context = channels[i];
        testing::WavePacketBytes out{};
        item->next(out.data(), context);
        ASSERT_EQ(out, packets[i]) << "packet " << i << " on channel " << channels[i];
    }
    EXPECT_EQ(item->overrun(), 0u);
}

TEST(LazItems, TypesAndVersionsNotDecodedAreRefusedWithoutALookupPastTheTable) {
    // Type codes below, between and far above the known ones, and known
    // types in a version the decoder does not have.
    struct Case {
        Item item;
        const char* name;
    };
    const Case cases[] = {
        {{1, 20, 2}, "item type 1 v2"},       {{5, 6, 1}, "item type 5 v1"},
        {{15, 4, 3}, "item type 15 v3"},      {{65535, 8, 3}, "item type 65535 v3"},
        {{kPoint10, 20, 3}, "POINT10 v3"},    {{kWavepacket13, 29, 2}, "WAVEPACKET13 v2"},
        {{kPoint14, 30, 2}, "POINT14 v2"},    {{kByte14, 4, 1}, "BYTE14 v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(item_name(c.item), c.name);
        EXPECT_FALSE(decodes(c.item, false));
        EXPECT_FALSE(decodes(c.item, true));
        EXPECT_EQ(make_pointwise_item(c.item), nullptr);
        EXPECT_EQ(make_layered_item(c.item, false), nullptr);
    }
    EXPECT_EQ(item_kind(1), nullptr);
    EXPECT_EQ(item_kind(65535), nullptr);
    // A known type's row gives its size; extra bytes take any size above 0.
    ASSERT_NE(item_kind(kPoint14), nullptr);
    EXPECT_TRUE(item_kind(kPoint14)->fits(30));
    EXPECT_FALSE(item_kind(kPoint14)->fits(29));
    EXPECT_TRUE(item_kind(kByte)->fits(1));
    EXPECT_FALSE(item_kind(kByte)->fits(0));
}

}  // namespace
}  // namespace lsc::las::laz
