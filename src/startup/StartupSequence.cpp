#include "startup/StartupSequence.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/DownloadWorker.h"
#include "download/InstallMove.h"
#include "download/RangedDownloader.h"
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
constexpr const wchar_t* folderQuestionText =
    L"請先選擇遊戲下載安裝路徑\n[最小需求\uFF1A%1 GB]\n\n\n[是]繼續 / [否]取消下載並關閉程序]";
constexpr const wchar_t* lowSpaceText =
    L"您選擇的目錄空間不足,請確認您有足夠空間大小\n[最小需求\uFF1A%1 GB]\n"
    L"您要重新選則下載安裝目錄嗎\uFF1F\n\n\n[是]重新選擇目錄 / [否]取消下載並關閉程序]";
constexpr const wchar_t* configErrorText = L"無法讀取遊戲的下載設定，請稍後再試。\n如果問題持續發生，請聯絡客服。";
constexpr const wchar_t* unusableConfigReason = L"伺服器傳回的下載設定無法使用";
constexpr const wchar_t* homeFolderText = L"遊戲將直接安裝到您的家目錄：\n";
constexpr const wchar_t* otherFilesText = L"您選擇的資料夾中已有其他檔案，遊戲將與它們放在一起：\n";
constexpr const wchar_t* confirmFolderChoices = L"\n\n\n[是]安裝到這個資料夾 / [否]重新選擇目錄";
constexpr const wchar_t* folderNotMadeText = L"無法建立安裝資料夾：\n";
constexpr const wchar_t* retryingNowText = L"正在重新嘗試…";

std::wstring formatRequirementText(const wchar_t* text)
{
    return localized(text, {wideFixedText(shownRequirement(deployment().requiredFreeBytes), 2)});
}

// The two install-folder questions, each with its text, caption and icon.
bool ask(Host::Question question)
{
    const bool folder = question == Host::Question::InstallFolder;
    const auto answer = launcherState.mainWindow->showMessage(
        question, formatRequirementText(folder ? folderQuestionText : lowSpaceText),
        localized(folder ? folderQuestionCaption : lowSpaceCaption), Host::Buttons::YesNo,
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

bool fetchConfiguration(bool tellUser, std::wstring* reason)
{
    std::vector<char> data;
    const std::wstring host = utf8ToWide(deployment().apiHost);
    int errorCode = 0;
    if (!requestFromApi(host, L"GET", remoteConfigPath, L"", nullptr, 0, data, &errorCode)) {
        if (tellUser)
            showRequestFailure(errorCode);
        if (reason)
            *reason = networkErrorText(errorCode);
        return false;
    }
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
    if (reason)
        *reason = localized(unusableConfigReason);
    if (tellUser)
        launcherState.mainWindow->showMessage(Host::Question::UnreadableConfiguration, localized(configErrorText),
                                              localized(configErrorCaption), Host::Buttons::Ok, Host::Icon::Error);
    return false;
}

namespace {

namespace fs = std::filesystem;

// The folder itself when it exists, else its nearest folder that does (the path made absolute
// first): the volume a folder still to be made lands on.
fs::path nearestExistingFolder(const fs::path& folder)
{
    std::error_code error;
    fs::path existing = fs::absolute(folder, error);
    if (error)
        existing = folder;
    while (existing.has_relative_path() && !fs::is_directory(existing, error))
        existing = existing.parent_path();
    return existing;
}

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

// What a delivery of ours leaves in an install folder: the configured archives (also partial
// ones) and our hidden files (the lock, BitTorrent's resume file, temporary files), all named
// ".voxane…" in one letter case or another.
bool isOursInInstallFolder(const std::string& name)
{
    constexpr std::string_view prefix = ".voxane";
    if (name.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return true;
    for (const std::string& url : launcherState.urls)
        if (!url.empty() && fileNameFromUrl(url) == name)
            return true;
    return false;
}

enum class FolderContent { Fresh, Home, OtherFiles };

// Whether the game would land among the player's own files: in the home folder itself, or in a
// folder that holds files and no install of ours.
FolderContent contentOf(const fs::path& folder)
{
    std::error_code error;
    if (fs::equivalent(folder, fs::path(homeFolder()), error))
        return FolderContent::Home;
    bool others = false;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (isOursInInstallFolder(it->path().filename().string()))
            return FolderContent::Fresh;
        others = true;
    }
    return others ? FolderContent::OtherFiles : FolderContent::Fresh;
}

// The player sees where the game will go before it goes among their own files. True for Yes.
bool confirmFolder(FolderContent content)
{
    const std::wstring text = localized(content == FolderContent::Home ? homeFolderText : otherFilesText) +
                              launcherState.installDir + localized(confirmFolderChoices);
    return launcherState.mainWindow->showMessage(Host::Question::FolderHoldsOtherFiles, text,
                                                 localized(folderConfirmCaption), Host::Buttons::YesNo,
                                                 Host::Icon::Warning) != Host::Answer::No;
}

// The folder dialog, the free-space test (on the volume the folder lands on, also one still to be
// made), the player's word for a folder of their own, and the folder made; from the dialog on
// (Yes to too little space, and No to the player's word, come back here directly).
enum class FolderOutcome { Accepted, AskAgain, Declined };

FolderOutcome chooseAndMeasure()
{
    for (;;) {
        launcherState.installDir = chooseFolder(startFolderForDialog());
        if (launcherState.installDir.empty())
            return FolderOutcome::AskAgain;
        const fs::path folder(wideToUtf8(launcherState.installDir));
        uint64_t freeBytes = 0;
        if (!queryTotalFreeBytes(nearestExistingFolder(folder).string(), freeBytes))
            return FolderOutcome::AskAgain;
        if (freeBytes <= deployment().requiredFreeBytes) {
            if (!ask(Host::Question::TooLittleSpace))
                return FolderOutcome::Declined;
            continue;
        }
        if (const FolderContent content = contentOf(folder); content != FolderContent::Fresh && !confirmFolder(content))
            continue;
        std::error_code error;
        fs::create_directories(folder, error);
        if (!fs::is_directory(folder, error)) {
            launcherState.mainWindow->showMessage(Host::Question::FolderNotMade,
                                                  localized(folderNotMadeText) + launcherState.installDir,
                                                  localized(lowSpaceCaption), Host::Buttons::Ok, Host::Icon::Warning);
            return FolderOutcome::AskAgain;
        }
        return FolderOutcome::Accepted;
    }
}

// A resumed install whose folder is gone (removed, or on a drive that is not mounted now) is
// measured like a new install's folder before it is made again, on the volume it would land on:
// that of its nearest folder that exists. Otherwise an unmounted drive would make the whole game
// land on whatever disk holds the mount point, however full.
enum class ResumedFolder { Exists, Made, TooLittleSpace, CannotMeasure };

ResumedFolder checkResumedFolder()
{
    if (launcherState.installDir.empty())
        return ResumedFolder::Exists;  // left to the download worker, as ever
    std::error_code error;
    fs::path folder = fs::path(wideToUtf8(launcherState.installDir));
    if (fs::is_directory(folder, error))
        return ResumedFolder::Exists;
    folder = fs::absolute(folder, error);
    uint64_t freeBytes = 0;
    if (!queryTotalFreeBytes(nearestExistingFolder(folder).string(), freeBytes))
        return ResumedFolder::CannotMeasure;
    if (freeBytes <= deployment().requiredFreeBytes)
        return ResumedFolder::TooLittleSpace;
    fs::create_directories(folder, error);
    return ResumedFolder::Made;
}

// The configuration request, and while the host wants it, again after a pause that grows as the
// download's does: the panel leaves its loading display and says what happened and when the next
// attempt comes, without a further box. Back to the loading display once it arrives. True with
// the configuration in launcherState; false when the host gave up or a stop came.
bool fetchConfigurationWithRetries(Host& host)
{
    std::wstring reason;
    if (fetchConfiguration(true, &reason))
        return true;
    RetryCountdown countdown;
    while (host.keepTryingConfiguration()) {
        launcherState.busyAnimation = 0;
        const auto show = [&](int64_t seconds) {
            // Every second, in case a loading-dots step was under way when the display changed.
            setStatusText(localized(configErrorText) + L"\n");
            setDetailText(localized(L"%1，%2", {reason, nextAttemptText(seconds)}));
        };
        if (countdown.wait(show))
            return false;
        setDetailText(localized(L"%1，%2", {reason, localized(retryingNowText)}));
        if (fetchConfiguration(false, &reason)) {
            setDetailText(L"");
            setStatusText(L"Loading ");
            launcherState.busyAnimation = 1;
            host.startLoadingAnimation();
            return true;
        }
    }
    return false;
}

}  // namespace

double shownRequirement(uint64_t requiredFreeBytes)
{
    return (static_cast<double>(requiredFreeBytes) + 1.0) / 1048576000.0;
}

std::wstring startFolderForDialog()
{
    const auto home = tryUtf8ToWide(homeFolder());
    if (!home)
        return L"/";
    return *home + (home->ends_with(L'/') ? L"" : L"/") + gamesFolderName;
}

std::wstring chooseFolder(const std::wstring& startFolder)
{
    return launcherState.mainWindow->chooseFolder(localized(folderDialogTitle), startFolder, utf8ToWide(gameCode));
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

    if (!fetchConfigurationWithRetries(host)) {
        launcherState.stopRequested = true;
        return 0;
    }

    // A move of the install folder that a kill cut short is finished or undone first.
    finishInterruptedMove();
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
