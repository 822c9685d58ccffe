#include "launch/SettingsFile.h"

#include <cerrno>
#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/Diagnostics.h"
#include "common/Json.h"
#include "common/Utils.h"
#include "launch/LauncherState.h"
#include "platform/Files.h"

namespace {

const std::string settingsFileName = std::string(gameCode) + ".ini";
// The list of completed names makes the file grow with the game; no game comes near this.
constexpr size_t maxSettingsFileBytes = 64 << 20;

// A file of the wrong shape counts like a malformed one: it resumes nothing and changes nothing.
bool wellShaped(const rapidjson::Document& doc)
{
    if (!doc.IsObject())
        return false;
    if (auto it = doc.FindMember("downloadMode"); it != doc.MemberEnd() && !it->value.IsInt())
        return false;
    for (const char* list : {"dcomplete", "uninstall"}) {
        if (auto it = doc.FindMember(list); it != doc.MemberEnd() && it->value.IsArray()) {
            for (const auto& name : it->value.GetArray()) {
                if (!name.IsString())
                    return false;
            }
        }
    }
    if (auto it = doc.FindMember("dir"); it != doc.MemberEnd()) {
        if (!it->value.IsString() ||
            !tryUtf8ToWide(std::string_view(it->value.GetString(), it->value.GetStringLength())))
            return false;
    }
    return true;
}

}  // namespace

const std::string& settingsFilePath()
{
    return settingsFileName;
}

std::string readSettingsFile()
{
    // A run killed while it replaced the file left its temporary file beside it.
    removeReplacementLeftovers(settingsFileName);
    const FileReadResult read = readRegularFile(settingsFileName, maxSettingsFileBytes);
    if (read.failure == FileReadFailure::Missing)
        return {};
    if (!read) {
        // Not a file of ours (a folder, a FIFO, a device, a file far too large) is unusable like
        // one that cannot be read.
        const int code = read.error ? read.error : read.failure == FileReadFailure::TooLarge ? EFBIG : EINVAL;
        diagnostic("Terminal failure: Unable to read from file.\n GetLastError=%08x\n", static_cast<unsigned>(code));
        flushDiagnostics();
        return {};
    }
    std::string content = read.content;
    // The text ends at its first zero byte.
    if (const auto zero = content.find('\0'); zero != std::string::npos)
        content.resize(zero);
    return content;
}

bool applySettings(const std::string& text)
{
    // Up to its first zero byte, and a byte-order mark makes the file malformed.
    rapidjson::Document doc;
    if (!parseJson(doc, text, JsonText::UpToZero) || !wellShaped(doc))
        return false;

    bool modeMatches = true;
    if (auto it = doc.FindMember("downloadMode"); it != doc.MemberEnd())
        modeMatches = it->value.GetInt() == launcherState.downloadMode;

    if (auto it = doc.FindMember("dcomplete"); it != doc.MemberEnd() && modeMatches && it->value.IsArray()) {
        for (const auto& name : it->value.GetArray())
            launcherState.completedFiles.emplace_back(name.GetString(), name.GetStringLength());
    }

    if (auto it = doc.FindMember("dir"); it != doc.MemberEnd() && modeMatches) {
        launcherState.installDir = utf8ToWide(std::string_view(it->value.GetString(), it->value.GetStringLength()));
        return true;
    }
    return false;
}

namespace {

std::vector<std::string> namesIn(const rapidjson::Document& doc, const char* member)
{
    std::vector<std::string> names;
    if (auto it = doc.FindMember(member); it != doc.MemberEnd() && it->value.IsArray()) {
        for (const auto& name : it->value.GetArray())
            names.emplace_back(name.GetString(), name.GetStringLength());
    }
    return names;
}

std::string compose(int32_t mode, const std::wstring& folder, const char* listName,
                    const std::vector<std::string>* list)
{
    // RapidJSON's writer gives exactly the file's form: no blanks, \" and \\, the short escapes
    // of \b \t \n \f \r, \u00XX (upper-case) for the other control characters, and every other
    // byte (the slash and UTF-8 included) unchanged.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("downloadMode");
    writer.Int(mode);
    writer.Key("dir");
    const std::string dir = wideToUtf8(folder);
    writer.String(dir.data(), static_cast<rapidjson::SizeType>(dir.size()));
    if (list) {
        writer.Key(listName);
        writer.StartArray();
        for (const auto& name : *list)
            writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        writer.EndArray();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::optional<RecordedInstall> readRecordedInstall(const std::string& text)
{
    rapidjson::Document doc;
    if (!parseJson(doc, text, JsonText::UpToZero) || !wellShaped(doc))
        return std::nullopt;
    const auto dir = doc.FindMember("dir");
    if (dir == doc.MemberEnd())
        return std::nullopt;
    RecordedInstall recorded;
    if (auto it = doc.FindMember("downloadMode"); it != doc.MemberEnd())
        recorded.mode = it->value.GetInt();
    recorded.folder = utf8ToWide(std::string_view(dir->value.GetString(), dir->value.GetStringLength()));
    recorded.completed = namesIn(doc, "dcomplete");
    recorded.uninstalling = namesIn(doc, "uninstall");
    return recorded;
}

std::optional<std::string> settingsWithFolder(const std::string& text, const std::wstring& folder)
{
    rapidjson::Document doc;
    if (!parseJson(doc, text, JsonText::UpToZero) || !wellShaped(doc) || !doc.HasMember("dir"))
        return std::nullopt;
    const std::string dir = wideToUtf8(folder);
    doc["dir"].SetString(dir.data(), static_cast<rapidjson::SizeType>(dir.size()), doc.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string composeUninstallingText(int32_t mode, const std::wstring& folder, const std::vector<std::string>& archives)
{
    return compose(mode, folder, "uninstall", &archives);
}

std::string composeSettingsText(int32_t mode, const std::wstring& folder, const std::vector<std::string>* completed)
{
    return compose(mode, folder, "dcomplete", completed);
}

void writeSettingsFile(const std::string& text)
{
    FileReplaceFailure failure;
    if (replaceFileAtomically(settingsFileName, text, &failure))
        return;
    // A folder that takes no new file is not reported; a write that failed is.
    if (failure == FileReplaceFailure::CannotWrite) {
        diagnostic("Terminal failure: Unable to write to file.\n");
        flushDiagnostics();
    }
}
