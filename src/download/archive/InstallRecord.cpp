/*
 * Keeps the JSON record of the files each archive placed in an install folder. Recording an
 * archive reads the present record, stamps the new files, swaps in that archive's list and writes
 * everything back, so the other archives' lists survive as long as the old record parses. Parsing
 * is all or nothing: one bad file rejects the text. The read and the write back take no lock, so
 * they rely on the caller holding the folder.
 */
#include "download/archive/InstallRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "common/Diagnostics.h"
#include "common/Json.h"
#include "download/archive/Extraction.h"
#include "download/archive/FileEntryJson.h"
#include "download/archive/ZipArchive.h"
#include "platform/Files.h"
#include "remote/RemoteConfig.h"

namespace {

constexpr int recordVersion = 1;
// A million entries take about 220 MB with their hashes and stamps; anything larger is not a
// record of ours.
constexpr size_t maxRecordBytes = 512u << 20;

// The stamp's JSON holds no size: it comes from the file's own "size" member, which works because
// stampFiles keeps a stamp only when the size on disk equals the recorded one.
std::optional<FileStamp> readStamp(const rapidjson::Value& value, uint64_t size)
{
    if (!value.IsObject())
        return std::nullopt;
    const auto inode = numberMember<uint64_t>(value, "inode");
    const auto changed = numberMember<int64_t>(value, "ctime");
    const auto modified = numberMember<int64_t>(value, "mtime");
    if (!inode || !changed || !modified)
        return std::nullopt;
    // Filled by position: the modification time comes before the change time here, while the JSON
    // has "ctime" first.
    return FileStamp{size, *inode, *modified, *changed};
}

// An absent "sha256" or "stamp" leaves its field unset, but one that is present and malformed
// refuses the file, and through parseInstallRecord the whole record.
std::optional<RecordedFile> readFile(const rapidjson::Value& value)
{
    auto fields = readFileEntryFields(value);
    if (!fields)
        return std::nullopt;
    RecordedFile file{std::move(fields->name), fields->size, fields->crc32, {}, {}};
    if (const auto sha256 = value.FindMember("sha256"); sha256 != value.MemberEnd()) {
        if (!sha256->value.IsString() || !isSha256Text({sha256->value.GetString(), sha256->value.GetStringLength()}))
            return std::nullopt;
        file.sha256.assign(sha256->value.GetString(), sha256->value.GetStringLength());
    }
    if (const auto stamp = value.FindMember("stamp"); stamp != value.MemberEnd()) {
        file.stamp = readStamp(stamp->value, file.size);
        if (!file.stamp)
            return std::nullopt;
    }
    return file;
}

int64_t coarseNowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // One count of nanoseconds compares directly with changedNs: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Takes the stamp of every file in installDir that `files` names (one it cannot stat keeps none),
// then waits until the clock file systems stamp changes with has passed the newest change time
// among them: a file changed after that gets a later change time, never the recorded one.
void stampFiles(const std::string& installDir, std::vector<RecordedFile>& files)
{
    // An empty path would make open fail, so an empty installDir stands for the current folder.
    const int rootFd = ::open(installDir.empty() ? "." : installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        // Without the folder no stamp can be taken, and any that came in with the files are
        // cleared, as they would not be fresh. The archive is still recorded, just without stamps.
        for (RecordedFile& file : files)
            file.stamp.reset();
        return;
    }
    int64_t newest = 0;
    for (RecordedFile& file : files) {
        CZipEntry entry;
        entry.name = file.name;
        FileStamp stamp;
        if (stampInstalledFile(rootFd, entryTarget(entry), stamp) == FileCondition::Sound && stamp.size == file.size)
            file.stamp = stamp;
        else
            file.stamp.reset();
        if (file.stamp)
            newest = std::max(newest, file.stamp->changedNs);
    }
    ::close(rootFd);
    // One tick of the coarse clock is a few milliseconds; a clock that does not move keeps no stamp.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // An equal time does not count as passed, since another change within the same tick would get
    // the same change time. With no stamps newest is 0 and the loop ends at once. The deadline
    // uses the steady clock, so setting the wall clock back cannot stretch the wait.
    while (coarseNowNs() <= newest && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (coarseNowNs() <= newest) {
        // Only stamps the clock has not passed are dropped: with the clock at 100, a change time
        // of 99 stays and one of 100 goes.
        for (RecordedFile& file : files) {
            if (file.stamp && file.stamp->changedNs >= coarseNowNs())
                file.stamp.reset();
        }
    }
}

}  // namespace

std::string installRecordPath(const std::string& installDir)
{
    return installDir + "/" + installRecordName;
}

// Archives come out in the map's name order and files in list order, so equal records give equal
// text. An unknown hash or stamp is left out rather than written empty, because readFile would
// refuse an empty one.
std::string composeInstallRecord(const InstallRecord& record)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("version");
    writer.Int(recordVersion);
    writer.Key("archives");
    writer.StartObject();
    for (const auto& [archive, files] : record.archives) {
        writer.Key(archive.data(), static_cast<rapidjson::SizeType>(archive.size()));
        writer.StartArray();
        for (const RecordedFile& file : files) {
            writer.StartObject();
            writeFileEntryFields(writer, file.name, file.size, file.crc32);
            if (!file.sha256.empty()) {
                writer.Key("sha256");
                writer.String(file.sha256.data(), static_cast<rapidjson::SizeType>(file.sha256.size()));
            }
            if (file.stamp) {
                writer.Key("stamp");
                writer.StartObject();
                writer.Key("inode");
                writer.Uint64(file.stamp->inode);
                writer.Key("ctime");
                writer.Int64(file.stamp->changedNs);
                writer.Key("mtime");
                writer.Int64(file.stamp->modifiedNs);
                writer.EndObject();
            }
            writer.EndObject();
        }
        writer.EndArray();
    }
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

std::optional<InstallRecord> parseInstallRecord(std::string_view text)
{
    rapidjson::Document doc;
    if (!parseJson(doc, text, JsonText::WholeText) || !doc.IsObject())
        return std::nullopt;
    const auto version = doc.FindMember("version");
    const auto archives = doc.FindMember("archives");
    // Another version number is refused, not read as far as possible; recordArchiveInstalled then
    // sees a damaged record and starts a new one.
    if (version == doc.MemberEnd() || !version->value.IsInt() || version->value.GetInt() != recordVersion ||
        archives == doc.MemberEnd() || !archives->value.IsObject())
        return std::nullopt;
    InstallRecord record;
    for (const auto& archive : archives->value.GetObject()) {
        if (!archive.value.IsArray())
            return std::nullopt;
        std::vector<RecordedFile> files;
        files.reserve(archive.value.Size());
        for (const auto& value : archive.value.GetArray()) {
            auto file = readFile(value);
            if (!file)
                return std::nullopt;
            files.push_back(std::move(*file));
        }
        const std::string name(archive.name.GetString(), archive.name.GetStringLength());
        // RapidJSON keeps repeated keys as separate members, so a repeated archive shows only
        // here: emplace leaves the first list alone and reports false.
        if (!record.archives.emplace(name, std::move(files)).second)
            return std::nullopt;
    }
    return record;
}

// The kind of failure decides what recordArchiveInstalled does next: a missing or damaged record
// may be replaced, an unreadable one may not. A file above the size limit therefore counts as
// damaged.
InstallRecordRead readInstallRecord(const std::string& installDir)
{
    using Failure = InstallRecordRead::Failure;
    const FileReadResult read = readRegularFile(installRecordPath(installDir), maxRecordBytes);
    switch (read.failure) {
    case FileReadFailure::None:
        break;
    case FileReadFailure::Missing:
        return {Failure::Missing, {}};
    case FileReadFailure::TooLarge:
        return {Failure::Damaged, {}};
    default:
        return {Failure::Unreadable, {}};
    }
    auto record = parseInstallRecord(read.content);
    if (!record)
        return {Failure::Damaged, {}};
    return {Failure::None, std::move(*record)};
}

bool writeInstallRecord(const std::string& installDir, const InstallRecord& record)
{
    const std::string path = installRecordPath(installDir);
    removeReplacementLeftovers(path);
    return replaceFileAtomically(path, composeInstallRecord(record));
}

// The targets run parallel to the entries, and an empty one marks an entry that gets no file.
// Those are skipped, so positions in the result need not match positions in entries. A hash list
// shorter than entries leaves the remaining files without a hash.
std::vector<RecordedFile> placedFiles(const std::vector<CZipEntry>& entries, const std::vector<std::string>* sha256)
{
    const std::vector<std::vector<std::string>> targets = extractionTargets(entries);
    std::vector<RecordedFile> files;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!targets[i].empty())
            files.push_back(RecordedFile{entries[i].name,
                                         entries[i].size,
                                         entries[i].crc,
                                         sha256 && i < sha256->size() ? (*sha256)[i] : std::string(),
                                         {}});
    }
    return files;
}

// The path is worked out again from the recorded name with entryTarget, the same way stampFiles
// finds the file, so both always mean the same place.
std::optional<InstalledFile> installedFileOf(const RecordedFile& file)
{
    CZipEntry entry;
    entry.name = file.name;
    const std::vector<std::string> target = entryTarget(entry);
    if (target.empty())
        return std::nullopt;
    return InstalledFile{joinedTarget(target), file.size, file.crc32};
}

bool recordArchiveInstalled(const std::string& installDir, const std::string& archiveName,
                            std::vector<RecordedFile> files)
{
    InstallRecordRead read = readInstallRecord(installDir);
    switch (read.failure) {
    case InstallRecordRead::Failure::None:
    case InstallRecordRead::Failure::Missing:
        break;
    case InstallRecordRead::Failure::Damaged:
        diagnostic("%s: the install record is damaged; it starts anew, and the archives it named are no longer "
                   "known\n",
                   archiveName.c_str());
        break;
    // Stops before anything is written: the record may be intact though it cannot be read now, and
    // replacing it would lose the lists of the other archives.
    case InstallRecordRead::Failure::Unreadable:
        diagnostic("%s: the install record %s cannot be read\n", archiveName.c_str(),
                   installRecordPath(installDir).c_str());
        return false;
    }
    stampFiles(installDir, files);
    // Replaces the archive's former list whole. A caller that needs the old list, to find files
    // the new version dropped, must read it before this call.
    read.record.archives[archiveName] = std::move(files);
    if (writeInstallRecord(installDir, read.record))
        return true;
    diagnostic("%s: the install record %s cannot be written\n", archiveName.c_str(),
               installRecordPath(installDir).c_str());
    return false;
}
