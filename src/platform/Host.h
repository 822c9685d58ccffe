#pragma once

#include <chrono>
#include <string>

// The host bridge: the only door between the core's worker threads and the desktop (or the
// terminal). The Qt window, the console front-end and the tests' scripted fake implement it.
//
// Threading contract: every method may be called from any worker thread. Methods that show
// something to the user block the calling worker until the user has answered, while the
// front-end's own thread keeps running (the splash keeps repainting). The post* methods return
// at once; what they ask for happens later on the front-end's thread.
class Host {
public:
    enum class Buttons { Ok, YesNo };
    enum class Icon { Information, Warning, Error };
    enum class Answer { Ok, Yes, No };
    // What a message box asks or tells. Front-ends that cannot show the box (the console) answer
    // by this, never by the text or the caption, which are for display only and may change.
    enum class Question {
        InstallFolder,            // the startup sequence: pick the install folder? (Yes/No)
        TooLittleSpace,           // the startup sequence: too little free space, pick another? (Yes/No)
        FolderHoldsOtherFiles,    // the startup sequence: put the game into this folder of the player's? (Yes/No)
        FolderNotMade,            // the startup sequence: the chosen folder cannot be made (Ok)
        UnreadableConfiguration,  // the startup sequence: the delivery configuration is unusable (Ok)
        RequestFailed,            // a request to the publisher's API failed ("Error <n> has occurred.", Ok)
        TooManyAttempts,          // a delivery: the server refused the download ten times (Ok)
        ExtractionFailed,         // the HTTP delivery: an archive did not extract three times (Ok)
        InstallFolderUnlockable,  // a delivery: the install folder's lock cannot be had at all (Ok)
        Uninstall,                // the uninstall: remove the game from this folder? (Yes/No)
        FolderTaskEnded,          // the window's uninstall or move of the install folder: how it ended (Ok)
    };

    virtual ~Host() = default;

    // A modal message box owned by the main window, asking or telling `question` in text and
    // caption. Only Answer::No counts as No.
    virtual Answer showMessage(Question question, const std::wstring& text, const std::wstring& caption,
                               Buttons buttons, Icon icon) = 0;

    // The folder-browse dialog, opened at startFolder (made when missing), with a new folder named
    // proposedName inside it offered (none when empty). Returns the chosen folder's path, or an
    // empty text when the user cancels. The folder need not exist yet: the caller makes it.
    virtual std::wstring chooseFolder(const std::wstring& title, const std::wstring& startFolder,
                                      const std::wstring& proposedName) = 0;

    // Command 110: the startup sequence is done, start the download worker.
    virtual void postStartDownload() = 0;

    // Ask the front-end to run its close sequence.
    virtual void postClose() = 0;

    // Show the folder in the user's file manager; returns at once, the result is ignored.
    virtual void openFolder(const std::wstring& path) = 0;

    // The BitTorrent delivery has set busyAnimation again and wants "Loading " animated: start a
    // new loading-dots thread (or whatever the front-end uses in its place).
    virtual void startLoadingAnimation() = 0;

    // After the BitTorrent delivery has finished the torrent, asked at the finish and then every
    // few milliseconds while the session seeds: true keeps it seeding (until a stop is requested;
    // the window stays open), false ends the seeding and the worker (an unattended run that should
    // exit when the install is done, or a window that needs the install folder for a verify).
    virtual bool keepSeedingAfterFinish() { return true; }

    // The delivery configuration could not be had, and the user has been told so once. Asked
    // before every further attempt: true tries the request again after a pause (the window, which
    // says so in its panel and counts down meanwhile), false ends the startup sequence without a
    // post (an unattended run that says why and ends). A stop request ends the attempts anyway.
    virtual bool keepTryingConfiguration() { return false; }

    // Another process holds the install folder (it delivers into it) and the download worker
    // waits for it to let go, saying so in detailText. Asked when the wait begins and then about
    // ten times a second, with the time waited so far: false gives up, and the worker then ends
    // without delivering anything. A stop request ends the wait without asking. The window waits
    // for as long as it stays open.
    virtual bool keepWaitingForInstallFolder(const std::wstring& folder, std::chrono::milliseconds waited)
    {
        (void)folder;
        (void)waited;
        return true;
    }
};
