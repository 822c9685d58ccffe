#include "ui/QtHost.h"

#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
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

// Qt's own folder dialog (the same on every desktop, in the program's language), which also takes
// a folder that does not exist yet: typed or proposed, it is answered as it is and the caller
// makes it. Qt's dialog refuses such a folder with a box of its own and greys its button for it.
class FolderDialog : public QFileDialog {
public:
    FolderDialog(QWidget* owner, const QString& title, const QString& start) : QFileDialog(owner, title, start)
    {
        setOption(QFileDialog::DontUseNativeDialog);
        setOption(QFileDialog::ShowDirsOnly);
        setFileMode(QFileDialog::Directory);
        setAcceptMode(QFileDialog::AcceptOpen);
        if (auto* buttons = findChild<QDialogButtonBox*>())
            acceptButton_ = buttons->button(QDialogButtonBox::Open);
        if (acceptButton_)
            acceptButton_->installEventFilter(this);
    }

    void accept() override
    {
        if (namesNewFolder()) {
            // QFileDialog's own accept refuses a folder that does not exist yet.
            QDialog::accept();  // NOLINT(bugprone-parent-virtual-call)
            return;
        }
        QFileDialog::accept();
    }

protected:
    // Qt greys the button whenever the name field names no existing folder: a new one may be
    // clicked too, as Enter takes it.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == acceptButton_ && event->type() == QEvent::EnabledChange && !acceptButton_->isEnabled() &&
            namesNewFolder()) {
            QMetaObject::invokeMethod(
                acceptButton_, [button = acceptButton_] { button->setEnabled(true); }, Qt::QueuedConnection);
        }
        return QFileDialog::eventFilter(watched, event);
    }

private:
    bool namesNewFolder() const
    {
        const QStringList chosen = selectedFiles();
        return chosen.size() == 1 && !chosen.front().isEmpty() && QFileInfo(chosen.front()).isAbsolute() &&
               !QFileInfo::exists(chosen.front());
    }

    QPointer<QPushButton> acceptButton_;
};

// The dialog's start: the folder asked for, made when missing; the home folder when it is not an
// absolute path or cannot be made.
QString startFolderOf(const std::wstring& asked)
{
    QString start = QString::fromStdWString(asked);
    if (!start.isEmpty() && QFileInfo(start).isAbsolute() && QDir().mkpath(start) && QFileInfo(start).isDir())
        return start;
    return QDir::homePath();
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
            // The texts tell the user to press 是 or 否 (Yes or No in English), so the buttons carry
            // those words whatever Qt's own translation of them is.
            if (buttons == Buttons::YesNo) {
                box.addButton(QMessageBox::Yes)->setText(QCoreApplication::translate("QtHost", "是(&Y)"));
                box.addButton(QMessageBox::No)->setText(QCoreApplication::translate("QtHost", "否(&N)"));
                box.setDefaultButton(QMessageBox::Yes);
            } else {
                box.addButton(QMessageBox::Ok)->setText(QCoreApplication::translate("QtHost", "確定"));
            }
            const int result = box.exec();
            if (buttons == Buttons::Ok)
                return Answer::Ok;
            return result == QMessageBox::No ? Answer::No : Answer::Yes;
        },
        whenClosing);
}

std::wstring QtHost::chooseFolder(const std::wstring& title, const std::wstring& startFolder,
                                  const std::wstring& proposedName)
{
    return askOnUiThread<std::wstring>(
        [this, title, startFolder, proposedName] {
            FolderDialog dialog(owner_, QString::fromStdWString(title), startFolderOf(startFolder));
            // Enter accepts the proposed new folder; a folder of that name already there is chosen.
            if (!proposedName.empty())
                dialog.selectFile(QString::fromStdWString(proposedName));
            if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
                return std::wstring();
            const QString chosen = QDir::cleanPath(dialog.selectedFiles().front());
            return chosen.isEmpty() ? std::wstring() : QDir::toNativeSeparators(chosen).toStdWString();
        },
        std::wstring());
}

bool QtHost::keepTryingConfiguration()
{
    std::lock_guard guard(lock_);
    return !closing_;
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
