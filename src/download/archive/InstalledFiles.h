#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "download/archive/CentralDirectory.h"
#include "download/archive/EntryWriter.h"
#include "download/archive/Inflater.h"
#include "download/archive/ZipArchive.h"

class Sha256;

// The files an archive put into an install folder, checked against the archive's directory and put
// right one entry at a time. Both reach a file exactly the way extraction does: the path from
// entryTarget, every folder on the way opened without following symbolic links, a new file
// written under a temporary name and renamed into place only once whole and checked.

// One file an archive put in place, as it was put there: what an uninstall may remove and what a
// later version may drop. path is relative to the install folder, as joinedTarget(entryTarget(entry))
// gives it; a file that still has size and crc32 is the one the program wrote.
struct InstalledFile {
    std::string path;
    uint64_t size = 0;
    uint32_t crc32 = 0;
};

// One state of a file, as fstat gives it: a file whose stamp is the same later has not been written,
// truncated, replaced, renamed over, or had its times or mode set in between, since each of these
// moves its change time (st_ctim), which no program can set back, and a file put in its place has
// another inode. What the program knew of the file's bytes when it took the stamp still holds
// while the stamp does.
struct FileStamp {
    uint64_t size = 0;
    uint64_t inode = 0;
    int64_t modifiedNs = 0;  // st_mtim, nanoseconds since the epoch
    int64_t changedNs = 0;   // st_ctim
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& info);

// How an installed file compares with its entry.
enum class FileCondition {
    Sound,       // a regular file of the entry's size and CRC-32
    Missing,     // no regular file there: absent, a folder, a symbolic link, or a folder on the way missing
    Size,        // a regular file of another size
    Content,     // the size matches, the CRC-32 does not
    Unreadable,  // the file or a folder on its way is there but cannot be opened or read
    Stopped,     // a stop request ended the reading
    Unchanged,   // sound without a read: it still has the stamp the caller knew it by
};

// The stamp of the file `target` names below rootFd, reached as extraction reaches it: Sound with
// stamp set for a regular file, else Missing (nothing there, a folder, a symbolic link) or
// Unreadable.
FileCondition stampInstalledFile(int rootFd, const std::vector<std::string>& target, FileStamp& stamp);

// Reads the file `target` names below rootFd with large sequential reads and compares it with
// size and crc, and with sha256 (64 lowercase hex digits) when one is given: a file of the right
// size and CRC-32 whose SHA-256 differs is Content. bytesRead grows by what was read. buffer is the
// caller's, reused between calls. Callable by several threads at once, each with its own buffer.
//
// With `known`, the stamp of the file when its bytes were last known to be the entry's (the
// caller vouches for that): a file that still has that stamp is Unchanged without being read, and
// bytesRead grows by its size as if it had been.
FileCondition checkInstalledFile(int rootFd, const std::vector<std::string>& target, uint64_t size, uint32_t crc,
                                 const std::atomic<bool>& stopRequested, std::atomic<uint64_t>& bytesRead,
                                 std::vector<char>& buffer, const std::string& sha256 = {},
                                 const FileStamp* known = nullptr);

// A file written and checked under its temporary name, closed, not yet in place: what
// EntryRestore::keep leaves for placeHeldFile or discardHeldFile. Holds no descriptor.
struct HeldFile {
    std::vector<std::string> target;  // as entryTarget gives it
    std::string temporary;            // the temporary file's name ...
    bool besideTarget = false;        // ... in the target's folder (another mount), else at the top
};

// Renames a held file into place below rootFd, into parentFd: the folder that holds its target,
// as openEntryFolder(rootFd, file.target, true) opens it (-1: it could not be made), by
// placeEntryFile's rule (EntryWriter.h) for a folder in the way. On failure the temporary file is
// removed and the reason says why.
Outcome placeHeldFile(int rootFd, const HeldFile& file, int parentFd);
// Removes a held file's temporary file.
void discardHeldFile(int rootFd, const HeldFile& file);

// Extracts entry from archive (a whole copy, open) as `name` into parentFd, the open folder of its
// target below rootFd, as extraction writes it. With sha256 (64 lowercase hex digits, as its
// manifest gives it) the file is checked against it under its temporary name and put in place
// only when it matches. A failure says why: nothing changes at the target then.
Outcome extractCheckedEntry(CZipArchive& archive, const CZipEntry& entry, int rootFd, int parentFd,
                            const std::string& name, const std::string& sha256);

// One entry fetched anew from the archive, from its local header on, written into place. The
// bytes are handed in as they arrive, in archive order; nothing changes at the entry's path until
// commit() has checked them, and an abandoned restore leaves the file as it was (a temporary file
// that could not be removed lies where removeExtractionLeftovers finds it). Stored and deflated
// entries only. One thread owns an instance.
class EntryRestore {
public:
    // makeFolders false (for keep()): no folder is made; a file whose folders are missing is written
    // at the top, and its folders are made only when it is placed.
    EntryRestore(const DirectoryEntry& entry, int rootFd, std::vector<std::string> target, bool makeFolders = true);
    ~EntryRestore();
    EntryRestore(const EntryRestore&) = delete;
    EntryRestore& operator=(const EntryRestore&) = delete;

    static bool canRestore(const DirectoryEntry& entry);

    // Before the first feed: the entry's data must also have this SHA-256 (64 lowercase hex digits,
    // as its manifest gives it) to be kept or committed.
    void expectSha256(std::string sha256);

    // The archive offset of the next byte wanted.
    uint64_t nextOffset() const { return entry_.localHeaderOffset + consumed_; }
    // Where the entry's bytes end in the archive; until the local header has been read, an
    // estimate from the directory's record.
    uint64_t endOffset() const;
    // Takes the next bytes (from nextOffset on). Bytes past the entry's end are ignored. False once
    // anything failed (problem() says what).
    bool feed(const char* data, size_t size);
    bool complete() const;
    // Checks size and CRC-32 and renames the file into place with the entry's time, by
    // placeEntryFile's rule (EntryWriter.h) for a folder in the way.
    bool commit();
    // Checks size and CRC-32 and closes the file under its temporary name, with the entry's time,
    // for the caller to place or discard later. nullopt when anything failed.
    std::optional<HeldFile> keep();
    const std::string& problem() const { return problem_; }
    // The failure was the disk's or the folder's (a file or folder that cannot be made, a write
    // that fails), not the data's.
    bool failedOnDisk() const { return failedOnDisk_; }

private:
    bool fail(std::string why, bool onDisk = false);
    bool openTemporary();
    bool put(const char* data, size_t size);
    bool finishFile();
    void discard();

    const DirectoryEntry entry_;
    const int rootFd_;
    const std::vector<std::string> target_;
    const bool makeFolders_;
    uint64_t consumed_ = 0;      // bytes taken from the local header on
    uint64_t headerLength_ = 0;  // 0 while unknown
    std::string header_;         // the fixed part, while it is gathered
    std::unique_ptr<CInflater> inflater_;
    bool streamEnded_ = false;
    std::vector<char> output_;
    std::unique_ptr<Sha256> hash_;  // with expectSha256 only
    std::string expectedSha256_;
    int parentFd_ = -1;
    int temporaryFolderFd_ = -1;
    EntryWriter writer_;
    bool failed_ = false;
    bool failedOnDisk_ = false;
    std::string problem_;
};
