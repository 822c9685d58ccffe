/*
 * Turns one random stream into repeatable content of an exact size, so callers that share a
 * generator must keep the order of their calls.
 */
#include "content/SampleContent.h"

#include <cstring>

void fillSampleBytes(SampleRandom& random, unsigned char* data, size_t size)
{
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t word = random.next();
        // The word is copied in the machine's own byte order, and data needs no alignment.
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i)
        data[i] = static_cast<unsigned char>(random.next());
}

std::string sampleBytes(SampleRandom& random, size_t size, SampleKind kind)
{
    static const char* words[] = {"voxane", "level", "texture", "sound", "= 1024\n",   "monster", "{",     "}\n",
                                  "quest",  "0.75",  "script",  "name",  "\"castle\"", "\t",      "spawn", "health"};
    std::string data;
    if (kind == SampleKind::Media) {
        data.resize(size);
        fillSampleBytes(random, reinterpret_cast<unsigned char*>(data.data()), size);
        return data;
    }
    // A pass can overshoot size: four words with their spaces add at most 36 bytes, sixteen
    // letters add 16. The spare 64 avoids a reallocation, and the final resize cuts the excess.
    data.reserve(size + 64);
    while (data.size() < size) {
        const uint64_t v = random.next();
        if (kind == SampleKind::Text) {
            for (int i = 0; i < 4; ++i) {
                data += words[(v >> (i * 4)) & 15];
                data += ' ';
            }
        } else {
            for (int i = 0; i < 16; ++i)
                data.push_back(static_cast<char>('A' + ((v >> (i * 4)) & 15)));
        }
    }
    data.resize(size);
    return data;
}
