#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "console/ConsoleOptions.h"
#include "platform/Host.h"

class ConsoleOutput;

// The host bridge of the console front-end. Nobody sits at the terminal to answer, so:
// - the two install-folder questions of the startup sequence are answered from --install-dir:
//   Yes while that folder has not been offered yet, No afterwards (the same folder would be
//   refused again) and No when there is none;
// - the question whether the game may go into a folder that holds other files is answered Yes for
//   the --install-dir folder (the player named it);
// - any other question is answered No, or Yes with --yes;
// - Ok message boxes print their text;
// - the folder dialog returns the --install-dir folder once (made absolute, created when missing),
//   then behaves as cancelled;
// - the BitTorrent delivery does not seed on after the finish;
// - an install folder that another copy is using is waited for up to --folder-wait seconds.
// Posted messages are queued for the front-end's thread, which takes them with takeEvent.
//
// Threading: the Host methods are called from the worker threads; takeEvent, waitEvent and the
// accessors from the front-end's thread.
class ConsoleHost : public Host {
public:
    enum class Event { StartDownload, Close, StartupEnded, DownloadEnded };

    ConsoleHost(ConsoleOptions options, ConsoleOutput& output);

    Answer showMessage(Question question, const std::wstring& text, const std::wstring& caption, Buttons buttons,
                       Icon icon) override;
    std::wstring chooseFolder(const std::wstring& title, const std::wstring& startFolder,
                              const std::wstring& proposedName) override;
    void postStartDownload() override;
    void postClose() override;
    void openFolder(const std::wstring& path) override;
    void startLoadingAnimation() override;
    // Nobody closes a console: the run ends when the torrent has finished.
    bool keepSeedingAfterFinish() override { return false; }
    bool keepWaitingForInstallFolder(const std::wstring& folder, std::chrono::milliseconds waited) override;

    // Posted by the front-end's thread wrappers when a worker has returned.
    void post(Event event);

    std::optional<Event> takeEvent();
    // Waits for the next event until the deadline.
    std::optional<Event> waitEvent(std::chrono::steady_clock::time_point deadline);

    // The startup worker has posted its message (start-download or close).
    bool posted() const;
    // Why the startup sequence was answered No (for the last line), empty when it was not.
    std::string declineReason() const;
    // The folder last opened by the delivery (the install folder), empty when none.
    std::wstring openedFolder() const;
    // Why the wait for the install folder was given up (for the last line), empty when it was not.
    std::string folderWaitReason() const;
    // The message with which the delivery gave up (ExtractionFailed, InstallFolderUnlockable), when
    // it did.
    std::optional<Question> deliveryFailure() const;

private:
    std::string folderProblem(bool lowSpace) const;

    const ConsoleOptions options_;
    ConsoleOutput& output_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    bool posted_ = false;
    bool folderOffered_ = false;
    std::string offeredFolder_;  // absolute, UTF-8
    std::string createError_;    // why the offered folder could not be created
    std::string declineReason_;
    std::wstring opened_;
    bool folderWaitShown_ = false;
    std::string folderWaitReason_;
    std::optional<Question> deliveryFailure_;
};
