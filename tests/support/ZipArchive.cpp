#include "support/ZipArchive.h"

#include <zip.h>

#include <gtest/gtest.h>

bool makeZipArchive(const std::filesystem::path& path, const ZipFiles& files)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(zip, nullptr) << path;
    if (!zip)
        return false;
    for (const auto& [name, content] : files) {
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << zip_strerror(zip);
        if (index < 0) {
            zip_discard(zip);
            return false;
        }
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    const bool written = zip_close(zip) == 0;
    EXPECT_TRUE(written) << zip_strerror(zip);
    if (!written)
        zip_discard(zip);
    return written;
}
