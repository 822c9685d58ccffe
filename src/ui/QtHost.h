#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <QUrl>
#include <QWidget>

#include "platform/Host.h"

// The host bridge of the Qt window. Workers call it from their own threads; every dialog is shown
// on the UI thread, modal to the splash window, while the asking worker waits for the answer and
// the splash keeps repainting (the dialog's event loop runs the repaint timer).
//
// Once beginClosing has been called, dialogs are no longer shown: a worker waiting for one, or
// asking later, gets No (Ok for a plain message box) or an empty folder at once, so that the close
// sequence's wait for the download worker is never spent on a dialog nobody will answer.
class QtHost : public Host {
public:
    // Both callbacks run on the UI thread.
    QtHost(std::function<void()> onStartDownload, std::function<void()> onClose);

    // UI thread, before any worker starts: the window that owns the dialogs and runs the posted
    // calls. Everything posted is dropped once that window is gone.
    void setOwner(QWidget* owner);

    // UI thread: the close sequence has begun.
    void beginClosing();

    // Any thread: a seeding BitTorrent delivery ends its seeding (keepSeedingAfterFinish answers
    // false from now on).
    void endSeeding() { seedingEnded_ = true; }

    // UI thread, before any worker starts: how a folder is shown. The default hands its file URL to
    // the desktop (QDesktopServices::openUrl); tests record it instead of starting a file manager.
    void setFolderOpener(std::function<void(const QUrl&)> opener);

    Answer showMessage(Question question, const std::wstring& text, const std::wstring& caption, Buttons buttons,
                       Icon icon) override;
    std::wstring chooseFolder(const std::wstring& title, const std::wstring& startFolder,
                              const std::wstring& proposedName) override;
    void postStartDownload() override;
    void postClose() override;
    void openFolder(const std::wstring& path) override;
    void startLoadingAnimation() override;
    bool keepSeedingAfterFinish() override { return !seedingEnded_; }
    bool keepTryingConfiguration() override;

private:
    template <class Result> Result askOnUiThread(std::function<Result()> ask, Result whenClosing);

    std::function<void()> onStartDownload_;
    std::function<void()> onClose_;
    QWidget* owner_ = nullptr;  // set once before any worker starts; outlives them
    std::mutex lock_;
    std::condition_variable answered_;
    bool closing_ = false;
    std::atomic<bool> seedingEnded_{false};
    std::function<void(const QUrl&)> folderOpener_;
};
