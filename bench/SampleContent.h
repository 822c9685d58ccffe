#pragma once

// Made-up game content for the benchmarks that extract archives: the same generator gives the
// same bytes, so an archive made once can be kept between runs.

#include <cstdint>
#include <string>

namespace bench {

struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t between(uint64_t low, uint64_t high) { return low + next() % (high - low + 1); }
};

// Three kinds of content, as a game ships them: already compressed media (kind 0: zip stores it),
// text and tables (kind 1: deflate shrinks them a lot), and binary data in between (kind 2).
inline std::string content(Random& random, size_t size, int kind)
{
    static const char* words[] = {"voxane", "level", "texture", "sound", "= 1024\n", "monster", "{", "}\n",
                                  "quest", "0.75", "script", "name", "\"castle\"", "\t", "spawn", "health"};
    std::string data;
    data.reserve(size + 16);
    if (kind == 0) {
        while (data.size() < size) {
            const uint64_t v = random.next();
            data.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    } else if (kind == 1) {
        while (data.size() < size) {
            const uint64_t v = random.next();
            for (int i = 0; i < 4; ++i) {
                data += words[(v >> (i * 4)) & 15];
                data += ' ';
            }
        }
    } else {
        while (data.size() < size) {
            const uint64_t v = random.next();
            for (int i = 0; i < 16; ++i)
                data.push_back(static_cast<char>('A' + ((v >> (i * 4)) & 15)));
        }
    }
    data.resize(size);
    return data;
}

} // namespace bench
