#include "download/archive/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zip.h>

#include "common/Diagnostics.h"
#include "common/Utils.h"
#include "download/archive/CentralDirectory.h"
#include "download/archive/EntryWriter.h"
#include "download/archive/Inflater.h"
#include "platform/Files.h"

namespace {

// Large enough that a read, an inflate call and a write per buffer cost little next to the data
// they move, small enough to stay in the processor's cache between the step that fills a buffer
// and the one that empties it (measured: 1 MiB buffers cost a third more processor time).
constexpr size_t copyBufferSize = 256 << 10;

// The MS-DOS directory attribute in the low byte of an entry's external attributes.
constexpr uint32_t dosDirectoryAttribute = 0x10;

// What libzip reads the archive through. libzip's own file source seeks and reads in small pieces
// (a pair of system calls per 8 KiB of compressed data); this one serves those pieces from one
// large positioned read, so seeks cost nothing and reads are few.
class ArchiveReader {
public:
    ArchiveReader(int fd, uint64_t size) : fd_(fd), size_(size) { zip_error_init(&error_); }
    ~ArchiveReader() { zip_error_fini(&error_); }

    static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        return static_cast<ArchiveReader*>(user)->handle(data, length, command);
    }

private:
    static constexpr size_t readAhead = 1 << 20;
    // Requests at least this large (the data of stored entries) skip the cache and its extra copy.
    static constexpr size_t directRead = 64 << 10;

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            position_ = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read(static_cast<char*>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* status = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
            if (!status)
                return -1;
            zip_stat_init(status);
            status->size = size_;
            status->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t target = zip_source_seek_compute_offset(position_, size_, data, length, &error_);
            if (target < 0)
                return -1;
            position_ = static_cast<uint64_t>(target);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(position_);
        case ZIP_SOURCE_ACCEPT_EMPTY:  // 0: an empty file is a failed download, not an empty archive
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    zip_int64_t read(char* out, uint64_t length)
    {
        length = std::min(length, size_ - std::min(position_, size_));
        uint64_t done = 0;
        while (done < length) {
            if (position_ >= cacheStart_ && position_ < cacheStart_ + cacheLength_) {
                const uint64_t n = std::min(length - done, cacheStart_ + cacheLength_ - position_);
                std::memcpy(out + done, cache_.get() + (position_ - cacheStart_), n);
                done += n;
                position_ += n;
                continue;
            }
            // A large request goes straight to the caller's buffer; a small one fills the cache.
            const bool direct = length - done >= directRead;
            if (!direct && !cache_)
                cache_.reset(new char[readAhead]);
            char* target = direct ? out + done : cache_.get();
            const size_t want = direct ? length - done : readAhead;
            const ssize_t got = ::pread(fd_, target, want, static_cast<off_t>(position_));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                zip_error_set(&error_, got < 0 ? ZIP_ER_READ : ZIP_ER_EOF, got < 0 ? errno : 0);
                return -1;
            }
            if (direct) {
                done += static_cast<uint64_t>(got);
                position_ += static_cast<uint64_t>(got);
            } else {
                cacheStart_ = position_;
                cacheLength_ = static_cast<uint64_t>(got);
            }
        }
        return static_cast<zip_int64_t>(done);
    }

    const int fd_;
    const uint64_t size_;
    uint64_t position_ = 0;
    std::unique_ptr<char[]> cache_;
    uint64_t cacheStart_ = 0;
    uint64_t cacheLength_ = 0;
    zip_error_t error_;
};

// Copies one entry's data into its EntryWriter, which bounds and sums what it is given.
struct EntryCopy {
    EntryCopy(zip_file_t* data, EntryWriter& writer, char* input, char* output)
        : data(data), writer(writer), input(input), output(output)
    {
    }

    zip_file_t* data;
    EntryWriter& writer;
    char* input;
    char* output;
    std::string problem;  // why the copy failed

    bool put(const char* bytes, size_t length, bool computeCrc)
    {
        if (writer.write(bytes, length, computeCrc))
            return true;
        problem = writer.problem();
        return false;
    }

    // The entry's deflate stream inflated. readPiece(used) puts the next compressed bytes into
    // the input buffer, used being how many of the last piece the decoder took (it starts again
    // behind them), and returns their count: 0 at the end of the entry's data, -1 on failure
    // (problem set).
    template <class ReadPiece> bool inflateFrom(CInflater& inflater, ReadPiece readPiece)
    {
        if (!inflater.reset()) {
            problem = inflater.problem();
            return false;
        }
        const CInflater::Sink sink = [this](const uint8_t* bytes, size_t size) {
            return put(reinterpret_cast<const char*>(bytes), size, true);
        };
        CInflater::Status status = CInflater::Status::Progress;
        // Anything behind the end of the deflate stream is ignored, as libzip does.
        for (size_t used = 0; status == CInflater::Status::Progress;) {
            const int64_t got = readPiece(used);
            if (got < 0)
                return false;
            used = 0;
            if (got > 0)
                status = inflater.inflateAll(reinterpret_cast<const uint8_t*>(input), static_cast<size_t>(got), used,
                                             reinterpret_cast<uint8_t*>(output), copyBufferSize, sink);
            if (status == CInflater::Status::Damaged) {
                problem = inflater.problem();
                return false;
            }
            if (status == CInflater::Status::Stopped)
                return false;  // put() said why
            if (used == 0)
                break;  // the end of the data, or a decoder that can make nothing of what is left
        }
        if (status != CInflater::Status::End) {
            problem = "the deflate data stops short";
            return false;
        }
        return true;
    }

    // The entry's deflate stream as libzip reads it raw from the archive.
    bool inflateChecked(CInflater& inflater)
    {
        return inflateFrom(inflater, [this](size_t) -> int64_t {
            const zip_int64_t read = zip_fread(data, input, copyBufferSize);
            if (read < 0)
                problem = zip_file_strerror(data);
            return read;
        });
    }

    // The entry's deflate data, found at [offset, offset + length) of the archive, read straight
    // into the input buffer: none of libzip's layers and caches in between.
    bool inflateAt(int archiveFd, uint64_t offset, uint64_t length, CInflater& inflater)
    {
        const uint64_t end = offset + length;
        uint64_t at = offset;
        return inflateFrom(inflater, [&](size_t used) -> int64_t {
            at += used;
            const auto want = static_cast<size_t>(std::min<uint64_t>(end - at, copyBufferSize));
            if (want == 0)
                return 0;
            const ssize_t got = readAt(archiveFd, input, want, at);
            if (got > 0)
                return got;
            problem =
                got < 0 ? std::string("cannot read the archive: ") + std::strerror(errno) : "the archive stops short";
            return -1;
        });
    }

    // Stored data and any other method, inflated and checked by libzip.
    bool throughLibzip()
    {
        for (;;) {
            const zip_int64_t read = zip_fread(data, output, copyBufferSize);
            if (read == 0)
                return true;
            if (read < 0) {
                problem = zip_file_strerror(data);  // a CRC mismatch among others
                return false;
            }
            if (!put(output, static_cast<size_t>(read), false))
                return false;
        }
    }
};

}  // namespace

struct CZipArchive::Handle {
    ~Handle()
    {
        if (archive)
            zip_discard(archive);  // opened read-only: nothing to write back
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    uint64_t size = 0;
    std::unique_ptr<ArchiveReader> reader;
    zip_t* archive = nullptr;
    // Our own reading of the directory, for where each entry's data lies; read on first need.
    std::shared_ptr<const std::vector<DirectoryEntry>> directory;
    bool directoryRead = false;
};

namespace {

// Where the deflate data of entry begins in the archive, when our own reading of the directory
// lists the entry as libzip does and its local header is sound: compressedSize bytes from there.
std::optional<uint64_t> dataOffset(const CZipEntry& entry, int fd, uint64_t archiveSize,
                                   const std::vector<DirectoryEntry>& directory)
{
    if (entry.index >= directory.size())
        return std::nullopt;
    const DirectoryEntry& record = directory[static_cast<size_t>(entry.index)];
    const CZipEntry& listed = record.entry;
    if (listed.name != entry.name || listed.compressionMethod != entry.compressionMethod ||
        listed.compressedSize != entry.compressedSize || listed.size != entry.size || listed.crc != entry.crc ||
        listed.isEncrypted)
        return std::nullopt;
    char header[localHeaderFixedBytes];
    if (::pread(fd, header, sizeof header, static_cast<off_t>(record.localHeaderOffset)) !=
        static_cast<ssize_t>(sizeof header))
        return std::nullopt;
    const auto length = localHeaderLength(std::string_view(header, sizeof header));
    if (!length || record.localHeaderOffset > archiveSize || *length > archiveSize - record.localHeaderOffset ||
        entry.compressedSize > archiveSize - record.localHeaderOffset - *length)
        return std::nullopt;
    return record.localHeaderOffset + *length;
}

}  // namespace

CZipArchive::CZipArchive(std::string path) : archivePath(std::move(path)) {}

CZipArchive::~CZipArchive()
{
    close();
}

bool CZipArchive::open()
{
    close();
    auto handle = std::make_unique<Handle>();
    handle->fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (handle->fd < 0 || ::fstat(handle->fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    handle->size = static_cast<uint64_t>(info.st_size);
    handle->reader = std::make_unique<ArchiveReader>(handle->fd, handle->size);
    zip_source_t* source = zip_source_function_create(ArchiveReader::callback, handle->reader.get(), nullptr);
    if (!source)
        return false;
    handle->archive = zip_open_from_source(source, ZIP_RDONLY, nullptr);
    if (!handle->archive) {
        zip_source_free(source);  // not taken over when the open fails
        return false;
    }
    handle_ = std::move(handle);
    return true;
}

void CZipArchive::close()
{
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

const std::vector<DirectoryEntry>* CZipArchive::directory()
{
    if (!handle_)
        return nullptr;
    if (!handle_->directoryRead) {
        if (auto records = readDirectoryOfFile(handle_->fd))
            handle_->directory = std::make_shared<const std::vector<DirectoryEntry>>(std::move(*records));
        handle_->directoryRead = true;
    }
    return handle_->directory.get();
}

void CZipArchive::shareDirectoryWith(CZipArchive& other)
{
    if (!handle_ || !other.handle_)
        return;
    directory();
    other.handle_->directory = handle_->directory;
    other.handle_->directoryRead = true;
}

std::string CZipArchive::temporaryName()
{
    static std::atomic<uint64_t> counter{0};
    return temporaryPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
}

bool CZipArchive::isTemporaryName(const std::string& name)
{
    return name.rfind(temporaryPrefix, 0) == 0;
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

bool CZipArchive::extractEntryAt(const CZipEntry& entry, int directoryFd, const std::string& fileName,
                                 int temporaryFolderFd)
{
    if (entry.archive != this || !handle_ || fileName.empty())
        return false;
    // Deflated entries are inflated and checked here, with large buffers (libzip's own inflation
    // works in 8 KiB steps and costs a quarter more processor time), their data read straight
    // from where our reading of the directory finds it, or else as libzip reads it raw.
    // Everything else, stored entries included, goes through libzip, which checks the CRC itself.
    const bool raw = entry.compressionMethod == ZIP_CM_DEFLATE;
    std::optional<uint64_t> rawFrom;
    if (raw && !entry.isEncrypted) {
        if (const auto* records = directory())
            rawFrom = dataOffset(entry, handle_->fd, handle_->size, *records);
    }
    zip_file_t* data = nullptr;
    if (!rawFrom) {
        data = zip_fopen_index(handle_->archive, entry.index, raw ? ZIP_FL_COMPRESSED : 0);
        if (!data) {
            diagnostic("unzip: cannot read %s (%s)\n", entry.name.c_str(), zip_strerror(handle_->archive));
            return false;
        }
    }
    const int temporaryFd = temporaryFolderFd >= 0 ? temporaryFolderFd : directoryFd;
    EntryWriter writer(entry.size, entry.crc, entry.modified);
    if (!writer.create(temporaryFd)) {
        diagnostic("unzip: cannot create %s (%s)\n", entry.name.c_str(), writer.problem().c_str());
        if (data)
            zip_fclose(data);
        return false;
    }
    if (!input_) {
        input_.reset(new char[copyBufferSize]);
        output_.reset(new char[copyBufferSize]);
        inflater_ = std::make_unique<CInflater>();
    }

    EntryCopy copy(data, writer, input_.get(), output_.get());
    bool intact = rawFrom ? copy.inflateAt(handle_->fd, *rawFrom, entry.compressedSize, *inflater_)
                  : raw   ? copy.inflateChecked(*inflater_)
                          : copy.throughLibzip();
    if (data && zip_fclose(data) != 0 && intact) {
        copy.problem = "the entry did not close cleanly";
        intact = false;
    }
    if (intact && !writer.finish(raw)) {
        copy.problem = writer.problem();
        intact = false;
    }
    if (!intact) {
        diagnostic("unzip: %s is damaged or was not written (%s)\n", entry.name.c_str(), copy.problem.c_str());
        return false;
    }
    if (!writer.place(directoryFd, fileName)) {
        diagnostic("unzip: cannot create %s (%s)\n", entry.name.c_str(), writer.problem().c_str());
        return false;
    }
    return true;
}
