#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Made-up game content for the demo publisher, the tests' swarms and the benchmarks: one
// generator, so that the same seed gives the same bytes wherever they are made (an archive or a
// torrent made once can be kept between runs, and a test can make its files again to compare).

// xorshift64: cheap, and good enough for content nobody reads.
class SampleRandom {
public:
    // A state of 0 would stay 0: it starts from another constant instead.
    explicit SampleRandom(uint64_t seed) : state_(seed != 0 ? seed : 0x9E3779B97F4A7C15ULL) {}
    uint64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // A number from low to high, both included.
    uint64_t between(uint64_t low, uint64_t high) { return low + next() % (high - low + 1); }

private:
    uint64_t state_;
};

// Fills size bytes with the generator's words, one word for every 8 bytes and one for each byte
// of a shorter tail.
void fillSampleBytes(SampleRandom& random, unsigned char* data, size_t size);

// Three kinds of content, as a game ships them.
enum class SampleKind {
    Media,   // already compressed: random bytes, which zip stores
    Text,    // text and tables: words that deflate shrinks a lot
    Binary,  // in between: letters from a small alphabet
};

// size bytes of that kind.
std::string sampleBytes(SampleRandom& random, size_t size, SampleKind kind);
