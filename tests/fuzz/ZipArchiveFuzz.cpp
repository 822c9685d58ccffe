// Archives as the download worker extracts them: the bytes as installDir/pack.zip, extracted by
// unzipToFolder into installDir. Whatever the archive holds, nothing may appear or change outside
// the install folder: not beside it, not in the current folder, and no symbolic link inside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "common/Utils.h"
#include "download/archive/Extraction.h"
#include "launch/LauncherState.h"

namespace {

namespace fs = std::filesystem;

fs::path root;
const std::string markerText = "outside the install folder";
std::set<std::string> currentFolderNames;  // the current folder's entries before any run

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string contentOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void removeRoot()
{
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A memory file system when there is one: extraction ends with syncfs and syncs every file.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = base / ("voxane-fuzz-zip-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::ofstream(root / "marker.txt") << markerText;
    currentFolderNames = namesIn(fs::current_path());
    std::atexit(removeRoot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path install = root / "install";
    fs::remove_all(install);
    fs::create_directories(install);
    std::ofstream(install / "pack.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    launcherState.resetForTesting();
    (void)unzipToFolder(L"pack.zip", utf8ToWide(install.string()));

    FUZZ_CHECK((namesIn(root) == std::set<std::string>{"install", "marker.txt"}));
    FUZZ_CHECK(namesIn(fs::current_path()) == currentFolderNames);
    FUZZ_CHECK(contentOf(root / "marker.txt") == markerText);
    for (const auto& entry : fs::recursive_directory_iterator(install))
        FUZZ_CHECK(!entry.is_symlink());
    fs::remove_all(install);
    return 0;
}
