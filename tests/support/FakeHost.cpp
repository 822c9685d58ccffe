/*
 * Stands in for the user and the window: each request from the core is recorded or counted, and
 * replies come from what the test prepared. Queues are consumed from the front, while the records
 * only grow. One mutex covers queues, records and counters, because a worker may call in while the
 * test reads.
 */
#include "support/FakeHost.h"

void FakeHost::queueAnswer(Answer answer)
{
    std::lock_guard guard(lock_);
    answers_.push_back(answer);
}

void FakeHost::queueFolder(std::wstring folder)
{
    std::lock_guard guard(lock_);
    folders_.push_back(std::move(folder));
}

Host::Answer FakeHost::showMessage(Question question, const std::wstring& text, const std::wstring& caption,
                                   Buttons buttons, Icon icon)
{
    std::lock_guard guard(lock_);
    messages_.push_back({text, caption, buttons, icon, question});
    // An Ok box returns before the queue is touched. With Yes queued, an Ok box followed by a
    // Yes/No question gives Ok, then Yes.
    if (buttons == Buttons::Ok)
        return Answer::Ok;
    if (answers_.empty())
        return defaultAnswer;
    const Answer a = answers_.front();
    answers_.pop_front();
    return a;
}

std::wstring FakeHost::chooseFolder(const std::wstring&, const std::wstring& startFolder,
                                    const std::wstring& proposedName)
{
    std::lock_guard guard(lock_);
    folderDialogs_.push_back(startFolder);
    proposedNames_.push_back(proposedName);
    // The dialog is recorded even when no folder is queued; the caller then gets an empty path.
    if (folders_.empty())
        return {};
    auto folder = folders_.front();
    folders_.pop_front();
    return folder;
}

void FakeHost::postStartDownload()
{
    std::lock_guard guard(lock_);
    ++startPosts_;
}

void FakeHost::postClose()
{
    std::lock_guard guard(lock_);
    ++closePosts_;
}

void FakeHost::openFolder(const std::wstring& path)
{
    std::lock_guard guard(lock_);
    opened_.push_back(path);
}

void FakeHost::startLoadingAnimation()
{
    std::lock_guard guard(lock_);
    ++loadingStarts_;
}

std::vector<FakeHost::Message> FakeHost::messages() const
{
    std::lock_guard guard(lock_);
    // The copy is made under the lock, so the test can go through it while a worker adds more
    // messages.
    return messages_;
}

std::vector<std::wstring> FakeHost::folderDialogs() const
{
    std::lock_guard guard(lock_);
    return folderDialogs_;
}

std::vector<std::wstring> FakeHost::proposedNames() const
{
    std::lock_guard guard(lock_);
    return proposedNames_;
}

bool FakeHost::keepTryingConfiguration()
{
    // The old value is compared, so a count of 2 gives true, true, false. The atomic makes this
    // work without the lock.
    return configurationRetries-- > 0;
}

std::vector<std::wstring> FakeHost::openedFolders() const
{
    std::lock_guard guard(lock_);
    return opened_;
}

int FakeHost::startDownloadPosts() const
{
    std::lock_guard guard(lock_);
    return startPosts_;
}

int FakeHost::closePosts() const
{
    std::lock_guard guard(lock_);
    return closePosts_;
}

int FakeHost::loadingAnimationStarts() const
{
    std::lock_guard guard(lock_);
    return loadingStarts_;
}

bool FakeHost::keepWaitingForInstallFolder(const std::wstring& folder, std::chrono::milliseconds waited)
{
    std::lock_guard guard(lock_);
    folderWaits_.push_back(folder);
    // A wait equal to the limit already gives up, so a limit of zero refuses the first question.
    return waited < folderWaitLimit;
}

std::vector<std::wstring> FakeHost::folderWaitQuestions() const
{
    std::lock_guard guard(lock_);
    return folderWaits_;
}
