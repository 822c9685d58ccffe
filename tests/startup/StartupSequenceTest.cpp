/*
 * Checks the worker that runs before any download. It fetches the configuration, compares it with
 * the settings in VOXANE.ini, and then resumes in the stored folder or leads the player through
 * questions, folder dialog and free-space test until it posts either a start or a close message.
 * If no usable configuration arrives, it posts nothing and sets stopRequested. The fixture
 * replaces the publisher, the window, the free-space query, the home folder and the pause, so
 * answers and free bytes are queued before the worker is called. It runs on the calling thread,
 * except where a test has to act while it waits.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Utils.h"
#include "download/DownloadWorker.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Disk.h"
#include "remote/RemoteConfig.h"
#include "startup/StartupSequence.h"
#include "support/FakeHost.h"
#include "support/FakePublisher.h"
#include "support/RefusingPort.h"
#include "support/Sandbox.h"
#include "support/Wait.h"

namespace {

using Answer = Host::Answer;
// The free space must be greater than this number, not equal to it: the cases below treat required
// as too little and required + 1 as enough.
constexpr uint64_t required = 30720975999ULL;

const std::wstring folderQuestion =
    L"請先選擇遊戲下載安裝路徑\n[最小需求\uFF1A29.30 GB]\n\n\n[是]繼續 / [否]取消下載並關閉程序]";
const std::wstring lowSpaceMessage =
    L"您選擇的目錄空間不足,請確認您有足夠空間大小\n[最小需求\uFF1A29.30 GB]\n您要重新選則下載安裝目錄嗎\uFF1F"
    L"\n\n\n[是]重新選擇目錄 / [否]取消下載並關閉程序]";

constexpr const char* cdnConfig =
    R"({"mode":"cdn","httpUserAgent":"Agent/1","url":["https://127.0.0.1/p/a.zip","https://127.0.0.1/p/b.zip"]})";

class StartupSequence : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        publisher.setConfig(cdnConfig);
        publisher.useAsDeployment();
        launcherState.mainWindow = &host;
        // TearDown sets the pause back to 1000 ms. Without the zero here, the tests that run the
        // worker many times would wait through it each time.
        setStartupPauseForTesting(std::chrono::milliseconds(0));
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid afterwards. The optional tells an unset variable from an empty one.
        previousHome_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", (dir() / "home").c_str(), 1);
        // Each query is recorded first and then takes the next prepared answer. A query fails both
        // for a prepared nullopt and when the queue is empty, so an unexpected extra query shows
        // up as an extra folder question and an extra entry in queriedFolders.
        setFreeSpaceQueryForTesting([this](const std::string& folder, uint64_t& bytes) {
            queriedFolders.push_back(folder);
            if (freeSpace.empty())
                return false;
            const auto next = freeSpace.front();
            freeSpace.pop_front();
            if (!next)
                return false;
            bytes = *next;
            return true;
        });
    }

    void TearDown() override
    {
        // The query holds the this pointer of the fixture and would use destroyed queues if it
        // were called later.
        setFreeSpaceQueryForTesting({});
        setStartupPauseForTesting(std::chrono::milliseconds(1000));
        if (previousHome_)
            ::setenv("HOME", previousHome_->c_str(), 1);
        Sandbox::TearDown();
    }

    std::string settingsFile() const { return readFile(dir() / "VOXANE.ini"); }
    bool settingsFileExists() const { return std::filesystem::exists(dir() / "VOXANE.ini"); }

    FakePublisher publisher;
    FakeHost host;
    std::deque<std::optional<uint64_t>> freeSpace;  // one answer per query; nullopt fails it
    std::vector<std::string> queriedFolders;

private:
    std::optional<std::string> previousHome_;
};

}  // namespace

// The plain resume: the mode in the file matches the configuration and the folder exists, so the
// worker posts the start with no question, no dialog and no free-space query.
TEST_F(StartupSequence, ResumesFromTheSettingsFileWithoutAsking)
{
    // The install folder is there: nothing is measured.
    std::filesystem::create_directories("games/voxane");
    // The value 1 stands for the mode "cdn" that the publisher serves. Another number would make
    // the worker drop the stored folder and ask, as a case in the next test shows.
    writeFile(dir() / "VOXANE.ini", R"({"downloadMode":1,"dir":"games/voxane","dcomplete":["a.zip"]})");
    EXPECT_EQ(startupWorker(), 0);

    EXPECT_EQ(host.startDownloadPosts(), 1);
    EXPECT_EQ(host.closePosts(), 0);
    EXPECT_TRUE(host.messages().empty());
    EXPECT_TRUE(host.folderDialogs().empty());
    EXPECT_EQ(launcherState.installDir, L"games/voxane");
    EXPECT_EQ(launcherState.completedFiles, std::vector<std::string>{"a.zip"});
    EXPECT_EQ(launcherState.downloadMode, Cdn);
    EXPECT_EQ(launcherState.urlCount, 2);
    EXPECT_EQ(launcherState.userAgent, L"Agent/1");
    EXPECT_EQ(launcherState.settingsText, R"({"downloadMode":1,"dir":"games/voxane","dcomplete":["a.zip"]})");
    EXPECT_TRUE(queriedFolders.empty());
    EXPECT_FALSE(launcherState.stopRequested);
    EXPECT_EQ(publisher.configRequests(), 1);
}

// Every way from the settings decision through the folder question, the folder dialog and the
// free-space test to one posted message.
TEST_F(StartupSequence, AsksForAFolderAndEndsWithExactlyOnePost)
{
    // One run of the worker as a script: what it finds, what the player answers and what must come
    // out. Answers, folders and free bytes are three separate queues, so each list names only the
    // steps that really use it.
    struct Case {
        const char* name;
        const char* configMode;
        std::optional<std::string> settings;  // VOXANE.ini before the run
        std::vector<Answer> answers;          // to the questions, in order
        std::vector<std::string> folders;     // from the folder dialogs ("" cancels)
        std::deque<std::optional<uint64_t>> freeBytes;
        std::vector<std::wstring> captions;  // the questions shown, in order
        bool starts;                         // start posted (else close)
        std::vector<std::string> completed;  // completedFiles afterwards
    };
    const std::wstring ask = folderQuestionCaption, low = lowSpaceCaption;
    // Three outcomes of the free-space test lead to different places. Enough space ends the
    // questions. A failed query goes back to the folder question, as a cancelled dialog does. Too
    // little space shows its own question, and Yes there opens the dialog at once: with required
    // and then required + 1 free bytes, the captions are ask and low, and the second folder is
    // accepted with no further question. As for the settings, a stored mode that differs discards
    // folder and completed files, a missing mode does not, and a byte order mark makes the file
    // unreadable.
    const Case cases[] = {
        {"first run", "cdn", std::nullopt, {Answer::Yes}, {"D1"}, {required + 1}, {ask}, true, {}},
        {"another mode in the file",
         "cdn2",
         R"({"downloadMode":1,"dir":"/old","dcomplete":["a.zip"]})",
         {Answer::Yes},
         {"D1"},
         {required + 1},
         {ask},
         true,
         {}},
        {"no downloadMode in the file resumes", "cdn2", R"({"dir":"/tmp"})", {}, {}, {}, {}, true, {}},
        {"dcomplete without dir",
         "cdn",
         R"({"downloadMode":1,"dcomplete":["a.zip","b.zip"]})",
         {Answer::Yes},
         {"D1"},
         {required + 1},
         {ask},
         true,
         {"a.zip", "b.zip"}},
        {"unreadable file",
         "cdn",
         std::string("\xEF\xBB\xBF{\"downloadMode\":1,\"dir\":\"/old\"}"),
         {Answer::Yes},
         {"D1"},
         {required + 1},
         {ask},
         true,
         {}},
        {"cancelled dialog asks again",
         "cdn",
         std::nullopt,
         {Answer::Yes, Answer::Yes},
         {"", "D1"},
         {required + 1},
         {ask, ask},
         true,
         {}},
        {"failed free-space query asks again",
         "cdn",
         std::nullopt,
         {Answer::Yes, Answer::Yes},
         {"D1", "D2"},
         {std::nullopt, required + 1},
         {ask, ask},
         true,
         {}},
        {"exactly the required bytes is too little",
         "cdn",
         std::nullopt,
         {Answer::Yes, Answer::No},
         {"D1"},
         {required},
         {ask, low},
         false,
         {}},
        {"yes to too little space reopens the dialog",
         "cdn",
         std::nullopt,
         {Answer::Yes, Answer::Yes},
         {"D1", "D2"},
         {required, required + 1},
         {ask, low},
         true,
         {}},
        {"no at the first question", "cdn", std::nullopt, {Answer::No}, {}, {}, {ask}, false, {}},
        {"no after a cancelled dialog",
         "cdn",
         std::nullopt,
         {Answer::Yes, Answer::No},
         {""},
         {},
         {ask, ask},
         false,
         {}},
        {"no after a failed query",
         "cdn",
         std::nullopt,
         {Answer::Yes, Answer::No},
         {"D1"},
         {std::nullopt},
         {ask, ask},
         false,
         {}},
        {"no to too little space",
         "cdn",
         std::nullopt,
         {Answer::Yes, Answer::Yes, Answer::No},
         {"D1", "D2"},
         {required, 1},
         {ask, low, low},
         false,
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcherState.resetForTesting();
        launcherState.mainWindow = &host;
        // An earlier case that started has written this file, and a case that stands for a first
        // run must not find it.
        std::filesystem::remove(dir() / "VOXANE.ini");
        if (c.settings)
            writeFile(dir() / "VOXANE.ini", *c.settings);
        publisher.setConfig(std::string(R"({"mode":")") + c.configMode + R"(","url":["https://127.0.0.1/p/a.zip"]})");
        // A new host for each case, so that posts, messages and dialogs are counted from zero and
        // no unused answer carries over.
        FakeHost script;
        launcherState.mainWindow = &script;
        for (const auto a : c.answers)
            script.queueAnswer(a);
        std::vector<std::string> folders;
        for (const auto& f : c.folders) {
            // An empty name stays empty, since that is how a cancelled dialog is queued. The
            // others become absolute paths in the sandbox.
            folders.push_back(f.empty() ? f : (dir() / f).string());
            if (!f.empty())
                std::filesystem::create_directories(folders.back());  // empty: no question about its files
            script.queueFolder(utf8ToWide(folders.back()));
        }
        freeSpace = c.freeBytes;
        queriedFolders.clear();

        // The worker returns 0 whether it starts or closes, so the result has to be read from the
        // posts below.
        EXPECT_EQ(startupWorker(), 0);

        EXPECT_EQ(script.startDownloadPosts(), c.starts ? 1 : 0);
        EXPECT_EQ(script.closePosts(), c.starts ? 0 : 1);
        const auto messages = script.messages();
        // An ASSERT, because the loop indexes the captions by the position of the message.
        ASSERT_EQ(messages.size(), c.captions.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].caption, c.captions[i]);
            EXPECT_EQ(messages[i].buttons, Host::Buttons::YesNo);
            const bool isAsk = c.captions[i] == ask;
            EXPECT_EQ(messages[i].question, isAsk ? Host::Question::InstallFolder : Host::Question::TooLittleSpace);
            EXPECT_EQ(messages[i].text, isAsk ? folderQuestion : lowSpaceMessage);
            EXPECT_EQ(messages[i].icon, isAsk ? Host::Icon::Information : Host::Icon::Warning);
        }
        // Every dialog opens at ~/Games offering a new folder VOXANE; every chosen folder is measured once.
        const auto dialogs = script.folderDialogs();
        // As many dialogs as folders were queued: none is left over and none was opened without a
        // script.
        EXPECT_EQ(dialogs.size(), c.folders.size());
        for (const auto& start : dialogs)
            EXPECT_EQ(start, utf8ToWide((dir() / "home" / "Games").string()));
        EXPECT_EQ(script.proposedNames(), std::vector<std::wstring>(c.folders.size(), L"VOXANE"));
        // A cancelled dialog names no folder, so it must not lead to a free-space query and is
        // left out of the expected list.
        std::vector<std::string> chosen;
        for (const auto& f : folders)
            if (!f.empty())
                chosen.push_back(f);
        EXPECT_EQ(queriedFolders, chosen);
        EXPECT_EQ(launcherState.completedFiles, c.completed);

        // The first write holds the mode and the accepted folder only; declining writes nothing.
        const int mode = std::string(c.configMode) == "cdn2" ? 3 : 1;
        // A folder accepted in a dialog rewrites the file; a resume or a close leaves it exactly
        // as it was, or absent. The rewritten file never has a list of completed files, not even
        // in the case "dcomplete without dir", where the two names remain in launcherState.
        if (c.starts && !c.folders.empty()) {
            // The last folder queued is the accepted one, since the worker stops asking as soon as
            // a folder passes.
            EXPECT_EQ(launcherState.installDir, utf8ToWide(folders.back()));
            EXPECT_EQ(settingsFile(),
                      "{\"downloadMode\":" + std::to_string(mode) + ",\"dir\":\"" + folders.back() + "\"}");
        } else {
            EXPECT_EQ(settingsFileExists(), c.settings.has_value());
            if (c.settings) {
                EXPECT_EQ(settingsFile(), *c.settings);
            }
        }
        EXPECT_FALSE(launcherState.stopRequested);
    }
}

// A chosen folder that does not exist yet is measured on the volume it lands on (its nearest
// existing folder) and made only once accepted. The home folder itself, or a folder holding other
// files and no install of ours, is used only after the player has seen the path and said Yes; No
// goes back to the dialog.
TEST_F(StartupSequence, ANewFolderIsMadeOnceAcceptedAndTheHomeOrAFullFolderNeedsThePlayersWord)
{
    namespace fs = std::filesystem;
    // The fixture sets HOME to this path, so for the worker this is the player's own home folder.
    const fs::path home = dir() / "home";
    // Neither "new" nor "deeper" exists, so the nearest existing folder is the sandbox itself.
    // That is why the expected query for this path names dir().
    const std::string fresh = (dir() / "new" / "deeper" / "VOXANE").string();
    const std::string full = (dir() / "mine").string();
    const std::wstring ask = folderQuestionCaption, low = lowSpaceCaption, confirm = folderConfirmCaption;
    // The queried folders are listed apart from the chosen ones here, because a folder that does
    // not exist yet is measured elsewhere.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> folders;  // from the dialogs
        std::vector<Answer> answers;
        std::deque<std::optional<uint64_t>> freeBytes;
        std::vector<std::wstring> captions;
        std::vector<std::string> queried;
        std::optional<std::string> installed;  // the folder the settings file names; nullopt: closed
    };
    // The free space is measured before the player is asked to confirm. In the home case the
    // answers are Yes to the folder question and No to the confirmation; the dialog then opens
    // again without a new folder question, so two queries stand against two captions. An archive
    // named in the configuration or the lock file .voxane.lock marks the folder as an install of
    // ours, and the confirmation is skipped despite the other files.
    const Case cases[] = {
        {"a typed new folder", [] {}, {fresh}, {Answer::Yes}, {required + 1}, {ask}, {dir().string()}, fresh},
        {"a new folder on a full disk is not made",
         [] {},
         {fresh},
         {Answer::Yes, Answer::No},
         {required},
         {ask, low},
         {dir().string()},
         std::nullopt},
        {"the home folder: No, then a new folder",
         [] {},
         {home.string(), fresh},
         {Answer::Yes, Answer::No},
         {required + 1, required + 1},
         {ask, confirm},
         {home.string(), dir().string()},
         fresh},
        {"a folder of the player's files: Yes",
         [&] { writeFile(fs::path(full) / "notes.txt", "mine"); },
         {full},
         {Answer::Yes, Answer::Yes},
         {required + 1},
         {ask, confirm},
         {full},
         full},
        {"a partial archive of ours among other files",
         [&] {
             writeFile(fs::path(full) / "notes.txt", "mine");
             writeFile(fs::path(full) / "a.zip", "PK");
         },
         {full},
         {Answer::Yes},
         {required + 1},
         {ask},
         {full},
         full},
        {"our lock among other files",
         [&] {
             writeFile(fs::path(full) / "Voxane.exe", "game");
             writeFile(fs::path(full) / ".voxane.lock", "");
         },
         {full},
         {Answer::Yes},
         {required + 1},
         {ask},
         {full},
         full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have made this folder, and the check below on whether it exists must
        // see only what the current case did.
        fs::remove_all(dir() / "new");
        fs::remove_all(full);
        fs::create_directories(home);
        // A file in the home folder keeps it from being empty, as a real one would be.
        writeFile(home / ".profile", "");
        fs::create_directories(full);
        // Runs after the folders have been emptied and made again, so a case's files are the only
        // ones in the full folder.
        c.arrange();
        fs::remove(dir() / "VOXANE.ini");
        launcherState.resetForTesting();
        FakeHost script;
        launcherState.mainWindow = &script;
        for (const auto a : c.answers)
            script.queueAnswer(a);
        for (const auto& f : c.folders)
            script.queueFolder(utf8ToWide(f));
        freeSpace = c.freeBytes;
        queriedFolders.clear();

        EXPECT_EQ(startupWorker(), 0);

        std::vector<std::wstring> captions;
        for (const auto& m : script.messages()) {
            captions.push_back(m.caption);
            if (m.caption == confirm) {
                EXPECT_EQ(m.question, Host::Question::FolderHoldsOtherFiles);
                EXPECT_EQ(m.buttons, Host::Buttons::YesNo);
                // Both cases that reach this question queue the folder in doubt first, so index 0
                // is the right one.
                EXPECT_NE(m.text.find(utf8ToWide(c.folders[0])), std::wstring::npos) << "the question names the folder";
            }
        }
        EXPECT_EQ(captions, c.captions);
        EXPECT_EQ(queriedFolders, c.queried);
        EXPECT_EQ(script.startDownloadPosts(), c.installed ? 1 : 0);
        // The new folder exists exactly when it is the accepted one. A comparison with nullopt is
        // false, so a closed run demands that it was not made, and the same holds when another
        // folder was accepted.
        EXPECT_EQ(fs::is_directory(fresh), c.installed == fresh);
        if (c.installed) {
            EXPECT_EQ(settingsFile(), R"({"downloadMode":1,"dir":")" + *c.installed + "\"}");
        } else {
            EXPECT_FALSE(settingsFileExists());
        }
    }
}

// A folder that cannot be made (a file stands in its way) is said to be so, and the folder
// question comes again.
TEST_F(StartupSequence, AFolderThatCannotBeMadeIsSaidAndAskedAgain)
{
    // A regular file stands where the path needs a folder, so nothing can be created below it.
    writeFile(dir() / "file", "in the way");
    const std::string blocked = (dir() / "file" / "VOXANE").string();
    host.queueAnswer(Answer::Yes);
    host.queueAnswer(Answer::No);
    host.queueFolder(utf8ToWide(blocked));
    // Space is tested before the folder is made. With enough of it, the only step left to fail is
    // the making itself.
    freeSpace = {required + 1};
    EXPECT_EQ(startupWorker(), 0);
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 3u);
    // The box in the middle only informs, with a single Ok button. The choice comes with the
    // folder question after it, where No closes the launcher.
    EXPECT_EQ(messages[1].question, Host::Question::FolderNotMade);
    EXPECT_EQ(messages[1].buttons, Host::Buttons::Ok);
    EXPECT_NE(messages[1].text.find(utf8ToWide(blocked)), std::wstring::npos);
    EXPECT_EQ(messages[2].question, Host::Question::InstallFolder);
    EXPECT_EQ(host.closePosts(), 1);
    EXPECT_FALSE(settingsFileExists());
}

// A resumed install whose folder is gone (a drive that is not mounted leaves its mount point
// behind) meets a new install's free-space rule, on the volume of its nearest existing folder,
// before the folder is made again; whatever follows starts the install over.
TEST_F(StartupSequence, AResumedInstallWhoseFolderIsGoneMeetsTheFreeSpaceRuleFirst)
{
    const auto mountPoint = dir() / "media" / "drive";
    const std::string gone = (mountPoint / "Games" / "VOXANE").string();
    // The two completed files were in the folder that is gone. The expected settings after a start
    // no longer list them, so they will be downloaded again instead of being taken as present.
    const std::string settings = R"({"downloadMode":1,"dir":")" + gone + R"(","dcomplete":["a.zip","b.zip"]})";
    const std::string other = (dir() / "other").string();
    const std::wstring ask = folderQuestionCaption, low = lowSpaceCaption;
    // The stored folder goes through the same test as a chosen one, but with no question if it
    // passes. Too little space shows the low-space question, whose Yes opens the dialog directly,
    // while a failed measurement leads to the folder question first. After No the settings file is
    // unchanged, completed files included, so a later run with the drive mounted can still resume.
    const struct {
        const char* name;
        std::deque<std::optional<uint64_t>> freeBytes;
        std::vector<Answer> answers;
        bool chooseOther;  // the folder dialog is answered with another folder
        std::vector<std::wstring> captions;
        std::vector<std::string> queried;
        bool starts;
        std::optional<std::string> settingsAfter;  // nullopt: unchanged
        bool made;
    } cases[] = {
        {"enough space: made again",
         {required + 1},
         {},
         false,
         {},
         {mountPoint.string()},
         true,
         R"({"downloadMode":1,"dir":")" + gone + "\"}",
         true},
        {"too little space, No",
         {required},
         {Answer::No},
         false,
         {low},
         {mountPoint.string()},
         false,
         std::nullopt,
         false},
        {"too little space, Yes and another folder",
         {required, required + 1},
         {Answer::Yes},
         true,
         {low},
         {mountPoint.string(), other},
         true,
         R"({"downloadMode":1,"dir":")" + other + "\"}",
         false},
        {"cannot be measured: the folder question",
         {std::nullopt, required + 1},
         {Answer::Yes},
         true,
         {ask},
         {mountPoint.string(), other},
         true,
         R"({"downloadMode":1,"dir":")" + other + "\"}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir() / "media");
        // Only the mount point is made, not the Games folder below it, so it is the nearest
        // existing folder and the one that has to be measured. The other folder is left empty, so
        // choosing it raises no question about files in it.
        std::filesystem::create_directories(mountPoint);
        std::filesystem::create_directories(other);
        writeFile(dir() / "VOXANE.ini", settings);
        launcherState.resetForTesting();
        FakeHost script;
        launcherState.mainWindow = &script;
        for (const auto a : c.answers)
            script.queueAnswer(a);
        if (c.chooseOther)
            script.queueFolder(utf8ToWide(other));
        freeSpace = c.freeBytes;
        queriedFolders.clear();

        EXPECT_EQ(startupWorker(), 0);

        EXPECT_EQ(script.startDownloadPosts(), c.starts ? 1 : 0);
        EXPECT_EQ(script.closePosts(), c.starts ? 0 : 1);
        std::vector<std::wstring> captions;
        for (const auto& m : script.messages())
            captions.push_back(m.caption);
        EXPECT_EQ(captions, c.captions);
        EXPECT_EQ(queriedFolders, c.queried);
        EXPECT_EQ(settingsFile(), c.settingsAfter.value_or(settings));
        // When another folder was chosen or the player declined, the old path must not have been
        // created on whatever volume holds the empty mount point.
        EXPECT_EQ(std::filesystem::is_directory(gone), c.made);
        if (c.starts) {
            EXPECT_TRUE(launcherState.completedFiles.empty());
        }
    }
}

TEST_F(StartupSequence, ShowsTheRequirementFromTheDeploymentSetting)
{
    // The expected number is exactly 30720976000 / 1048576000, that is the setting plus one byte,
    // in units of 1000 times 1024 times 1024 bytes. The messages round it to 29.30.
    EXPECT_EQ(shownRequirement(required), 29.2978057861328125);

    auto lowered = publisher.deployment();
    lowered.requiredFreeBytes = 1048575999;  // 1.00 in the shown unit
    setDeploymentForTesting(lowered);
    // The first value equals the lowered requirement and is refused, the second is one byte more
    // and passes. This shows that the test, like the text, follows the deployment setting and not
    // a fixed number.
    freeSpace = {1048575999, 1048576000};
    host.queueAnswer(Answer::Yes);
    host.queueAnswer(Answer::Yes);
    host.queueFolder(utf8ToWide((dir() / "small").string()));
    host.queueFolder(utf8ToWide((dir() / "big").string()));
    startupWorker();
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].text.find(L"[最小需求\uFF1A1.00 GB]"), std::wstring::npos);
    // The second message is the low-space question, so both texts take their number from the same
    // setting.
    EXPECT_NE(messages[1].text.find(L"[最小需求\uFF1A1.00 GB]"), std::wstring::npos);
    EXPECT_EQ(host.startDownloadPosts(), 1);
}

// Without a usable configuration the worker sets stopRequested and posts nothing: a failed
// request (its own error box has been shown), or an answer that is not the encrypted document.
TEST_F(StartupSequence, EndsWithoutAPostWhenNoUsableConfigurationArrives)
{
    // An empty caption marks the case where the request itself fails and its own error box is the
    // one shown. The others expect the box about an unreadable configuration.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::wstring caption;  // of the one box shown
    };
    RefusingPort refusing;
    // The last four requests succeed and fail at different later steps: an error page, an empty
    // body and a text under another key do not decrypt, while the array decrypts well and is then
    // refused by applyRemoteConfig. The player sees the same box for all of them.
    const Case cases[] = {
        {"refused connection",
         [&] {
             auto d = publisher.deployment();
             d.apiPort = refusing.port();
             setDeploymentForTesting(d);
         },
         L""},
        {"error page", [&] { publisher.setRawBody("<html><body>502 Bad Gateway</body></html>"); }, configErrorCaption},
        {"empty body", [&] { publisher.setRawBody(""); }, configErrorCaption},
        {"wrong key", [&] { publisher.setRawBody(encryptConfig(cdnConfig, "another-key-of-32-characters-xxx", "")); },
         configErrorCaption},
        {"not an object", [&] { publisher.setConfig("[\"cdn\"]"); }, configErrorCaption},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcherState.resetForTesting();
        // Undoes what the case before arranged: this line brings back the reachable port and the
        // next one replaces a raw body. The case's own arrange must therefore run after both.
        publisher.useAsDeployment();
        publisher.setConfig(cdnConfig);
        FakeHost script;
        // An unexpected question would be answered with Yes and let the worker go on, which the
        // counts of messages, dialogs and posts below would reveal.
        script.defaultAnswer = Answer::Yes;
        launcherState.mainWindow = &script;
        // Valid settings that match the mode of cdnConfig. The install folder must stay empty all
        // the same, because the settings may only be used once a configuration has been accepted.
        writeFile(dir() / "VOXANE.ini", R"({"downloadMode":1,"dir":"/games/voxane"})");
        c.arrange();

        EXPECT_EQ(startupWorker(), 0);

        // This flag is the only sign of the failure, since the return value is 0 here too and
        // nothing is posted.
        EXPECT_TRUE(launcherState.stopRequested);
        EXPECT_EQ(script.startDownloadPosts(), 0);
        EXPECT_EQ(script.closePosts(), 0);
        EXPECT_TRUE(script.folderDialogs().empty());
        EXPECT_EQ(launcherState.downloadMode, NoDelivery);
        EXPECT_EQ(launcherState.urlCount, 0);
        EXPECT_TRUE(launcherState.installDir.empty());
        const auto messages = script.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].buttons, Host::Buttons::Ok);
        EXPECT_EQ(messages[0].icon, Host::Icon::Error);
        EXPECT_EQ(messages[0].question,
                  c.caption.empty() ? Host::Question::RequestFailed : Host::Question::UnreadableConfiguration);
        if (!c.caption.empty()) {
            EXPECT_EQ(messages[0].caption, c.caption);
        }
        // The configuration's key never reaches the user.
        EXPECT_EQ(wideToUtf8(messages[0].text).find(FakePublisher::configKey), std::string::npos);
    }
}

// A host that keeps trying (the window): the failed request is reported once, then the panel leaves
// its loading display, says what happened and counts down to the next attempt, paced as the
// download's are, with no further box. An API that comes up later is reached and the sequence goes
// on in the loading display; a stop during the wait ends the worker at once, posting nothing.
TEST_F(StartupSequence, TriesTheConfigurationAgainUntilTheApiAnswers)
{
    using namespace std::chrono_literals;
    // At 1500 ms the countdown shows 2 and then 1, which the waits below rely on, and the test
    // stays short.
    setRetryDelays(1500ms, 1500ms);
    // The stored folder exists, so once the configuration is there the worker resumes without a
    // question, and the only message left to count is the failed request.
    std::filesystem::create_directories(dir() / "games" / "voxane");
    writeFile(dir() / "VOXANE.ini", R"({"downloadMode":1,"dir":"games/voxane"})");
    // Takes status and detail in one call, as the worker changes them on its own thread while the
    // test is looking.
    auto texts = [] {
        std::wstring status, detail;
        copyTexts(status, detail);
        return std::make_pair(status, detail);
    };
    const std::wstring waiting = L"無法讀取遊戲的下載設定，請稍後再試。\n如果問題持續發生，請聯絡客服。\n";
    for (const bool stopInTheWait : {false, true}) {
        SCOPED_TRACE(stopInTheWait ? "stopped in the wait" : "the API comes up");
        launcherState.resetForTesting();
        FakeHost script;
        // This allowance is what makes the worker try again. The hosts of the test before leave it
        // at its default, and there the worker gives up after the first failure.
        script.configurationRetries = 1000;
        launcherState.mainWindow = &script;
        RefusingPort down;
        auto unreachable = publisher.deployment();
        unreachable.apiPort = down.port();
        setDeploymentForTesting(unreachable);
        // The worker stays inside its wait between attempts, so it needs its own thread for the
        // test to watch the texts and to step in.
        std::thread worker([] { startupWorker(); });

        ASSERT_TRUE(waitFor([&] { return texts().second.find(L"秒後重新嘗試") != std::wstring::npos; }, 20s))
            << wideToUtf8(texts().second);
        EXPECT_EQ(texts().first, waiting);
        EXPECT_EQ(texts().second.find(L"無法連線到伺服器，"), 0u) << wideToUtf8(texts().second);
        EXPECT_EQ(launcherState.busyAnimation, 0);
        if (stopInTheWait) {
            const auto stopped = std::chrono::steady_clock::now();
            // This flag is the one way in which the test reaches the waiting worker. The limit of
            // 500 ms is well below the delay of 1500 ms, so a worker that slept through the whole
            // wait after an early stop would exceed it.
            launcherState.stopRequested = true;
            worker.join();
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
            // Read after the join, when the worker can no longer post anything.
            EXPECT_EQ(script.startDownloadPosts() + script.closePosts(), 0);
            EXPECT_EQ(script.messages().size(), 1u);
            continue;
        }
        // A second attempt meets the API still down: no box, the countdown again.
        ASSERT_TRUE(waitFor([&] { return texts().second.find(L"，1 秒後") != std::wstring::npos; }, 20s));
        // Within one wait the number only falls, so a 2 seen after a 1 belongs to a new countdown
        // and proves that a second attempt has failed.
        ASSERT_TRUE(waitFor([&] { return texts().second.find(L"，2 秒後") != std::wstring::npos; }, 20s));
        // The port has to be given up first, because the publisher started next listens on the
        // same number. The deployment is not touched: the worker keeps asking the address it
        // already has.
        down.release();
        FakePublisher late({}, unreachable.apiPort);
        late.setConfig(cdnConfig);
        const bool started = waitFor([&] { return script.startDownloadPosts() == 1; }, 20s);
        // If the start never came, the flag ends the retries, so that the join returns. The ASSERT
        // waits until after the join, because leaving the block with a running thread object would
        // terminate the whole test program.
        launcherState.stopRequested = !started;
        worker.join();
        ASSERT_TRUE(started);
        // One request to the new publisher: the first answer is used, and no attempt follows it.
        EXPECT_EQ(late.configRequests(), 1);
        const auto messages = script.messages();
        // The box from the first failure is still the only one, although at least two attempts
        // failed.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].question, Host::Question::RequestFailed);
        // The success has to put back the loading display that the countdown replaced: status
        // text, empty detail and the busy animation that was 0 during the wait.
        EXPECT_EQ(texts().first, L"Loading ");
        EXPECT_EQ(texts().second, L"");
        EXPECT_EQ(launcherState.busyAnimation, 1);
        EXPECT_EQ(script.loadingAnimationStarts(), 1);
        EXPECT_EQ(launcherState.urlCount, 2);
        EXPECT_FALSE(launcherState.stopRequested);
    }
    // The delays are global and TearDown does not restore them, so tests that run later depend on
    // this line.
    setRetryDelays(1000ms, 30000ms);
}
