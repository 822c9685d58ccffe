/*
 * Writes an entry's bytes to a temporary file and renames it to its final name only after the
 * checks. The descriptor and the temporary name together record the stage: both set while data is
 * being written, the name alone once the file is closed and waits for place() or release(),
 * neither when the writer owns nothing. Each step tests this state before acting, and discard()
 * uses it to decide what is left to undo.
 */
#include "download/archive/EntryWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "download/archive/Inflater.h"
#include "download/archive/ZipArchive.h"
#include "platform/Files.h"

EntryWriter::EntryWriter(uint64_t size, uint32_t crc, int64_t modified) : size_(size), crc_(crc), modified_(modified) {}

EntryWriter::~EntryWriter()
{
    discard();
}

// Returns false in every case, so a failing step can record its reason and return in one
// statement.
bool EntryWriter::fail(std::string why, bool onDisk)
{
    problem_ = std::move(why);
    failedOnDisk_ = onDisk;
    return false;
}

bool EntryWriter::create(int folderFd)
{
    discard();
    folderFd_ = folderFd;
    // Only a name already taken (EEXIST) is worth another try; any other error would recur with a
    // new name, so it ends the loop.
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        temporary_ = CZipArchive::temporaryName();
        fd_ = ::openat(folderFd, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ >= 0)
        return true;
    temporary_.clear();
    return fail(std::string("cannot create a file: ") + std::strerror(errno), true);
}

bool EntryWriter::write(const char* data, size_t size, bool computeCrc)
{
    if (fd_ < 0)
        return fail("no file to write", true);
    // written_ never exceeds size_, so the subtraction cannot wrap, while written_ + size could.
    // With 90 of 100 bytes written, 10 more pass and 11 are refused.
    if (size > size_ - written_)
        return fail("more data than the " + std::to_string(size_) + " bytes the archive declares", false);
    if (computeCrc)
        sum_ = crc32Update(sum_, data, size);
    written_ += size;
    if (writeAll(fd_, std::string_view(data, size)))
        return true;
    return fail(std::string("cannot write: ") + std::strerror(errno), true);
}

bool EntryWriter::finish(bool checkCrc)
{
    if (fd_ < 0)
        return fail("no file to finish", true);
    // On a mismatch the descriptor stays open, which makes place() refuse the file until discard()
    // removes it.
    if (written_ != size_ || (checkCrc && sum_ != crc_)) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "%llu of %llu bytes, CRC %08x instead of %08x",
                      static_cast<unsigned long long>(written_), static_cast<unsigned long long>(size_),
                      static_cast<unsigned>(sum_), static_cast<unsigned>(crc_));
        return fail(detail, false);
    }
    // Set after the last write, since a later one would move the modification time again.
    const timespec times[2] = {{static_cast<time_t>(modified_), 0}, {static_cast<time_t>(modified_), 0}};
    ::futimens(fd_, times);
    const int fd = fd_;
    // Cleared before the close, so that discard() cannot close the same number twice, even when
    // close() reports an error.
    fd_ = -1;
    if (::close(fd) != 0)
        return fail(std::string("cannot write the file: ") + std::strerror(errno), true);
    return true;
}

bool EntryWriter::place(int parentFd, const std::string& name)
{
    if (fd_ >= 0 || temporary_.empty())
        return fail("no finished file to place", true);
    const Outcome placed = placeEntryFile(folderFd_, temporary_, parentFd, name);
    temporary_.clear();  // in place, or removed by the failed placing
    return placed || fail(placed.reason(), true);
}

std::string EntryWriter::release()
{
    if (fd_ >= 0)
        return {};
    std::string name;
    // The swap leaves temporary_ empty, so discard() finds nothing to unlink.
    name.swap(temporary_);
    return name;
}

void EntryWriter::discard()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlinkat(folderFd_, temporary_.c_str(), 0);
        temporary_.clear();
    }
}

Outcome placeEntryFile(int fromFd, const std::string& temporary, int parentFd, const std::string& name)
{
    if (::renameat(fromFd, temporary.c_str(), parentFd, name.c_str()) == 0)
        return {};
    // rename(2) never replaces a folder with a file; an empty one is removed first (AT_REMOVEDIR
    // fails on a folder with anything in it, so nothing of anybody's goes).
    if (errno == EISDIR && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 &&
        ::renameat(fromFd, temporary.c_str(), parentFd, name.c_str()) == 0)
        return {};
    // Saved first because the cleanup below may overwrite errno. It comes from whichever call
    // failed last: ENOTEMPTY, for example, when the folder could not be removed.
    const int error = errno;
    ::unlinkat(fromFd, temporary.c_str(), 0);
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST)
        return Failure{"a folder with files in it stands where the file belongs"};
    return Failure{std::string("cannot put the file in place: ") + std::strerror(error)};
}
