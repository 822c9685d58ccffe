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
    if (auto it = doc.FindMember("dcomplete"); it != doc.MemberEnd() && it->value.IsArray()) {
        for (const auto& name : it->value.GetArray()) {
            if (!name.IsString())
                return false;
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

std::string composeSettingsText(int32_t mode, const std::wstring& folder, const std::vector<std::string>* completed)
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
    if (completed) {
        writer.Key("dcomplete");
        writer.StartArray();
        for (const auto& name : *completed)
            writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        writer.EndArray();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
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
