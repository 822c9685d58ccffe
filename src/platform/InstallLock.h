#pragma once

#include <string>

#include "common/Outcome.h"

// The exclusive hold on an install folder that makes one process at a time its only writer. It is
// an advisory lock (flock) on the file ".voxane.lock" in the folder, kept through an open
// descriptor: the kernel lets go of it whenever the process ends, so a killed copy never blocks
// the next one. Such locks belong to the open file, so two InstallLocks on one folder exclude each
// other within one process too. The lock file exists while a holder has it (and after a holder
// was killed); a holder that lets go removes it.
//
// Not thread-safe: one thread owns an instance. The destructor lets go.
class InstallLock {
public:
    // What an attempt came to, unless it failed: no lock file is there and none can be made, or it
    // cannot be locked (e.g. a read-only folder, a file system without locks).
    enum class Hold {
        Held,  // this instance holds the folder until release()
        Busy,  // another holder has it, or something that cannot be locked stands at the lock file's
               // name (a folder, a link, a lock file this user may not open)
    };

    static constexpr const char* fileName = ".voxane.lock";

    InstallLock() = default;
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    // One attempt, without waiting, at holding folder (UTF-8). A lock file the folder holds
    // already (left by a killed copy, or made by another user) is used as it is; one this user
    // made gets mode 0644 whatever the umask, so that every user may lock it. A failure says which
    // step failed on which file, and why.
    Result<Hold> tryHold(const std::string& folder);
    bool held() const { return fd_ >= 0; }
    // Removes the lock file and lets go; nothing when not held.
    void release();

private:
    int fd_ = -1;
    std::string path_;
};
