/*
 * Picks a per-user state folder from the environment and makes it the process's current folder,
 * bringing the settings file along from the old one. An empty path means no folder could be named,
 * and entering it fails. Relative names, such as writeLog's "./log_" files, resolve there
 * afterwards.
 */
#include "startup/WorkingFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "launch/LauncherState.h"

std::string userStateFolder(const std::string& xdgStateHome, const std::string& home)
{
    // A relative value is passed over: "state" with home "/home/u" gives
    // "/home/u/.local/state/voxane-downloader".
    if (!xdgStateHome.empty() && xdgStateHome.front() == '/')
        return xdgStateHome + "/voxane-downloader";
    if (!home.empty())
        return home + "/.local/state/voxane-downloader";
    return {};
}

std::string userStateFolder()
{
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    return userStateFolder(xdg ? xdg : "", home ? home : "");
}

Outcome enterWorkingFolder(const std::string& folder)
{
    if (folder.empty())
        return Failure{"neither XDG_STATE_HOME nor HOME names a folder"};
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    // This open decides success; an error from create_directories only supplies the message.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Failure{"the folder " + folder +
                       " cannot be made or opened: " + (made ? made.message() : std::string(std::strerror(errno)))};
    // Never over a settings file the folder has: that one belongs to the install recorded there.
    const std::string settings = std::string(gameCode) + ".ini";
    // Must come before fchdir, as the source name is relative to the old current folder. ENOENT
    // means nothing to move; a move across file systems fails with EXDEV.
    if (::renameat2(AT_FDCWD, settings.c_str(), fd, settings.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT &&
        errno != EEXIST) {
        // Built before close, which may change errno.
        Failure failure{settings + " of the current folder cannot be moved into " + folder + ": " +
                        std::strerror(errno)};
        ::close(fd);
        return failure;
    }
    Outcome entered;
    if (::fchdir(fd) != 0)
        entered = Failure{"the folder " + folder + " cannot be entered: " + std::strerror(errno)};
    ::close(fd);
    return entered;
}
