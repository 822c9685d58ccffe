#pragma once

// Made-up game content for the benchmarks that extract archives: the same generator gives the
// same bytes, so an archive made once can be kept between runs.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    static const char* words[] = {"voxane", "level", "texture", "sound", "= 1024\n",   "monster", "{",     "}\n",
                                  "quest",  "0.75",  "script",  "name",  "\"castle\"", "\t",      "spawn", "health"};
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

// A game's files under root/assets: many small files, some medium, a few large, about 1 GiB in
// 2,000 files, scaled to `mebibytes`. Prints what it made; returns 0.
inline int makeTree(const std::filesystem::path& root, uint64_t mebibytes)
{
    Random random{20240601};
    const double scale = static_cast<double>(mebibytes) / 1024.0;
    const struct {
        int files;
        uint64_t minSize, maxSize;
    } groups[] = {{1400, 1 << 10, 64 << 10}, {500, 128 << 10, 2 << 20}, {100, 3 << 20, 6 << 20}};
    uint64_t total = 0;
    int index = 0;
    for (const auto& group : groups) {
        for (int i = 0; i < group.files; ++i, ++index) {
            const std::filesystem::path folder =
                root / "assets" / ("group" + std::to_string(index % 20)) / ("part" + std::to_string(index % 7));
            std::filesystem::create_directories(folder);
            const auto size =
                static_cast<size_t>(static_cast<double>(random.between(group.minSize, group.maxSize)) * scale);
            std::ofstream(folder / ("file" + std::to_string(index) + ".dat"), std::ios::binary)
                << content(random, size, index % 3);
            total += size;
        }
    }
    std::printf("sample tree: %d files, %.0f MiB\n", index, static_cast<double>(total) / (1 << 20));
    return 0;
}

}  // namespace bench
