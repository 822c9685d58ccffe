#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The game's archives as the console tests serve them.

constexpr time_t fileTime = 1700000000;

// Text that deflate shrinks, so that repaired deflated entries are inflated for real.
inline std::string textContent(size_t size, uint32_t seed)
{
    static const char* words[] = {"castle ", "spawn = 12\n", "texture ", "monster ", "{\n", "}\n", "0.75 ", "quest "};
    std::string text;
    while (text.size() < size) {
        seed = seed * 1103515245 + 12345;
        text += words[(seed >> 16) % 8];
    }
    text.resize(size);
    return text;
}

struct GameFile {
    std::string name;
    std::string content;
    bool deflate = false;
};

// One archive of the game, written with libzip as a publisher's tool would.
inline void writeArchive(const std::filesystem::path& path, const std::vector<GameFile>& files)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const GameFile& file : files) {
        zip_source_t* source = zip_source_buffer(zip, file.content.data(), file.content.size(), 0);
        const zip_int64_t index = zip_file_add(zip, file.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << zip_strerror(zip);
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), file.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 0);
        zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), fileTime, 0);
    }
    ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}
