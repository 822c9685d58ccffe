#include "download/archive/InstallRecord.h"

#include "common/Diagnostics.h"
#include "common/Json.h"
#include "download/archive/Extraction.h"
#include "download/archive/FileEntryJson.h"
#include "download/archive/ZipArchive.h"
#include "platform/Files.h"

namespace {

constexpr int recordVersion = 1;
// A million entries take about 80 MB; anything larger is not a record of ours.
constexpr size_t maxRecordBytes = 256u << 20;

std::optional<RecordedFile> readFile(const rapidjson::Value& value)
{
    auto file = readFileEntryFields(value);
    if (!file)
        return std::nullopt;
    return RecordedFile{std::move(file->name), file->size, file->crc32};
}

}  // namespace

std::string installRecordPath(const std::string& installDir)
{
    return installDir + "/" + installRecordName;
}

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
        if (!record.archives.emplace(name, std::move(files)).second)
            return std::nullopt;
    }
    return record;
}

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

std::vector<RecordedFile> placedFiles(const std::vector<CZipEntry>& entries)
{
    const std::vector<std::vector<std::string>> targets = extractionTargets(entries);
    std::vector<RecordedFile> files;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!targets[i].empty())
            files.push_back(RecordedFile{entries[i].name, entries[i].size, entries[i].crc});
    }
    return files;
}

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
    case InstallRecordRead::Failure::Unreadable:
        diagnostic("%s: the install record %s cannot be read\n", archiveName.c_str(),
                   installRecordPath(installDir).c_str());
        return false;
    }
    read.record.archives[archiveName] = std::move(files);
    if (writeInstallRecord(installDir, read.record))
        return true;
    diagnostic("%s: the install record %s cannot be written\n", archiveName.c_str(),
               installRecordPath(installDir).c_str());
    return false;
}
