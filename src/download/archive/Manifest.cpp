/*
 * Converts a manifest between JSON text and its entries, and compares it with the records of an
 * archive's directory. Parsing is all or nothing: one bad entry or repeated name rejects the whole
 * text. Reading and writing share the name, size and CRC-32 fields through a common helper pair
 * and add the SHA-256 here, so a change to the form must be made on both sides.
 */
#include "download/archive/Manifest.h"

#include <map>

#include "common/Json.h"
#include "download/archive/FileEntryJson.h"
#include "remote/RemoteConfig.h"

namespace {

std::optional<ManifestEntry> readEntry(const rapidjson::Value& value)
{
    auto file = readFileEntryFields(value);
    if (!file)
        return std::nullopt;
    const auto sha256 = value.FindMember("sha256");
    if (sha256 == value.MemberEnd() || !sha256->value.IsString())
        return std::nullopt;
    // The explicit length keeps a zero byte inside the JSON string, so the check below sees the
    // whole value and not a shortened one.
    ManifestEntry entry{std::move(file->name), file->size, file->crc32,
                        std::string(sha256->value.GetString(), sha256->value.GetStringLength())};
    if (!isSha256Text(entry.sha256))
        return std::nullopt;
    return entry;
}

}  // namespace

bool isFileEntry(const CZipEntry& entry)
{
    // The empty test must come before back(), which is undefined on an empty string.
    return !entry.isDirectory && !entry.name.empty() && entry.name.back() != '/';
}

std::optional<Manifest> parseManifest(std::string_view text)
{
    // Tested before parsing, so an oversized text costs no document tree.
    if (text.size() > maxManifestBytes)
        return std::nullopt;
    rapidjson::Document doc;
    if (!parseJson(doc, text, JsonText::WholeText) || !doc.IsObject())
        return std::nullopt;
    const auto entries = doc.FindMember("entries");
    if (entries == doc.MemberEnd() || !entries->value.IsArray())
        return std::nullopt;
    Manifest manifest;
    std::map<std::string_view, bool> names;
    manifest.entries.reserve(entries->value.Size());
    for (const auto& value : entries->value.GetArray()) {
        auto entry = readEntry(value);
        if (!entry)
            return std::nullopt;
        manifest.entries.push_back(std::move(*entry));
    }
    // A second pass, because the map's keys are views into the entries' own strings: they are
    // taken once the vector is filled and nothing moves any more.
    for (const ManifestEntry& entry : manifest.entries) {
        if (!names.emplace(entry.name, true).second)
            return std::nullopt;
    }
    return manifest;
}

std::string composeManifest(const Manifest& manifest)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("entries");
    writer.StartArray();
    for (const ManifestEntry& entry : manifest.entries) {
        writer.StartObject();
        writeFileEntryFields(writer, entry.name, entry.size, entry.crc32);
        writer.Key("sha256");
        writer.String(entry.sha256.data(), static_cast<rapidjson::SizeType>(entry.sha256.size()));
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

std::map<std::string_view, const ManifestEntry*> manifestByName(const Manifest& manifest)
{
    std::map<std::string_view, const ManifestEntry*> byName;
    // emplace keeps the first of two equal names; parseManifest refuses such a list, but a
    // Manifest built in code may hold one.
    for (const ManifestEntry& entry : manifest.entries)
        byName.emplace(entry.name, &entry);
    return byName;
}

Outcome manifestAgrees(const Manifest& manifest, const std::vector<DirectoryEntry>& directory)
{
    const auto listed = manifestByName(manifest);
    size_t files = 0;
    for (const DirectoryEntry& record : directory) {
        const CZipEntry& entry = record.entry;
        if (!isFileEntry(entry))
            continue;
        ++files;
        const auto it = listed.find(entry.name);
        if (it == listed.end())
            return Failure{entry.name + " is not in the manifest"};
        if (it->second->size != entry.size || it->second->crc32 != entry.crc)
            return Failure{entry.name + " has another size or CRC-32 than the manifest gives"};
    }
    // The loop catches files the manifest lacks; the count catches the reverse. With a and b in
    // the directory and a, b and c listed, the loop passes but 2 differs from 3.
    if (files != manifest.entries.size())
        return Failure{"the manifest lists entries the archive does not hold (or one twice)"};
    return {};
}
