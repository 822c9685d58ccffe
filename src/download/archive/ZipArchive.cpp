#include "download/archive/ZipArchive.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include "common/Utils.h"

namespace {

// Large enough that a read and a write per buffer cost little next to the data they move, small
// enough to keep the extraction's memory flat whatever the size of an entry.
constexpr size_t copyBufferSize = 1 << 20;

// Every file is written under this name in its own folder and renamed into place once its data has
// been checked, so an interrupted extraction leaves at most this file behind, never a cut file
// under a real name. A later extraction into the same folder replaces it.
constexpr const char* temporaryName = ".voxane-extract.part";

// The MS-DOS directory attribute in the low byte of an entry's external attributes.
constexpr uint32_t dosDirectoryAttribute = 0x10;

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

struct CZipArchive::Handle {
    zip_t* archive = nullptr;
};

CZipArchive::CZipArchive(std::string path) : archivePath(std::move(path)) {}

CZipArchive::~CZipArchive()
{
    close();
}

bool CZipArchive::open()
{
    close();
    int error = 0;
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &error);
    if (!archive)
        return false;
    handle_ = std::make_unique<Handle>();
    handle_->archive = archive;
    return true;
}

void CZipArchive::close()
{
    if (!handle_)
        return;
    // Opened read-only: discarding writes nothing back.
    zip_discard(handle_->archive);
    handle_.reset();
}

bool CZipArchive::isOpen() const
{
    return handle_ != nullptr;
}

std::vector<CZipEntry> CZipArchive::listEntries() const
{
    std::vector<CZipEntry> entries;
    if (!handle_)
        return entries;
    const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
    entries.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t status;
        zip_stat_init(&status);
        if (zip_stat_index(handle_->archive, static_cast<zip_uint64_t>(i), 0, &status) != 0)
            continue;
        CZipEntry entry;
        entry.archive = this;
        entry.name = (status.valid & ZIP_STAT_NAME) && status.name ? status.name : "";
        entry.index = status.index;
        entry.modified = status.mtime;
        entry.compressionMethod = status.comp_method;
        entry.size = status.size;
        entry.compressedSize = status.comp_size;
        entry.crc = status.crc;
        entry.isEncrypted = (status.valid & ZIP_STAT_ENCRYPTION_METHOD) && status.encryption_method != ZIP_EM_NONE;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(handle_->archive, status.index, 0, &system, &attributes) == 0)
            entry.isDirectory = (attributes & dosDirectoryAttribute) != 0;
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool CZipArchive::extractEntry(const CZipEntry& entry, const std::wstring& targetPath)
{
    const std::string path = wideToUtf8(targetPath);
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    const int directoryFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0)
        return false;
    const bool written = extractEntryAt(entry, directoryFd, fileName);
    ::close(directoryFd);
    return written;
}

bool CZipArchive::extractEntryAt(const CZipEntry& entry, int directoryFd, const std::string& fileName)
{
    if (entry.archive != this || !handle_ || fileName.empty())
        return false;
    zip_file_t* data = zip_fopen_index(handle_->archive, entry.index, 0);
    if (!data) {
        std::printf("unzip: cannot read %s (%s)\n", entry.name.c_str(), zip_strerror(handle_->archive));
        return false;
    }
    const int fd = ::openat(directoryFd, temporaryName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::printf("unzip: cannot create %s (errno %d)\n", entry.name.c_str(), errno);
        zip_fclose(data);
        return false;
    }
    if (!buffer_)
        buffer_.reset(new char[copyBufferSize]);

    bool intact = true;
    uint64_t total = 0;
    for (;;) {
        const zip_int64_t read = zip_fread(data, buffer_.get(), copyBufferSize);
        if (read == 0)
            break;
        if (read < 0) {
            // Covers a CRC mismatch, which libzip reports at the end of the data.
            std::printf("unzip: %s is damaged (%s)\n", entry.name.c_str(), zip_file_strerror(data));
            intact = false;
            break;
        }
        if (!writeAll(fd, buffer_.get(), static_cast<size_t>(read))) {
            std::printf("unzip: cannot write %s (errno %d)\n", entry.name.c_str(), errno);
            intact = false;
            break;
        }
        total += static_cast<uint64_t>(read);
    }
    if (zip_fclose(data) != 0)
        intact = false;
    if (intact && total != entry.size) {
        std::printf("unzip: %s is damaged (%llu of %llu bytes)\n", entry.name.c_str(),
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(entry.size));
        intact = false;
    }
    if (intact) {
        // Linux keeps no creation time that a program may set: access and modification time only.
        const timespec times[2] = {{static_cast<time_t>(entry.modified), 0}, {static_cast<time_t>(entry.modified), 0}};
        ::futimens(fd, times);
    }
    if (::close(fd) != 0)
        intact = false;
    if (intact && ::renameat(directoryFd, temporaryName, directoryFd, fileName.c_str()) != 0) {
        std::printf("unzip: cannot create %s (errno %d)\n", entry.name.c_str(), errno);
        intact = false;
    }
    if (!intact)
        ::unlinkat(directoryFd, temporaryName, 0);
    return intact;
}
