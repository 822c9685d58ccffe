#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// Why a replacement did not happen.
enum class FileReplaceFailure {
    None,
    CannotCreate,  // no temporary file could be made beside the target (e.g. a read-only folder)
    CannotWrite,   // writing, flushing or renaming failed
};

// Replaces the file at path with data so that a crash or a full disk never leaves it cut or
// empty: a temporary file in the same folder is written, flushed to the disk and renamed over
// the target, then the folder is flushed. Returns true once the new content has taken the
// target's place. On failure the old file is untouched and no temporary file is left behind;
// failure (when given) says at which step it went wrong. Callable from any thread; two
// replacements of the same path at once leave one of the two contents whole. The new file has
// permissions `mode` less the umask from its first byte on (0600 keeps a secret from other users
// throughout).
bool replaceFileAtomically(const std::string& path, std::string_view data, FileReplaceFailure* failure = nullptr,
                           unsigned mode = 0666);

// Removes the regular files directly in folder (UTF-8) whose names matches accepts; symbolic links
// and folders stay. Returns how many were removed.
size_t removeFilesIn(const std::string& folder, const std::function<bool(const std::string& name)>& matches);

// Removes the temporary files that replacements of path left when their process was killed before
// the rename (path + ".tmp.<pid>.<n>", regular files of processes that no longer run); returns how
// many. A replacement under way in a running process keeps its file.
size_t removeReplacementLeftovers(const std::string& path);

// Why readRegularFile gave nothing.
enum class FileReadFailure {
    None,
    Missing,     // nothing at the path (or a folder on the way is missing)
    NotRegular,  // a folder, a device, a FIFO, a socket: never read
    TooLarge,    // more than the reader's limit
    Unreadable,  // it exists but cannot be opened or read (permissions, an I/O error)
};

struct FileReadResult {
    FileReadFailure failure = FileReadFailure::None;
    int error = 0;        // errno of the call that failed (EISDIR for a folder), else 0
    std::string content;  // the whole file when failure is None
    explicit operator bool() const { return failure == FileReadFailure::None; }
    // Why it failed, in English, for a diagnostic or an error text ("is not a regular file").
    std::string reason() const;
};

// Reads the whole file at path (UTF-8; a symbolic link is followed) when it is a regular file of at
// most maxBytes: every file the program reads from outside goes through here. It is opened without
// blocking, so a FIFO or a device never holds the caller, and checked before a byte is read, so
// /dev/zero never fills memory; a file that grows past maxBytes while it is read fails too.
// Callable from any thread.
FileReadResult readRegularFile(const std::string& path, size_t maxBytes);

// Flushes the whole file system that holds folder to the disk (syncfs): every file written into it
// so far, by whatever means, is on disk when this returns true. False when the folder cannot be
// opened or a write-back failed. Any thread; may take as long as the disk needs.
bool syncFileSystemOf(const std::string& folder);

// Writes all of data to fd, going on after a short write or an interrupted call. False when a
// write fails (errno tells why) or writes nothing.
bool writeAll(int fd, std::string_view data);

// Reads up to length bytes of fd from offset on into data, going on after a short read or an
// interrupted call: the count read, less than length only where the file ends, or -1 when a read
// fails (errno tells why).
ssize_t readAt(int fd, char* data, size_t length, uint64_t offset);

// How many bytes of a file that is being written may be read, from byte 0: the writer raises the
// mark once bytes are written and lowers it before it cuts the file; readers wait for it. Closing
// says that no more bytes will come (the writer ended, or the reader is no longer wanted).
// Thread-safe.
class FileWatermark {
public:
    void set(int64_t bytes);
    void close();
    // Waits until the mark is above `beyond`, the watermark is closed, or `limit` has passed;
    // returns the mark, and in closed whether it was closed.
    int64_t waitAbove(int64_t beyond, bool& closed, std::chrono::milliseconds limit);
    int64_t value() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int64_t bytes_ = 0;
    bool closed_ = false;
};
