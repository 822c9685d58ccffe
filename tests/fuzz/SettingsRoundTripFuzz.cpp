// Compose, then apply: every state the program can write is read back as the same state. The
// input gives the mode (4 bytes), whether the list is written (1 byte), then the folder and the
// completed names separated by line feeds; a folder that is not UTF-8 cannot be a wide text of
// ours and is skipped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "common/Utils.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    int32_t mode;
    std::memcpy(&mode, data, sizeof mode);
    const bool withList = data[4] & 1;
    const std::string rest(reinterpret_cast<const char*>(data) + 5, size - 5);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find('\n', start);
        parts.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    const auto folder = tryUtf8ToWide(parts.front());
    if (!folder)
        return 0;
    const std::vector<std::string> names(parts.begin() + 1, parts.end());

    const std::string text = composeSettingsText(mode, *folder, withList ? &names : nullptr);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    launcherState.resetForTesting();
    launcherState.downloadMode = mode;
    FUZZ_CHECK(applySettings(text));
    FUZZ_CHECK(launcherState.installDir == *folder);
    FUZZ_CHECK(launcherState.completedFiles == (withList ? names : std::vector<std::string>{}));
    return 0;
}
