// generate-demo: synthetic game content for the demo publisher — zip archives of made-up game
// files (binary assets of varied sizes, small text files), together about --size bytes. The same
// options give the same archives.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <zip.h>

#include "Commands.h"
#include "content/SampleContent.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t maxArchiveBytes = 128ull << 20;  // an archive is built in memory: keep it bounded
constexpr time_t contentTime = 1704067200;          // 2024-01-01 00:00:00 UTC, stamped on every file

// "200M", "1G", "512K", "1000000": bytes, or 0 when the text is not a size.
uint64_t parseSize(const std::string& text)
{
    if (text.empty())
        return 0;
    // strtoull leaves end at the first character it did not use, so "200M" gives number 200 and
    // unit "M", which returns 200 << 20 = 209715200. Text with no leading digits leaves end at the
    // start and counts as no size.
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str())
        return 0;
    // The whole rest of the text has to match a unit, in capitals as listed: "1.5G" leaves ".5G"
    // and "1 G" leaves " G", and both return 0.
    const std::string unit = end;
    if (unit.empty() || unit == "B")
        return number;
    if (unit == "K" || unit == "KiB")
        return number << 10;
    if (unit == "M" || unit == "MiB")
        return number << 20;
    if (unit == "G" || unit == "GiB")
        return number << 30;
    return 0;
}

// Bytes handed to libzip, which frees them with free() once the archive is written.
void* randomBytes(SampleRandom& random, size_t size)
{
    // malloc(0) may return null, which addEntry would take for a failure, so at least one byte is
    // asked for.
    auto* data = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    if (data)
        fillSampleBytes(random, data, size);
    return data;
}

// Takes ownership of data whatever the result: it is freed here until a source exists, then the
// source owns it, and once the entry is added the archive owns the source. Callers must not touch
// data afterwards.
bool addEntry(zip_t* zip, const std::string& name, void* data, size_t size, bool compress)
{
    zip_source_t* source = data ? zip_source_buffer(zip, data, size, 1) : nullptr;
    if (!source) {
        std::free(data);
        return false;
    }
    // A failed zip_file_add leaves the source with the caller, so it is freed here, and the data
    // goes with it because the source was made with its free flag set to 1.
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(zip, i, compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    // Without a fixed time the entry would carry the time of the run, and two runs with the same
    // options would give different archives.
    zip_file_set_mtime(zip, i, contentTime, 0);
    return true;
}

// The text is copied to the heap because libzip reads it only in zip_close, when the caller's
// temporary string is gone. The extra byte keeps malloc from being asked for zero bytes on empty
// text.
bool addText(zip_t* zip, const std::string& name, const std::string& text)
{
    void* data = std::malloc(text.size() + 1);
    if (!data)
        return false;
    std::memcpy(data, text.data(), text.size());
    return addEntry(zip, name, data, text.size(), true);
}

// One archive of about `budget` bytes: binary assets (stored, they do not compress) and text.
bool writeArchive(const fs::path& path, int number, uint64_t budget, SampleRandom& random, size_t& files)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    const std::string pack = "Voxane/Data/Pack" + std::to_string(number);
    bool ok = addText(zip, pack + "/pack.ini",
                      "[pack]\nnumber=" + std::to_string(number) + "\nbytes=" + std::to_string(budget) + "\n");
    if (number == 1)
        ok = ok && addText(zip, "Voxane/README.txt", "VOXANE demo content: synthetic files, no game inside.\n");
    const char* kinds[] = {"Textures", "Meshes", "Sounds", "Maps"};
    // Counts asset bytes only. The text files and the zip's own headers come on top, so the
    // archive ends slightly larger than budget.
    uint64_t used = 0;
    for (int n = 0; ok && used < budget; ++n) {
        // The last asset is cut to what is left, so the sizes add up to budget exactly: with 10
        // MiB, draws of 6 and 3 MiB leave at most 1 MiB for the third. The size is drawn before
        // the bytes, from the same generator, so changing that order changes the content.
        const uint64_t size = std::min<uint64_t>(budget - used, random.between(64 << 10, 6 << 20));
        // The folder rotates with n: in archive 2, n = 5 gives
        // Voxane/Data/Pack2/Meshes/asset_2_5.bin.
        const std::string name =
            pack + "/" + kinds[n % 4] + "/asset_" + std::to_string(number) + "_" + std::to_string(n) + ".bin";
        ok = addEntry(zip, name, randomBytes(random, static_cast<size_t>(size)), static_cast<size_t>(size), false);
        used += size;
        ++files;
    }
    // zip_close does the actual writing. When it fails the archive is still open, so it has to be
    // discarded just as after a failed entry.
    if (!ok || zip_close(zip) != 0) {
        zip_discard(zip);
        return false;
    }
    return true;
}

const char* usage = "--out DIR --size SIZE(e.g. 200M, 1G) [--archives N] [--seed N]";

int generateDemoCommand(const std::vector<std::string>& args)
{
    std::string out;
    uint64_t size = 0;
    int archives = 3;
    uint64_t seed = 1;
    // Options are read in pairs. A last one without its value is not reached by this loop and is
    // caught by the odd-count check below.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        if (option == "--out")
            out = value;
        else if (option == "--size")
            size = parseSize(value);
        else if (option == "--archives")
            archives = std::atoi(value.c_str());
        else if (option == "--seed")
            seed = std::strtoull(value.c_str(), nullptr, 10);
        else {
            std::fprintf(stderr, "generate-demo: unknown option %s\nusage: voxane-publisher generate-demo %s\n",
                         option.c_str(), usage);
            return 2;
        }
    }
    if (args.size() % 2 != 0 || out.empty() || size == 0 || archives <= 0) {
        std::fprintf(stderr, "usage: voxane-publisher generate-demo %s\n", usage);
        return 2;
    }
    // Rounds up to the number of archives that keeps size / archives within maxArchiveBytes: 1G
    // with the default of 3 becomes 8. A larger --archives value stands.
    archives = static_cast<int>(std::max<uint64_t>(archives, (size + maxArchiveBytes - 1) / maxArchiveBytes));

    std::error_code ec;
    fs::create_directories(out, ec);
    // One generator runs through all the archives, so the content of the second depends on what
    // the first one drew. The + 1 gives seed 0 a nonzero starting value.
    SampleRandom random{seed * 0x9E3779B97F4A7C15ULL + 1};
    uint64_t total = 0;
    for (int n = 1; n <= archives; ++n) {
        // The last archive takes the remainder, so the budgets add up to size: 10 bytes over 3
        // archives are 3, 3 and 4.
        const uint64_t budget = size / archives + (n == archives ? size % archives : 0);
        const fs::path path = fs::path(out) / ("VoxaneData" + std::to_string(n) + ".zip");
        size_t files = 0;
        if (!writeArchive(path, n, budget, random, files)) {
            std::fprintf(stderr, "generate-demo: cannot write %s\n", path.c_str());
            return 1;
        }
        const uint64_t written = fs::file_size(path, ec);
        total += written;
        // files counts assets only, so pack.ini is added here, and README.txt too for the first
        // archive.
        std::printf("%s: %zu files, %.1f MiB\n", path.c_str(), files + (n == 1 ? 2 : 1),
                    static_cast<double>(written) / (1 << 20));
    }
    std::printf("generate-demo: %d archives, %.1f MiB in %s\n", archives, static_cast<double>(total) / (1 << 20),
                out.c_str());
    return 0;
}

}  // namespace

static PublisherCommand generateDemoCommandEntry("generate-demo", usage, generateDemoCommand);
