#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CZipArchive;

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
    // corrupt copy. The file gets the entry's time as its access and modification time, and its
    // data is on its way to the disk, but not yet known to be there, when this returns.
    bool extractEntry(const CZipEntry& entry, const std::wstring& targetPath);
    // The same, for fileName (one path component) inside the open folder directoryFd. An existing
    // symbolic link named fileName is replaced, never written through. Writers that work in the
    // same folder at the same time pass different writer numbers.
    bool extractEntryAt(const CZipEntry& entry, int directoryFd, const std::string& fileName, int writer = 0);

    // The name a file is written under before it is renamed into place. An interrupted extraction
    // leaves at most these behind, never a cut file under a real name; a later extraction into the
    // same folder reuses them.
    static std::string temporaryName(int writer);

    const std::string archivePath;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    // Copy buffers, allocated on first use: compressed data in, file data out.
    std::unique_ptr<char[]> input_;
    std::unique_ptr<char[]> output_;
};
