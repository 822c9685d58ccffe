#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "download/archive/Inflater.h"

// The decoder is checked against zlib, which wrote every stream here: whatever library inflates,
// it must give the same bytes, the same end and the same count of input used.

namespace {

using Bytes = std::vector<uint8_t>;

// Raw deflate (no wrapper) of data at the level and strategy given; a flush every flushEvery bytes
// (0: none) splits the stream into blocks and adds the empty stored blocks that a flush writes.
Bytes deflateRaw(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY, size_t flushEvery = 0)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    Bytes out(deflateBound(&stream, data.size()) + 64 + (flushEvery ? 16 * (data.size() / flushEvery + 1) : 0));
    size_t position = 0;
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    do {
        const size_t piece = flushEvery ? std::min(flushEvery, data.size() - position) : data.size() - position;
        stream.next_in = const_cast<Bytef*>(data.data() + position);
        stream.avail_in = static_cast<uInt>(piece);
        position += piece;
        const int flush = position == data.size() ? Z_FINISH : Z_FULL_FLUSH;
        EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
    } while (position < data.size());
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Text-like bytes: deflate finds matches at every distance and writes dynamic blocks.
Bytes wordsData(size_t size, uint32_t seed)
{
    static const char* const words[] = {"voxane ", "archive ", "entry ", "deflate ", "\n", "0123 ", "zz", "q"};
    std::mt19937 random(seed);
    Bytes data;
    data.reserve(size);
    while (data.size() < size) {
        const char* word = words[random() % 8];
        for (; *word && data.size() < size; ++word)
            data.push_back(static_cast<uint8_t>(*word));
    }
    return data;
}

Bytes randomData(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data)
        byte = static_cast<uint8_t>(random());
    return data;
}

struct Decoded {
    Bytes output;
    size_t consumed = 0;  // input used, summed over the calls
    CInflater::Status status = CInflater::Status::Progress;
};

// Offers input in pieces of inStep bytes to inflateAll, with outStep bytes of output room, as the
// archive readers do. A piece must be used up unless the stream ends in it: the readers drop what
// is left of a piece.
Decoded decode(CInflater& inflater, const Bytes& input, size_t inStep, size_t outStep)
{
    Decoded result;
    EXPECT_TRUE(inflater.reset());
    Bytes room(outStep);
    const CInflater::Sink keep = [&](const uint8_t* data, size_t length) {
        EXPECT_TRUE(data == room.data() && length <= room.size());
        result.output.insert(result.output.end(), data, data + length);
        return true;
    };
    while (result.consumed < input.size()) {
        const size_t piece = std::min(inStep, input.size() - result.consumed);
        size_t used = 0;
        result.status =
            inflater.inflateAll(input.data() + result.consumed, piece, used, room.data(), room.size(), keep);
        EXPECT_LE(used, piece);
        result.consumed += used;
        if (result.status != CInflater::Status::Progress)
            return result;
        if (used < piece) {
            ADD_FAILURE() << "the decoder stopped with " << piece - used << " bytes of input left";
            return result;
        }
    }
    return result;  // everything offered: the decoder wants more than there is
}

// Writes deflate bits as the format packs them: values from the lowest bit, Huffman codes from the
// highest.
struct BitWriter {
    Bytes bytes;
    int used = 8;
    void bits(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i, value >>= 1) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= static_cast<uint8_t>((value & 1) << used++);
        }
    }
    void code(uint32_t code, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bits(code >> i, 1);
    }
};

// Fixed Huffman codes (a block of type 1): literal/length symbols and distance codes.
void fixedSymbol(BitWriter& w, int symbol)
{
    if (symbol < 144)
        w.code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.code(symbol - 256, 7);
    else
        w.code(0xc0 + symbol - 280, 8);
}

struct Stream {
    const char* name;
    Bytes data;
    Bytes deflated;
};

std::vector<Stream> sampleStreams()
{
    std::vector<Stream> streams;
    auto add = [&](const char* name, Bytes data, Bytes deflated) {
        streams.push_back({name, std::move(data), std::move(deflated)});
    };
    const Bytes words = wordsData(200'000, 1);
    add("dynamic blocks", words, deflateRaw(words, 6));
    add("fixed codes", wordsData(20'000, 2), deflateRaw(wordsData(20'000, 2), 9, Z_FIXED));
    add("stored blocks", randomData(70'000, 3), deflateRaw(randomData(70'000, 3), 0));
    add("blocks with flushes between", words, deflateRaw(words, 1, Z_DEFAULT_STRATEGY, 33'333));
    add("incompressible", randomData(50'000, 4), deflateRaw(randomData(50'000, 4), 9));
    add("empty (fixed block)", {}, deflateRaw({}, 6));
    // One final stored block of no bytes: 1 (final, stored), then LEN 0 and NLEN 0xffff.
    add("empty stored block", {}, {0x01, 0x00, 0x00, 0xff, 0xff});
    // A stored block of no bytes that is not the last, then a final block of fixed codes with "A".
    BitWriter w{{0x00, 0x00, 0x00, 0xff, 0xff}};
    w.bits(1, 1);
    w.bits(1, 2);
    fixedSymbol(w, 'A');
    fixedSymbol(w, 256);
    add("empty stored block, then data", {'A'}, w.bytes);
    return streams;
}

struct Feeding {
    size_t inStep;
    size_t outStep;
};

// What a local header or a data descriptor behind the stream would look like.
const Bytes trailing = {0x50, 0x4b, 0x07, 0x08, 0xde, 0xad, 0xbe, 0xef, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

TEST(Inflater, DecodesEveryKindOfBlockFedInAnyPiecesAndUsesExactlyTheStream)
{
    const Feeding feedings[] = {{1 << 20, 1 << 20}, {1, 1 << 20}, {1 << 20, 1}, {1, 1}, {7, 13},
                                {4096, 256 << 10},  {3, 65536},   {65536, 3}};
    CInflater inflater;  // one instance for every stream: reset must leave nothing behind
    for (const Stream& stream : sampleStreams()) {
        for (const bool withTrailing : {false, true}) {
            Bytes input = stream.deflated;
            if (withTrailing)
                input.insert(input.end(), trailing.begin(), trailing.end());
            for (const Feeding& feeding : feedings) {
                // Byte-at-a-time output of the large streams takes long and shows nothing more.
                if (feeding.outStep < 16 && feeding.inStep < 16 && stream.data.size() > 100'000)
                    continue;
                SCOPED_TRACE(std::string(stream.name) + (withTrailing ? " + trailing bytes" : "") + ", pieces of " +
                             std::to_string(feeding.inStep) + " in, " + std::to_string(feeding.outStep) + " out");
                const Decoded decoded = decode(inflater, input, feeding.inStep, feeding.outStep);
                ASSERT_EQ(decoded.status, CInflater::Status::End) << inflater.problem();
                EXPECT_TRUE(decoded.output == stream.data)
                    << decoded.output.size() << " bytes of " << stream.data.size();
                EXPECT_EQ(decoded.consumed, stream.deflated.size());
            }
        }
    }
}

TEST(Inflater, TruncatedStreamNeverEnds)
{
    CInflater inflater;
    for (const Stream& stream : sampleStreams()) {
        const size_t size = stream.deflated.size();
        // Every cut of the small streams; for the large ones the cuts near each end and some between.
        for (size_t cut = 0; cut < size; cut += (size < 2000 || cut < 300 || size - cut < 300) ? 1 : 997) {
            SCOPED_TRACE(std::string(stream.name) + " cut at " + std::to_string(cut) + " of " + std::to_string(size));
            const Bytes prefix(stream.deflated.begin(), stream.deflated.begin() + static_cast<long>(cut));
            const Decoded decoded = decode(inflater, prefix, 1 << 20, 256 << 10);
            ASSERT_EQ(decoded.status, CInflater::Status::Progress) << inflater.problem();
            ASSERT_LE(decoded.output.size(), stream.data.size());
            ASSERT_TRUE(std::equal(decoded.output.begin(), decoded.output.end(), stream.data.begin()));
        }
    }
}

TEST(Inflater, DamagedDataIsReportedAndTheNextStreamDecodes)
{
    std::vector<std::pair<const char*, Bytes>> damaged;
    damaged.push_back({"block type 3", {0x07, 0x00, 0x00}});
    damaged.push_back({"stored length and its complement disagree", {0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c'}});
    {
        BitWriter w;  // "ab", then a match 3 bytes back: before the first byte
        w.bits(1, 1);
        w.bits(1, 2);
        fixedSymbol(w, 'a');
        fixedSymbol(w, 'b');
        fixedSymbol(w, 257);  // length 3
        w.code(2, 5);         // distance 3
        fixedSymbol(w, 256);
        damaged.push_back({"distance beyond the start", w.bytes});
    }
    {
        BitWriter w;  // literal/length symbol 286: defined by the fixed code, invalid in data
        w.bits(1, 1);
        w.bits(1, 2);
        fixedSymbol(w, 'a');
        fixedSymbol(w, 286);
        fixedSymbol(w, 256);
        damaged.push_back({"length symbol 286", w.bytes});
    }
    {
        BitWriter w;  // distance code 30: defined by the fixed code, invalid in data
        w.bits(1, 1);
        w.bits(1, 2);
        fixedSymbol(w, 'a');
        fixedSymbol(w, 257);
        w.code(30, 5);
        fixedSymbol(w, 256);
        damaged.push_back({"distance code 30", w.bytes});
    }
    CInflater inflater;
    const Bytes good = wordsData(30'000, 9);
    const Bytes goodDeflated = deflateRaw(good, 6);
    for (const auto& [name, input] : damaged) {
        for (const Feeding& feeding : {Feeding{1 << 20, 1 << 20}, Feeding{1, 1}}) {
            SCOPED_TRACE(std::string(name) + ", pieces of " + std::to_string(feeding.inStep));
            const Decoded decoded = decode(inflater, input, feeding.inStep, feeding.outStep);
            EXPECT_EQ(decoded.status, CInflater::Status::Damaged);
            EXPECT_FALSE(inflater.problem().empty());
            const Decoded next = decode(inflater, goodDeflated, 4096, 65536);
            ASSERT_EQ(next.status, CInflater::Status::End) << inflater.problem();
            EXPECT_TRUE(next.output == good);
            EXPECT_TRUE(inflater.problem().empty());
        }
    }
}

TEST(Inflater, LargeEntryInTheArchiveReadersBuffersMatchesZlib)
{
    // Some MiB of mixed content: long matches, stored stretches, and many 256 KiB buffer turns.
    Bytes data = wordsData(12 << 20, 11);
    const Bytes noise = randomData(3 << 20, 12);
    data.insert(data.begin() + (5 << 20), noise.begin(), noise.end());
    const Bytes deflated = deflateRaw(data, 6);
    CInflater inflater;
    for (const Feeding& feeding : {Feeding{256 << 10, 256 << 10}, Feeding{1 << 20, 64 << 10}, Feeding{8191, 1 << 20}}) {
        SCOPED_TRACE("pieces of " + std::to_string(feeding.inStep) + " in, " + std::to_string(feeding.outStep) +
                     " out");
        const Decoded decoded = decode(inflater, deflated, feeding.inStep, feeding.outStep);
        ASSERT_EQ(decoded.status, CInflater::Status::End) << inflater.problem();
        ASSERT_EQ(decoded.output.size(), data.size());
        EXPECT_TRUE(decoded.output == data);
        EXPECT_EQ(decoded.consumed, deflated.size());
        EXPECT_EQ(crc32Update(0, decoded.output.data(), decoded.output.size()), crc32_z(0, data.data(), data.size()));
    }
}

TEST(Inflater, ASinkThatRefusesStopsTheDecodingAndTheNextStreamDecodes)
{
    const Bytes data = wordsData(1 << 20, 13);
    const Bytes deflated = deflateRaw(data, 6);
    CInflater inflater;
    ASSERT_TRUE(inflater.reset());
    Bytes room(64 << 10);
    size_t given = 0;
    size_t used = 0;
    const auto status = inflater.inflateAll(deflated.data(), deflated.size(), used, room.data(), room.size(),
                                            [&](const uint8_t*, size_t length) {
                                                given += length;
                                                return given < (256 << 10);  // a full disk after 256 KiB
                                            });
    EXPECT_EQ(status, CInflater::Status::Stopped);
    EXPECT_EQ(given, size_t{256} << 10) << "not a byte is decoded past the refusal";
    EXPECT_LT(used, deflated.size());

    const Decoded next = decode(inflater, deflated, 4096, 65536);
    EXPECT_EQ(next.status, CInflater::Status::End);
    EXPECT_TRUE(next.output == data);
}

TEST(Inflater, Crc32MatchesZlibOnAnyLengthAlignmentAndSplit)
{
    const Bytes data = randomData(300'000, 5);
    const size_t lengths[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 63, 64, 65, 127, 255, 1023, 4097, 65537, 299'991};
    for (const size_t offset : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
        for (const size_t length : lengths) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length));
            const uint8_t* start = data.data() + offset;
            const uint32_t expected = static_cast<uint32_t>(crc32_z(0, start, length));
            EXPECT_EQ(crc32Update(0, start, length), expected);
            // Continued over two pieces, as the writers compute it buffer by buffer.
            const size_t half = length / 3;
            EXPECT_EQ(crc32Update(crc32Update(0, start, half), start + half, length - half), expected);
        }
    }
    EXPECT_EQ(crc32Update(0, "123456789", 9), 0xcbf43926u);  // the check value of CRC-32
}

}  // namespace
