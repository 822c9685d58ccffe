/*
 * Converts between a JSON object's three shared members and plain fields, refusing the whole
 * object rather than filling in a default for a member that is missing or mistyped.
 */
#include "download/archive/FileEntryJson.h"

std::optional<FileEntryFields> readFileEntryFields(const rapidjson::Value& value)
{
    if (!value.IsObject())
        return std::nullopt;
    const auto name = value.FindMember("name");
    const auto size = value.FindMember("size");
    const auto crc = value.FindMember("crc32");
    // IsUint64 and IsUint are false for negative, fractional and too large numbers, so a crc32 of
    // 4294967296 is refused instead of being cut down to 0.
    if (name == value.MemberEnd() || !name->value.IsString() || name->value.GetStringLength() == 0 ||
        size == value.MemberEnd() || !size->value.IsUint64() || crc == value.MemberEnd() || !crc->value.IsUint())
        return std::nullopt;
    return FileEntryFields{std::string(name->value.GetString(), name->value.GetStringLength()), size->value.GetUint64(),
                           crc->value.GetUint()};
}

void writeFileEntryFields(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& name, uint64_t size,
                          uint32_t crc32)
{
    writer.Key("name");
    writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    writer.Key("size");
    writer.Uint64(size);
    writer.Key("crc32");
    writer.Uint(crc32);
}
