// The settings file's text as a start reads it (up to its first zero byte, any bytes at all),
// applied over a state the configuration set; what it resumes is written back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "common/Utils.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int32_t mode = data[0] % 4;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (const auto zero = text.find('\0'); zero != std::string::npos)
        text.resize(zero);  // as readSettingsFile hands it on

    launcherState.resetForTesting();
    launcherState.downloadMode = mode;
    if (!applySettings(text))
        return 0;
    // A resumed install: its folder and list survive the next version of the file.
    const std::wstring folder = launcherState.installDir;
    const auto completed = launcherState.completedFiles;
    FUZZ_CHECK(tryUtf8ToWide(wideToUtf8(folder)).value_or(L"\uFFFF-") == folder);
    const std::string next = composeSettingsText(mode, folder, &completed);
    launcherState.resetForTesting();
    launcherState.downloadMode = mode;
    FUZZ_CHECK(applySettings(next));
    FUZZ_CHECK(launcherState.installDir == folder);
    FUZZ_CHECK(launcherState.completedFiles == completed);
    return 0;
}
