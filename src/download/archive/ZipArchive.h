#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CInflater;
class CZipArchive;
struct DirectoryEntry;

// One entry of an archive as the archive lists it. Plain data; it stays valid only as long as the
// archive that listed it.
struct CZipEntry {
    const CZipArchive* archive = nullptr;  // the archive that listed it
    std::string name;                      // UTF-8; names that are not UTF-8 are read as code page 437
    uint64_t index = 0;
    int64_t modified = 0;  // seconds since 1970-01-01 UTC
    uint16_t compressionMethod = 0;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    bool isDirectory = false;  // the MS-DOS directory attribute (0x10) is set
    bool isEncrypted = false;  // no password is ever supplied, so its data cannot be read
};

// One zip archive, opened read-only; nothing is ever written back to it. Not thread-safe: one
// thread (the download worker) owns an instance. The destructor closes it if still open.
class CZipArchive {
public:
    explicit CZipArchive(std::string archivePath);
    ~CZipArchive();
    CZipArchive(const CZipArchive&) = delete;
    CZipArchive& operator=(const CZipArchive&) = delete;

    // False when the file is missing, unreadable or not a zip archive.
    bool open();
    void close();
    bool isOpen() const;

    // Every entry whose status can be read, in index order; empty when the archive is not open.
    std::vector<CZipEntry> listEntries() const;

    // Writes the entry's data to targetPath. True only when the whole entry was read, passed its
    // CRC and size checks, and was written: the data goes to a temporary file in the same folder
    // (temporaryName) that is renamed over targetPath only then, so targetPath never holds a cut or
    // corrupt copy. Data beyond the size the archive declares for the entry is never written: the
    // entry fails as soon as it passes that size. The file gets the entry's time as its access and
    // modification time; its data is not yet known to be on disk when this returns (the caller
    // syncs, see BackgroundSync).
    bool extractEntry(const CZipEntry& entry, const std::wstring& targetPath);
    // The same, for fileName (one path component) inside the open folder directoryFd, written
    // through an EntryWriter. An existing symbolic link named fileName is replaced, never written
    // through; an empty folder of that name is replaced too, one with anything in it is not. The temporary file is made
    // in temporaryFolderFd (-1: directoryFd), which must lie on the same file system. Callable by
    // several threads at once, each with its own instance.
    bool extractEntryAt(const CZipEntry& entry, int directoryFd, const std::string& fileName,
                        int temporaryFolderFd = -1);

    // The archive's central directory as our own reader (CentralDirectory.h) finds it, in index
    // order: read on first need (extraction uses it to find entries' data) and shared with the
    // instances given to shareDirectoryWith; null when it cannot be read or the archive is not open.
    const std::vector<DirectoryEntry>* directory();
    // other, open on the same archive, takes this instance's reading of the directory instead of
    // reading it again.
    void shareDirectoryWith(CZipArchive& other);

    // The names files are written under before they are renamed into place: temporaryPrefix, the
    // process id, a number of this process, ".part". No two writers, in this or another process,
    // use a name at the same time. An interrupted extraction leaves at most such files behind,
    // never a cut file under a real name; removeExtractionLeftovers (Extraction.h) clears them.
    static constexpr const char* temporaryPrefix = ".voxane-extract-";
    // A new name, different from every name this process has had before.
    static std::string temporaryName();
    // True for every name that starts with temporaryPrefix: the names of our temporary files, of
    // the ones earlier versions made, and every name that could be mistaken for one.
    static bool isTemporaryName(const std::string& name);

    const std::string archivePath;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    // Copy buffers, allocated on first use: compressed data in, file data out.
    std::unique_ptr<char[]> input_;
    std::unique_ptr<char[]> output_;
    std::unique_ptr<CInflater> inflater_;
};
