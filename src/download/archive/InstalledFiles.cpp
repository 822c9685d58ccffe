/*
 * Checks files already in an install folder and restores single archive entries from bytes fed in
 * order. EntryRestore collects the local header, opens a temporary file, copies or inflates the
 * data into it, and then either commit puts it in place or keep hands it over to be placed or
 * discarded later. The expected SHA-256 must be set before data is fed, and all data fed before
 * commit or keep. Folders are reached through descriptors; rootFd belongs to the caller and is not
 * closed here.
 */
#include "download/archive/InstalledFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "download/archive/EntryWriter.h"
#include "download/archive/Extraction.h"
#include "platform/Files.h"
#include "remote/RemoteConfig.h"

namespace {

// Large reads keep the disk streaming and cost few system calls; 1 MiB per reader stays in cache.
constexpr size_t readBufferSize = 1 << 20;
constexpr size_t writeBufferSize = 256 << 10;
constexpr uint16_t storedMethod = 0;
constexpr uint16_t deflatedMethod = 8;
// How far past the name and the directory's extra field a local header's own extra field is
// expected to reach when the first request is sized; a longer one costs a second request.
constexpr uint64_t localExtraAllowance = 256;

// True when the folders still missing on target's way would be made on the mount of rootFd: the
// deepest folder of the way that exists is reached through the same mount.
bool onRootMount(int rootFd, const std::vector<std::string>& target)
{
    int deepest = rootFd;
    // The last segment is the file itself: for "a/b/c.bin" only a and b are tried.
    for (size_t i = 0; i + 1 < target.size(); ++i) {
        const int next = ::openat(deepest, target[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            break;
        if (deepest != rootFd)
            ::close(deepest);
        deepest = next;
    }
    // When not even the first folder exists, deepest is still rootFd, and the root is compared
    // with itself.
    const bool same = temporaryFolderFor(rootFd, deepest) == rootFd;
    if (deepest != rootFd)
        ::close(deepest);
    return same;
}

// An open that failed because nothing usable is there (absent, a symbolic link, a file where a
// folder belongs), not because what is there cannot be read.
bool isAbsence(int error)
{
    return error == ENOENT || error == ELOOP || error == ENOTDIR;
}

}  // namespace

FileStamp stampOf(const struct stat& info)
{
    constexpr int64_t nsPerSecond = 1'000'000'000;
    // Both times are needed: a tool can set the modification time back after writing, while the
    // kernel sets the change time itself.
    return FileStamp{static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_ino),
                     info.st_mtim.tv_sec * nsPerSecond + info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec * nsPerSecond + info.st_ctim.tv_nsec};
}

// Sound means only that a regular file is there and stamp has been filled; its contents are not
// read. With any other result stamp is left as it was.
FileCondition stampInstalledFile(int rootFd, const std::vector<std::string>& target, FileStamp& stamp)
{
    if (target.empty())
        return FileCondition::Missing;
    const int parentFd = openEntryFolder(rootFd, target, false);
    if (parentFd < 0)
        return isAbsence(errno) ? FileCondition::Missing : FileCondition::Unreadable;
    struct stat info {};
    const bool found = ::fstatat(parentFd, target.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    // Kept before the close below, which may overwrite errno.
    const int error = errno;
    if (parentFd != rootFd)
        ::close(parentFd);
    if (!found)
        return isAbsence(error) ? FileCondition::Missing : FileCondition::Unreadable;
    // A link, folder or device under this name is not the installed file, so the file counts as
    // missing.
    if (!S_ISREG(info.st_mode))
        return FileCondition::Missing;
    stamp = stampOf(info);
    return FileCondition::Sound;
}

// A held file waits either beside its target or at the root. Without a parent folder only the one
// at the root can still be named, and so removed. The caller keeps ownership of parentFd.
Outcome placeHeldFile(int rootFd, const HeldFile& file, int parentFd)
{
    if (parentFd < 0) {
        if (!file.besideTarget)
            ::unlinkat(rootFd, file.temporary.c_str(), 0);
        return Failure{"its folder cannot be made"};
    }
    return placeEntryFile(file.besideTarget ? parentFd : rootFd, file.temporary, parentFd, file.target.back());
}

void discardHeldFile(int rootFd, const HeldFile& file)
{
    if (!file.besideTarget) {
        ::unlinkat(rootFd, file.temporary.c_str(), 0);
        return;
    }
    // The folder is opened without making it: if it cannot be reached, neither can the temporary
    // file in it.
    const int parentFd = openEntryFolder(rootFd, file.target, false);
    if (parentFd < 0)
        return;
    ::unlinkat(parentFd, file.temporary.c_str(), 0);
    if (parentFd != rootFd)
        ::close(parentFd);
}

// Goes from cheap tests to dear ones: presence, type, size, stamp, and only then the contents. The
// buffer grows once and can be handed in again for the next file, which saves allocating it each
// time.
FileCondition checkInstalledFile(int rootFd, const std::vector<std::string>& target, uint64_t size, uint32_t crc,
                                 const std::atomic<bool>& stopRequested, std::atomic<uint64_t>& bytesRead,
                                 std::vector<char>& buffer, const std::string& sha256, const FileStamp* known)
{
    if (target.empty())
        return FileCondition::Missing;
    const int parentFd = openEntryFolder(rootFd, target, false);
    if (parentFd < 0)
        return isAbsence(errno) ? FileCondition::Missing : FileCondition::Unreadable;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
    // turns it away as not a regular file.
    const int fd = ::openat(parentFd, target.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int openError = errno;
    if (parentFd != rootFd)
        ::close(parentFd);
    if (fd < 0)
        return isAbsence(openError) ? FileCondition::Missing : FileCondition::Unreadable;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return FileCondition::Missing;
    }
    if (static_cast<uint64_t>(info.st_size) != size) {
        ::close(fd);
        return FileCondition::Size;
    }
    // Neither the CRC-32 nor the SHA-256 is computed on this path, and the separate result
    // Unchanged lets the caller tell that from a file whose contents were read.
    if (known && stampOf(info) == *known) {
        ::close(fd);
        // The skipped bytes are counted as read, so a total over many files still adds up.
        bytesRead.fetch_add(size, std::memory_order_relaxed);
        return FileCondition::Unchanged;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (buffer.size() < readBufferSize)
        buffer.resize(readBufferSize);
    uint32_t sum = 0;
    uint64_t done = 0;
    std::optional<Sha256> hash;
    if (!sha256.empty())
        hash.emplace();
    // Wrong contents is the presumption: a file that ends early, fails a checksum or grows past
    // size leaves the loop with it. With size 10, a read that brings 12 bytes breaks off at once.
    FileCondition condition = FileCondition::Content;
    while (true) {
        // Looked at before each read, so a stop request waits for one read at most.
        if (stopRequested.load(std::memory_order_relaxed)) {
            condition = FileCondition::Stopped;
            break;
        }
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            condition = FileCondition::Unreadable;
            break;
        }
        if (got == 0) {
            // The hash is finished only when length and CRC-32 already agree.
            if (done == size && sum == crc && (!hash || hash->finish() == sha256))
                condition = FileCondition::Sound;
            break;
        }
        sum = crc32Update(sum, buffer.data(), static_cast<size_t>(got));
        if (hash)
            hash->update(buffer.data(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
        bytesRead.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        if (done > size)
            break;  // grew while it was read
    }
    ::close(fd);
    return condition;
}

// Opens nothing yet: feed creates the temporary file once the local header's fixed part has been
// read, so a restore that gets no bytes leaves nothing on disk.
EntryRestore::EntryRestore(const DirectoryEntry& entry, int rootFd, std::vector<std::string> target, bool makeFolders)
    : entry_(entry), rootFd_(rootFd), target_(std::move(target)), makeFolders_(makeFolders),
      writer_(entry.entry.size, entry.entry.crc, entry.entry.modified)
{
}

EntryRestore::~EntryRestore()
{
    discard();
}

bool EntryRestore::canRestore(const DirectoryEntry& entry)
{
    return !entry.entry.isEncrypted &&
           (entry.entry.compressionMethod == storedMethod || entry.entry.compressionMethod == deflatedMethod);
}

// An estimate until the local header has been read, exact afterwards. For an offset of 1000, a
// 10-byte name and 500 compressed bytes it gives 1766 plus the fixed header bytes at first, then
// 1500 plus headerLength_.
uint64_t EntryRestore::endOffset() const
{
    const uint64_t header =
        headerLength_ != 0 ? headerLength_ : localHeaderFixedBytes + entry_.entry.name.size() + localExtraAllowance;
    return entry_.localHeaderOffset + header + entry_.entry.compressedSize;
}

bool EntryRestore::complete() const
{
    // Equality is enough because feed never counts past this sum. It says that all bytes arrived,
    // not that they decode; finishFile looks at that.
    return !failed_ && headerLength_ != 0 && consumed_ == headerLength_ + entry_.entry.compressedSize;
}

// Keeps the first reason, since a later failure is often just its consequence, and gives up the
// temporary file at once. It returns false so that callers can return its result directly.
bool EntryRestore::fail(std::string why, bool onDisk)
{
    if (!failed_) {
        problem_ = std::move(why);
        failedOnDisk_ = onDisk;
    }
    failed_ = true;
    discard();
    return false;
}

void EntryRestore::discard()
{
    writer_.discard();
    if (parentFd_ >= 0 && parentFd_ != rootFd_)
        ::close(parentFd_);
    // Makes a repeated call harmless: the destructor runs this again after commit or fail, and
    // must not close a number that may by then belong to another file.
    parentFd_ = -1;
}

bool EntryRestore::openTemporary()
{
    if (!canRestore(entry_))
        return fail("an entry of compression method " + std::to_string(entry_.entry.compressionMethod));
    parentFd_ = openEntryFolder(rootFd_, target_, makeFolders_);
    if (parentFd_ >= 0) {
        // errno still comes from openEntryFolder, so no other call may slip in between. Only a
        // folder that is simply absent, when none may be made, goes on to the waiting case.
        temporaryFolderFd_ = temporaryFolderFor(rootFd_, parentFd_);
    } else if (makeFolders_ || errno != ENOENT) {
        return fail(entryFolderProblem(errno), true);
    } else {
        // Its folders are made when it is placed; until then it waits at the top, which must be
        // on the mount where they will be made.
        if (!onRootMount(rootFd_, target_))
            return fail("its folder is missing on another mount");
        temporaryFolderFd_ = rootFd_;
    }
    // A negative temporaryFolderFd_ means that the temporary file lies beside its target; keep
    // passes this on as besideTarget.
    if (!writer_.create(temporaryFolderFd_ >= 0 ? temporaryFolderFd_ : parentFd_))
        return fail(writer_.problem(), true);
    // A stored entry leaves inflater_ null, which is how feed and finishFile tell the two methods
    // apart.
    if (entry_.entry.compressionMethod == deflatedMethod) {
        inflater_ = std::make_unique<CInflater>();
        if (!inflater_->reset())
            return fail(inflater_->problem());
        output_.resize(writeBufferSize);
    }
    return true;
}

Outcome extractCheckedEntry(CZipArchive& archive, const CZipEntry& entry, int rootFd, int parentFd,
                            const std::string& name, const std::string& sha256)
{
    const int temporaryFolder = temporaryFolderFor(rootFd, parentFd);
    if (sha256.empty()) {
        if (archive.extractEntryAt(entry, parentFd, name, temporaryFolder))
            return {};
        return Failure{"the entry could not be extracted"};
    }
    // Extracted under a temporary name of its own (which the sweep of extraction leftovers clears
    // after a kill), hashed, and only then renamed into place.
    const int folder = temporaryFolder >= 0 ? temporaryFolder : parentFd;
    const std::string temporary = CZipArchive::temporaryName();
    if (!archive.extractEntryAt(entry, folder, temporary, folder))
        return Failure{"the entry could not be extracted"};
    const std::atomic<bool> neverStopped{false};
    std::atomic<uint64_t> read{0};
    std::vector<char> buffer;
    // No known stamp is passed, so the bytes on disk are really read back and Unchanged cannot be
    // the answer.
    const FileCondition condition =
        checkInstalledFile(folder, {temporary}, entry.size, entry.crc, neverStopped, read, buffer, sha256);
    if (condition != FileCondition::Sound) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return Failure{condition == FileCondition::Content ? "its SHA-256 is not the one its manifest gives"
                                                           : "the entry could not be read back"};
    }
    return placeEntryFile(folder, temporary, parentFd, name);
}

void EntryRestore::expectSha256(std::string sha256)
{
    // The hash starts empty here, so bytes already written would be missing from it.
    expectedSha256_ = std::move(sha256);
    hash_ = std::make_unique<Sha256>();
}

// Stored and inflated data both pass through here, so the hash covers the file's own bytes, not
// their compressed form.
bool EntryRestore::put(const char* data, size_t size)
{
    if (hash_)
        hash_->update(data, size);
    return writer_.write(data, size) || fail(writer_.problem(), writer_.failedOnDisk());
}

// Takes the entry in pieces of any size, beginning with its local header; false means the restore
// has failed. Take a 40-byte header (30 of them fixed) and 100 compressed bytes, fed as two pieces
// of 90: the first gives 30 header bytes, 10 skipped and 50 of data, the second 50 of data, and
// its last 40 bytes are dropped.
bool EntryRestore::feed(const char* data, size_t size)
{
    if (failed_)
        return false;
    while (size > 0 && headerLength_ == 0) {
        const size_t take = std::min(size, localHeaderFixedBytes - header_.size());
        header_.append(data, take);
        data += take;
        size -= take;
        consumed_ += take;
        if (header_.size() == localHeaderFixedBytes) {
            // The local extra field can differ in length from the directory's, so only this header
            // tells where the data begins.
            const auto length = localHeaderLength(header_);
            if (!length)
                return fail("no local header where the directory places it");
            headerLength_ = *length;
            if (!openTemporary())
                return false;
        }
    }
    if (headerLength_ == 0)
        return true;
    // The rest of the local header: its name and extra field, not needed.
    if (consumed_ < headerLength_) {
        const size_t skip = static_cast<size_t>(std::min<uint64_t>(size, headerLength_ - consumed_));
        data += skip;
        size -= skip;
        consumed_ += skip;
    }
    const uint64_t left = headerLength_ + entry_.entry.compressedSize - consumed_;
    size = static_cast<size_t>(std::min<uint64_t>(size, left));
    consumed_ += size;
    if (size == 0)
        return true;
    if (!inflater_)
        return put(data, size);
    if (streamEnded_)
        return true;  // anything behind the end of the deflate stream is ignored, as libzip does
    size_t used = 0;
    const CInflater::Status status = inflater_->inflateAll(
        reinterpret_cast<const uint8_t*>(data), size, used, reinterpret_cast<uint8_t*>(output_.data()), output_.size(),
        [this](const uint8_t* bytes, size_t length) { return put(reinterpret_cast<const char*>(bytes), length); });
    if (status == CInflater::Status::Damaged)
        return fail(inflater_->problem());
    streamEnded_ = status == CInflater::Status::End;
    // Stopped means that put refused the bytes, and it has already recorded the reason through
    // fail.
    return status != CInflater::Status::Stopped;
}

bool EntryRestore::finishFile()
{
    if (failed_)
        return false;
    if (!complete())
        return fail("the entry's bytes stop short");
    // All compressed bytes can have arrived without a last deflate block among them, so the count
    // alone does not prove the stream whole.
    if (inflater_ && !streamEnded_)
        return fail("the deflate data stops short");
    if (!writer_.finish())
        return fail(writer_.problem(), writer_.failedOnDisk());
    if (hash_) {
        if (const std::string sha256 = hash_->finish(); sha256 != expectedSha256_)
            return fail("SHA-256 " + sha256 + " instead of " + expectedSha256_ + " as its manifest gives");
    }
    return true;
}

// Needs the target's folder open. A restore that began while its folders were missing has no
// parentFd_; it goes through keep, and placeHeldFile places it once the folder exists.
bool EntryRestore::commit()
{
    if (!finishFile())
        return false;
    if (!writer_.place(parentFd_, target_.back()))
        return fail(writer_.problem(), true);
    discard();
    return true;
}

// After release the caller answers for the temporary file and must place or discard it. The result
// carries the path's segments instead of a descriptor, because this object closes parentFd_ when
// it goes.
std::optional<HeldFile> EntryRestore::keep()
{
    if (!finishFile())
        return std::nullopt;
    return HeldFile{target_, writer_.release(), temporaryFolderFd_ < 0};
}
