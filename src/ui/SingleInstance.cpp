#include "ui/SingleInstance.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

const QByteArray closeRequest = "close\n";

// A server left open at the end (see the destructor). Volatile, so the store stays and the server
// stays reachable rather than a leak.
QLocalServer* volatile keptOpen = nullptr;

}  // namespace

QString SingleInstance::socketPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return QDir(runtime).filePath(QStringLiteral("VoxaneDownloader"));
    return QDir(QDir::tempPath()).filePath(QStringLiteral("VoxaneDownloader-%1").arg(::getuid()));
}

bool SingleInstance::askRunningCopyToClose()
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(1000))
        return false;
    socket.write(closeRequest);
    const bool sent = socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return sent;
}

bool SingleInstance::listen(const std::function<void()>& onCloseRequest)
{
    const QString path = socketPath();
    // The older copy may still be running its close sequence; its socket file is taken over here.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        std::fprintf(stderr, "VoxaneDownloader: cannot listen on %s: %s\n", qPrintable(path),
                     qPrintable(server_->errorString()));
        return false;
    }
    struct stat info {};
    if (::stat(path.toLocal8Bit().constData(), &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
    QObject::connect(server_, &QLocalServer::newConnection, server_, [this, onCloseRequest] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto read = [socket, onCloseRequest] {
                if (!socket->canReadLine())
                    return;
                const QByteArray line = socket->readLine(64);
                socket->disconnectFromServer();
                if (line == closeRequest)
                    onCloseRequest();
            };
            QObject::connect(socket, &QLocalSocket::readyRead, socket, read);
            read();  // the request may have arrived with the connection
        }
    });
    return true;
}

SingleInstance::~SingleInstance()
{
    if (!server_)
        return;
    // Closing a QLocalServer removes the socket file by name, which by now may belong to a newer
    // copy. Only a file that is still ours goes; otherwise the server is left open until the
    // process ends (kept reachable, it is not a leak).
    const QByteArray path = server_->fullServerName().toLocal8Bit();
    struct stat info {};
    if (inode_ == 0 || (::stat(path.constData(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)) {
        delete server_;
        return;
    }
    keptOpen = server_;
}
