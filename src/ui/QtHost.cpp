#include "ui/QtHost.h"

#include <memory>
#include <utility>

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "ui/SplashState.h"

namespace {

QMessageBox::Icon messageIcon(Host::Icon icon)
{
    switch (icon) {
    case Host::Icon::Warning:
        return QMessageBox::Warning;
    case Host::Icon::Error:
        return QMessageBox::Critical;
    case Host::Icon::Information:
        break;
    }
    return QMessageBox::Information;
}

}  // namespace

QtHost::QtHost(std::function<void()> onStartDownload, std::function<void()> onClose)
    : onStartDownload_(std::move(onStartDownload)), onClose_(std::move(onClose))
{
}

void QtHost::setFolderOpener(std::function<void(const QUrl&)> opener)
{
    folderOpener_ = std::move(opener);
}

void QtHost::setOwner(QWidget* owner)
{
    owner_ = owner;
}

void QtHost::beginClosing()
{
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    answered_.notify_all();
}

template <class Result> Result QtHost::askOnUiThread(std::function<Result()> ask, Result whenClosing)
{
    struct Pending {
        bool done = false;
        Result result{};
    };
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard guard(lock_);
        if (closing_ || !owner_)
            return whenClosing;
    }
    QMetaObject::invokeMethod(
        owner_,
        [this, pending, ask = std::move(ask)] {
            {
                std::lock_guard guard(lock_);
                if (closing_)
                    return;
            }
            Result result = ask();
            {
                std::lock_guard guard(lock_);
                pending->result = std::move(result);
                pending->done = true;
            }
            answered_.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock guard(lock_);
    answered_.wait(guard, [&] { return pending->done || closing_; });
    return pending->done ? pending->result : whenClosing;
}

Host::Answer QtHost::showMessage(Question, const std::wstring& text, const std::wstring& caption, Buttons buttons,
                                 Icon icon)
{
    const Answer whenClosing = buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
    return askOnUiThread<Answer>(
        [this, text, caption, buttons, icon] {
            QMessageBox box(messageIcon(icon), QString::fromStdWString(caption), QString::fromStdWString(text),
                            QMessageBox::NoButton, owner_);
            // The texts tell the user to press 是 or 否, so the buttons carry those words whatever the
            // desktop's language is.
            if (buttons == Buttons::YesNo) {
                box.addButton(QMessageBox::Yes)->setText(QStringLiteral("是(&Y)"));
                box.addButton(QMessageBox::No)->setText(QStringLiteral("否(&N)"));
                box.setDefaultButton(QMessageBox::Yes);
            } else {
                box.addButton(QMessageBox::Ok)->setText(QStringLiteral("確定"));
            }
            const int result = box.exec();
            if (buttons == Buttons::Ok)
                return Answer::Ok;
            return result == QMessageBox::No ? Answer::No : Answer::Yes;
        },
        whenClosing);
}

std::wstring QtHost::chooseFolder(const std::wstring& title, const std::wstring& startFolder)
{
    return askOnUiThread<std::wstring>(
        [this, title, startFolder] {
            // The dialog opens at the user's home, the counterpart of a drive's root, unless the
            // caller names a folder that exists here.
            QString start = QString::fromStdWString(startFolder);
            if (start.isEmpty() || !QFileInfo(start).isAbsolute() || !QFileInfo(start).isDir())
                start = QDir::homePath();
            const QString chosen = QFileDialog::getExistingDirectory(owner_, QString::fromStdWString(title), start,
                                                                     QFileDialog::ShowDirsOnly);
            return chosen.isEmpty() ? std::wstring() : QDir::toNativeSeparators(chosen).toStdWString();
        },
        std::wstring());
}

void QtHost::postStartDownload()
{
    if (owner_)
        QMetaObject::invokeMethod(
            owner_, [this] { onStartDownload_(); }, Qt::QueuedConnection);
}

void QtHost::postClose()
{
    if (owner_)
        QMetaObject::invokeMethod(
            owner_, [this] { onClose_(); }, Qt::QueuedConnection);
}

void QtHost::openFolder(const std::wstring& path)
{
    const QUrl url = QUrl::fromLocalFile(QString::fromStdWString(path));
    if (owner_) {
        QMetaObject::invokeMethod(
            owner_,
            [this, url] {
                if (folderOpener_)
                    folderOpener_(url);
                else
                    QDesktopServices::openUrl(url);
            },
            Qt::QueuedConnection);
    }
}

void QtHost::startLoadingAnimation()
{
    startLoadingDotsThread();
}
