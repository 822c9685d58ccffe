#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Outcome.h"

// One archive entry's file on its way into the install folder, the only writer of such a file:
// extraction, the stream that follows a download and the repair all write through it.
//
//   create(folder)   a fresh temporary file (CZipArchive::temporaryName) in that folder
//   write(bytes)...  the entry's data, never past the size the directory declares, summed (CRC-32)
//   finish()         size and CRC-32 checked, the entry's time given to the file, the file closed
//   place(folder)    renamed over the entry's name: only now does anything change at that name
//
// Whatever has not been placed (or released) is closed and removed by discard(), which the
// destructor calls: a failure at any step, an exception or an early return leaves no temporary
// file behind, and never a cut or unchecked file under a real name. One thread uses an instance.
class EntryWriter {
public:
    // size, crc and modified (seconds since 1970-01-01 UTC) are the entry's as its directory
    // record gives them.
    EntryWriter(uint64_t size, uint32_t crc, int64_t modified);
    ~EntryWriter();
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // Makes the temporary file in folderFd (which the caller keeps open until the file is placed or
    // discarded), exclusively and without following a symbolic link: never a file that anybody
    // else writes, nor one of the folder's own files that happens to bear such a name.
    bool create(int folderFd);
    // Appends size bytes. Fails, writing nothing, when they would take the file past the entry's
    // declared size (a few hundred bytes of deflate data can stand for gigabytes: the disk never
    // fills beyond what the free-space check counted on). computeCrc false: the caller's reader
    // checks the CRC-32 itself (libzip does, for the data it inflates or copies).
    bool write(const char* data, size_t size, bool computeCrc = true);
    // Checks that the file holds the entry's size and, with checkCrc, its CRC-32 (false where the
    // writes were made with computeCrc false); then gives the file the entry's time as its access and
    // modification time (the one place that sets an extracted file's time; Linux keeps no
    // creation time a program may set) and closes it. Its data is not yet known to be on disk: the
    // caller syncs (BackgroundSync, syncfs).
    bool finish(bool checkCrc = true);
    // Renames the finished file to name in parentFd (which must lie on the temporary folder's
    // file system), by placeEntryFile's rule.
    bool place(int parentFd, const std::string& name);
    // The finished file's temporary name, given up: the writer no longer removes it. For a file
    // that is placed later (HeldFile, InstalledFiles.h).
    std::string release();
    // Closes and removes the temporary file, unless it has been placed or released.
    void discard();

    // Why the last step failed; empty while none did.
    const std::string& problem() const { return problem_; }
    // The failure was the disk's or the folder's (a file that cannot be made, written or renamed),
    // not the data's.
    bool failedOnDisk() const { return failedOnDisk_; }
    uint64_t written() const { return written_; }

private:
    bool fail(std::string why, bool onDisk);

    const uint64_t size_;
    const uint32_t crc_;
    const int64_t modified_;
    int folderFd_ = -1;
    int fd_ = -1;
    std::string temporary_;  // the temporary file's name while the writer owns it
    uint64_t written_ = 0;
    uint32_t sum_ = 0;
    std::string problem_;
    bool failedOnDisk_ = false;
};

// Renames the file temporary in fromFd to name in parentFd. A folder that stands where the file
// belongs is removed first when it is empty, and the rename tried again: an empty folder holds
// nothing of anybody's, and an entry that could never be written over one would fail every install
// and every repair alike. A folder with anything in it stays as it is, and the placing fails. On
// failure the temporary file is removed and the reason says why.
Outcome placeEntryFile(int fromFd, const std::string& temporary, int parentFd, const std::string& name);
