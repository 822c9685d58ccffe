#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Host.h"

// The tests' scripted host bridge: answers come from queues filled by the test; everything the
// core asked for is recorded. Thread-safe, since workers call it from their own threads.
class FakeHost : public Host {
public:
    struct Message {
        std::wstring text, caption;
        Buttons buttons;
        Icon icon;
        Question question;
    };

    // Scripted answers, used in order. When the queue is empty, Yes/No questions are answered
    // with defaultAnswer and Ok boxes with Ok.
    void queueAnswer(Answer answer);
    void queueFolder(std::wstring folder);
    Answer defaultAnswer = Answer::No;

    Answer showMessage(Question question, const std::wstring& text, const std::wstring& caption, Buttons buttons,
                       Icon icon) override;
    std::wstring chooseFolder(const std::wstring& title, const std::wstring& startFolder,
                              const std::wstring& proposedName) override;
    void postStartDownload() override;
    void postClose() override;
    void openFolder(const std::wstring& path) override;
    void startLoadingAnimation() override;
    bool keepSeedingAfterFinish() override { return keepSeeding; }
    // What keepSeedingAfterFinish answers; clearing it while the session seeds ends the seeding.
    std::atomic<bool> keepSeeding{true};
    bool keepWaitingForInstallFolder(const std::wstring& folder, std::chrono::milliseconds waited) override;
    // keepWaitingForInstallFolder gives up once this much was waited; set it before the worker starts.
    std::chrono::milliseconds folderWaitLimit = std::chrono::hours(1);

    std::vector<Message> messages() const;
    std::vector<std::wstring> folderDialogs() const;  // the start folder of each dialog shown
    std::vector<std::wstring> proposedNames() const;  // the new folder each dialog offered
    // What keepTryingConfiguration answers: true for this many questions, then false.
    std::atomic<int> configurationRetries{0};
    bool keepTryingConfiguration() override;
    std::vector<std::wstring> openedFolders() const;
    int startDownloadPosts() const;
    int closePosts() const;
    int loadingAnimationStarts() const;
    // The folder of every keepWaitingForInstallFolder question, in order.
    std::vector<std::wstring> folderWaitQuestions() const;

private:
    mutable std::mutex lock_;
    std::deque<Answer> answers_;
    std::deque<std::wstring> folders_;
    std::vector<Message> messages_;
    std::vector<std::wstring> folderDialogs_;
    std::vector<std::wstring> proposedNames_;
    std::vector<std::wstring> opened_;
    int startPosts_ = 0;
    int closePosts_ = 0;
    int loadingStarts_ = 0;
    std::vector<std::wstring> folderWaits_;
};
