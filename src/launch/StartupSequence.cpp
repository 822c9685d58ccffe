#include "launch/StartupSequence.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Utils.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "platform/Disk.h"
#include "platform/Host.h"
#include "remote/RemoteConfig.h"
#include "remote/WebRequest.h"

namespace {

std::chrono::milliseconds startupPause{1000};

// The two install-folder questions, around the requirement figure.
constexpr const wchar_t* folderQuestionText[2] = {L"請先選擇遊戲下載安裝路徑\n[最小需求\uFF1A",
                                                  L" GB]\n\n\n[是]繼續 / [否]取消下載並關閉程序]"};
constexpr const wchar_t* lowSpaceText[2] = {
    L"您選擇的目錄空間不足,請確認您有足夠空間大小\n[最小需求\uFF1A",
    L" GB]\n您要重新選則下載安裝目錄嗎\uFF1F\n\n\n[是]重新選擇目錄 / [否]取消下載並關閉程序]"};
constexpr const wchar_t* configErrorText = L"無法讀取遊戲的下載設定，請稍後再試。\n如果問題持續發生，請聯絡客服。";

std::wstring formatRequirementText(const wchar_t* const (&text)[2])
{
    return text[0] + wideFixedText(shownRequirement(deployment().requiredFreeBytes), 2) + text[1];
}

// The two install-folder questions, each with its text, caption and icon.
bool ask(Host::Question question)
{
    const bool folder = question == Host::Question::InstallFolder;
    const auto answer = launcherState.mainWindow->showMessage(
        question, formatRequirementText(folder ? folderQuestionText : lowSpaceText),
        folder ? folderQuestionCaption : lowSpaceCaption, Host::Buttons::YesNo,
        folder ? Host::Icon::Information : Host::Icon::Warning);
    return answer != Host::Answer::No;
}

std::string ownExecutablePath()
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// Linux has no firewall rule that admits one program: inbound rules are per port, and the program
// listens on nothing but the BitTorrent port libtorrent picks. Nothing is run; one line says so.
void addFirewallRule()
{
    diagnostic("Firewall: no per-program inbound rule exists on this system; nothing added for %s\n",
               ownExecutablePath().c_str());
    flushDiagnostics();
}

}  // namespace

bool fetchConfiguration()
{
    std::vector<char> data;
    if (!getResponseFromWeb(utf8ToWide(deployment().apiHost), L"GET", remoteConfigPath, L"", nullptr, 0, data))
        return false;
    // The body counts up to its first zero byte.
    const std::string configText =
        data.empty() ? std::string() : std::string(data.data(), ::strnlen(data.data(), data.size()));
    data.clear();
    data.shrink_to_fit();

    const auto plainText = decryptConfig(configText, deployment().configKeyText, "");
    const char* fault = nullptr;
    if (!plainText)
        fault = "could not be decrypted";
    else if (!applyRemoteConfig(*plainText))
        fault = "is not a configuration document";
    if (!fault)
        return true;
    const std::string line = "the delivery configuration from " + deployment().apiHost + " " + fault + " (" +
                             std::to_string(configText.size()) + " bytes)";
    diagnostic("%s\n", line.c_str());
    flushDiagnostics();
    writeLog(line);
    launcherState.mainWindow->showMessage(Host::Question::UnreadableConfiguration, configErrorText, configErrorCaption,
                                          Host::Buttons::Ok, Host::Icon::Error);
    return false;
}

namespace {

// The folder dialog and the free-space test, from the dialog on (the too-little-space answer Yes
// comes back here directly). True with installDir accepted; false when the user declined.
enum class FolderOutcome { Accepted, AskAgain, Declined };

FolderOutcome chooseAndMeasure()
{
    for (;;) {
        launcherState.installDir = chooseFolder(startFolderForDialog());
        if (launcherState.installDir.empty())
            return FolderOutcome::AskAgain;
        uint64_t freeBytes = 0;
        if (!queryTotalFreeBytes(wideToUtf8(launcherState.installDir), freeBytes))
            return FolderOutcome::AskAgain;
        if (freeBytes > deployment().requiredFreeBytes)
            return FolderOutcome::Accepted;
        if (!ask(Host::Question::TooLittleSpace))
            return FolderOutcome::Declined;
    }
}

// A resumed install whose folder is gone (removed, or on a drive that is not mounted now) is
// measured like a new install's folder before it is made again, on the volume it would land on:
// that of its nearest folder that exists. Otherwise an unmounted drive would make the whole game
// land on whatever disk holds the mount point, however full.
enum class ResumedFolder { Exists, Made, TooLittleSpace, CannotMeasure };

ResumedFolder checkResumedFolder()
{
    namespace fs = std::filesystem;
    if (launcherState.installDir.empty())
        return ResumedFolder::Exists;  // left to the download worker, as ever
    std::error_code error;
    fs::path folder = fs::path(wideToUtf8(launcherState.installDir));
    if (fs::is_directory(folder, error))
        return ResumedFolder::Exists;
    folder = fs::absolute(folder, error);
    fs::path existing = folder;
    while (existing.has_relative_path() && !fs::is_directory(existing, error))
        existing = existing.parent_path();

    uint64_t freeBytes = 0;
    if (!queryTotalFreeBytes(existing.string(), freeBytes))
        return ResumedFolder::CannotMeasure;
    if (freeBytes <= deployment().requiredFreeBytes)
        return ResumedFolder::TooLittleSpace;
    fs::create_directories(folder, error);
    return ResumedFolder::Made;
}

}  // namespace

double shownRequirement(uint64_t requiredFreeBytes)
{
    return (static_cast<double>(requiredFreeBytes) + 1.0) / 1048576000.0;
}

std::wstring startFolderForDialog()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return tryUtf8ToWide(home).value_or(L"/");
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return tryUtf8ToWide(found->pw_dir).value_or(L"/");
    return L"/";
}

std::wstring chooseFolder(const std::wstring& startFolder)
{
    return launcherState.mainWindow->chooseFolder(folderDialogTitle, startFolder);
}

void setStartupPauseForTesting(std::chrono::milliseconds pause)
{
    startupPause = pause;
}

int startupWorker()
{
    Host& host = *launcherState.mainWindow;
    std::this_thread::sleep_for(startupPause);
    addFirewallRule();

    if (!fetchConfiguration()) {
        launcherState.stopRequested = true;
        return 0;
    }

    launcherState.settingsText = readSettingsFile();
    bool chooseNow = false;  // straight to the folder dialog, as after Yes to too little space
    if (!launcherState.settingsText.empty() && applySettings(launcherState.settingsText)) {
        const ResumedFolder outcome = checkResumedFolder();
        if (outcome != ResumedFolder::Exists) {
            // Nothing the list names is in a folder made anew (or in another one): the install
            // starts over, and the file says so before anything else happens.
            launcherState.completedFiles.clear();
        }
        if (outcome == ResumedFolder::Made)
            writeSettingsFile(composeSettingsText(launcherState.downloadMode, launcherState.installDir, nullptr));
        if (outcome == ResumedFolder::Exists || outcome == ResumedFolder::Made) {
            host.postStartDownload();
            return 0;
        }
        if (outcome == ResumedFolder::TooLittleSpace) {
            if (!ask(Host::Question::TooLittleSpace)) {
                host.postClose();
                return 0;
            }
            chooseNow = true;
        }
    }

    for (;;) {
        if (!chooseNow && !ask(Host::Question::InstallFolder)) {
            host.postClose();
            return 0;
        }
        chooseNow = false;
        switch (chooseAndMeasure()) {
        case FolderOutcome::Accepted:
            writeSettingsFile(composeSettingsText(launcherState.downloadMode, launcherState.installDir, nullptr));
            host.postStartDownload();
            return 0;
        case FolderOutcome::Declined:
            host.postClose();
            return 0;
        case FolderOutcome::AskAgain:
            break;
        }
    }
}
