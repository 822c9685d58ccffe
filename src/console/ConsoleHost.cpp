/*
 * Answers the workers' questions from the parsed options and passes what they post to the
 * front-end's thread. A folder question answered Yes is meant to be followed by chooseFolder,
 * which marks the folder as offered; the next folder question then gets No, and the reason is kept
 * for the closing message. One mutex guards the state both sides touch, and posting an event also
 * wakes a waiting thread. chooseFolder prints while holding that mutex, so ConsoleOutput must not
 * call back into the host.
 */
#include "console/ConsoleHost.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/Format.h"
#include "common/Utils.h"
#include "console/ConsoleOutput.h"
#include "launch/Deployment.h"
#include "platform/Disk.h"
#include "startup/StartupSequence.h"

namespace {

// Message texts keep their own line breaks; blank lines are dropped.
std::string messageLines(const std::wstring& caption, const std::wstring& text)
{
    // With caption "C" and text "A\n\nB" this gives "[C]", then "A" and "B" on lines of their own,
    // indented by two blanks.
    std::string out = "[" + wideToUtf8(caption) + "]";
    std::wstring line;
    auto flush = [&] {
        if (!line.empty())
            out += "\n  " + wideToUtf8(line);
        line.clear();
    };
    for (const wchar_t c : text) {
        if (c == L'\n')
            flush();
        else
            line += c;
    }
    // A text need not end in a line break, so the last line is still pending here.
    flush();
    return out;
}

std::string figureText(uint64_t requiredFreeBytes)
{
    return integerText(requiredFreeBytes) + " bytes";
}

}  // namespace

// Only a reference to output is kept, so it must outlive the host.
ConsoleHost::ConsoleHost(ConsoleOptions options, ConsoleOutput& output) : options_(std::move(options)), output_(output)
{
}

// Called with lock_ held: it reads offeredFolder_ and createError_ and must not lock again, as the
// mutex is not recursive.
std::string ConsoleHost::folderProblem(bool lowSpace) const
{
    // Comes first because without an install folder offeredFolder_ is still empty and the other
    // texts would name nothing.
    if (options_.installDir.empty())
        return "no installation to resume was found in VOXANE.ini here; name the install folder with "
               "--install-dir DIR";
    if (lowSpace) {
        std::string text = "not enough free space for " + offeredFolder_ + ": more than " +
                           figureText(deployment().requiredFreeBytes) + " must be free";
        uint64_t freeBytes = 0;
        // When the query fails, the text simply ends after the required figure.
        if (queryTotalFreeBytes(offeredFolder_, freeBytes))
            text += ", " + figureText(freeBytes) + " are";
        return text;
    }
    if (!createError_.empty())
        return "the install folder " + offeredFolder_ + " cannot be created: " + createError_;
    return "the install folder " + offeredFolder_ + " cannot be used (its free space cannot be queried)";
}

Host::Answer ConsoleHost::showMessage(Question question, const std::wstring& text, const std::wstring& caption,
                                      Buttons buttons, Icon)
{
    std::string lines = messageLines(caption, text);
    // Recorded before the buttons are looked at, so an Ok box leaves its trace as well.
    if (question == Question::ExtractionFailed || question == Question::InstallFolderUnlockable) {
        std::lock_guard guard(lock_);
        deliveryFailure_ = question;
    }
    if (buttons == Buttons::Ok) {
        output_.message(lines);
        return Answer::Ok;
    }
    Answer answer = Answer::No;
    std::string why;
    {
        std::lock_guard guard(lock_);
        const bool folderQuestion = question == Question::InstallFolder;
        const bool lowSpace = question == Question::TooLittleSpace;
        // This branch comes before the one for --yes, so --yes cannot turn a refused folder into a
        // Yes.
        if (folderQuestion || lowSpace) {
            if (!options_.installDir.empty() && !folderOffered_) {
                answer = Answer::Yes;
                why = "the folder given with --install-dir";
            } else {
                declineReason_ = folderProblem(lowSpace);
                why = declineReason_;
            }
        } else if (question == Question::FolderHoldsOtherFiles && folderOffered_ && !options_.installDir.empty()) {
            // The player named this folder on the command line: they know where the game goes.
            answer = Answer::Yes;
            why = "the folder given with --install-dir";
        } else if (options_.yes) {
            answer = Answer::Yes;
            why = "--yes";
        } else {
            why = "no one to ask; --yes answers Yes";
        }
    }
    // Printed after the lock is released, question and answer in one message so that other output
    // cannot come between them.
    lines += std::string("\n  -> ") + (answer == Answer::Yes ? "Yes" : "No") + " (" + why + ")";
    output_.message(lines);
    return answer;
}

std::wstring ConsoleHost::chooseFolder(const std::wstring&, const std::wstring&, const std::wstring&)
{
    std::lock_guard guard(lock_);
    if (folderOffered_ || options_.installDir.empty())
        return {};
    // Set before anything can fail, so a folder that cannot be created or converted is not offered
    // a second time.
    folderOffered_ = true;
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(options_.installDir, error);
    // If the current folder cannot be determined, the path is used as it was given.
    if (error)
        folder = options_.installDir;
    // Works on the text alone: "/srv/games/../voxane/" becomes "/srv/voxane/", and the slash at
    // the end is dropped below. The size check there keeps "/" itself intact.
    folder = folder.lexically_normal();
    offeredFolder_ = folder.string();
    if (offeredFolder_.size() > 1 && offeredFolder_.back() == '/')
        offeredFolder_.pop_back();
    // An existing folder is no error. After a failure the path is still returned, and createError_
    // explains the refusal if another folder question follows.
    std::filesystem::create_directories(offeredFolder_, error);
    if (error)
        createError_ = error.message();
    output_.message("Install folder: " + offeredFolder_);
    const auto wide = tryUtf8ToWide(offeredFolder_);
    if (!wide) {
        createError_ = "the name is not valid UTF-8";
        return {};
    }
    return *wide;
}

void ConsoleHost::postStartDownload()
{
    {
        // Set before the event is queued, so whoever takes the event already finds posted() true.
        // The lock ends with this block because post takes it again.
        std::lock_guard guard(lock_);
        posted_ = true;
    }
    post(Event::StartDownload);
}

void ConsoleHost::postClose()
{
    {
        std::lock_guard guard(lock_);
        posted_ = true;
    }
    post(Event::Close);
}

bool ConsoleHost::posted() const
{
    std::lock_guard guard(lock_);
    return posted_;
}

void ConsoleHost::openFolder(const std::wstring& path)
{
    {
        std::lock_guard guard(lock_);
        opened_ = path;
    }
    output_.message("Game folder: " + wideToUtf8(path));
}

bool ConsoleHost::keepWaitingForInstallFolder(const std::wstring& folder, std::chrono::milliseconds waited)
{
    const std::chrono::seconds limit(options_.folderWaitSeconds);
    const std::string where = wideToUtf8(folder);
    bool announce = false;
    {
        std::lock_guard guard(lock_);
        // Only the first call announces the wait; the caller may ask again many times.
        announce = !folderWaitShown_;
        folderWaitShown_ = true;
        if (waited >= limit) {
            folderWaitReason_ = "another copy of VoxaneDownloader kept using the install folder " + where + " for " +
                                std::to_string(limit.count()) + " s";
        }
    }
    if (announce)
        output_.message("Waiting for the install folder " + where +
                        ": another copy of VoxaneDownloader is using it"
                        " (giving up after " +
                        std::to_string(limit.count()) + " s)");
    // With a limit of 600 s, 599999 ms goes on waiting and 600000 ms gives up. A limit of 0 gives
    // up on the first call, after the announcement.
    return waited < limit;
}

std::optional<Host::Question> ConsoleHost::deliveryFailure() const
{
    std::lock_guard guard(lock_);
    return deliveryFailure_;
}

std::string ConsoleHost::folderWaitReason() const
{
    std::lock_guard guard(lock_);
    return folderWaitReason_;
}

void ConsoleHost::startLoadingAnimation()
{
    // The progress line animates the busy state by itself.
}

void ConsoleHost::post(Event event)
{
    {
        std::lock_guard guard(lock_);
        events_.push_back(event);
    }
    // Notified without the lock, so the woken thread does not have to wait for it.
    changed_.notify_all();
}

std::optional<ConsoleHost::Event> ConsoleHost::takeEvent()
{
    // Does not wait for an event; the oldest one comes out first.
    std::lock_guard guard(lock_);
    if (events_.empty())
        return std::nullopt;
    const Event event = events_.front();
    events_.pop_front();
    return event;
}

std::optional<ConsoleHost::Event> ConsoleHost::waitEvent(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock guard(lock_);
    // The condition is checked before sleeping and after each wake-up, so an event queued earlier
    // is returned even when the deadline has already passed.
    if (!changed_.wait_until(guard, deadline, [&] { return !events_.empty(); }))
        return std::nullopt;
    const Event event = events_.front();
    events_.pop_front();
    return event;
}

std::string ConsoleHost::declineReason() const
{
    // The copy is made under the lock, since a worker may be replacing the text at the same time.
    std::lock_guard guard(lock_);
    return declineReason_;
}

std::wstring ConsoleHost::openedFolder() const
{
    std::lock_guard guard(lock_);
    return opened_;
}
