#pragma once

// Trees of made-up game content for the benchmarks that extract archives, from the generator the
// demo publisher uses: the same seed gives the same bytes, so a tree made once can be kept.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "content/SampleContent.h"

namespace bench {

// The kind of the index-th file of a tree: media, text and binary in turn.
inline SampleKind kindOf(int index)
{
    return static_cast<SampleKind>(index % 3);
}

// A game's files under root/assets: many small files, some medium, a few large, about 1 GiB in
// 2,000 files, scaled to `mebibytes`. Prints what it made; returns 0.
inline int makeTree(const std::filesystem::path& root, uint64_t mebibytes)
{
    SampleRandom random{20240601};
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
                << sampleBytes(random, size, kindOf(index));
            total += size;
        }
    }
    std::printf("sample tree: %d files, %.0f MiB\n", index, static_cast<double>(total) / (1 << 20));
    return 0;
}

}  // namespace bench
