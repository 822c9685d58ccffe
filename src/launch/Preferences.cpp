/*
 * Locates, loads and saves the player's choices as a small JSON object. The path comes from the
 * environment and is handed to the reader and the writer, which both give up at once when it is
 * empty. Reading yields either a complete set of values or nothing, while writing replaces the
 * whole file.
 */
#include "launch/Preferences.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <rapidjson/document.h>

#include "common/Json.h"
#include "launch/Deployment.h"
#include "platform/Files.h"

namespace {

constexpr const char* fileName = "preferences.json";
// A preferences file is a few dozen bytes; anything far larger is no file of ours.
constexpr size_t maxFileBytes = 64 << 10;

// One limit member: absent keeps the default; present it must be a whole number from 0 up.
bool readLimit(const rapidjson::Document& doc, const char* name, int64_t& into)
{
    const auto member = doc.FindMember(name);
    if (member == doc.MemberEnd())
        return true;
    // IsInt64 also turns away 1.5, a quoted "5" and numbers beyond the 64-bit signed range.
    if (!member->value.IsInt64() || member->value.GetInt64() < 0)
        return false;
    into = member->value.GetInt64();
    return true;
}

}  // namespace

std::string preferencesPath()
{
    DeploymentSearchEnvironment where;
    // getenv gives null for an unset variable, which must not reach a std::string; the field then
    // stays empty.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
        where.xdgConfigHome = xdg;
    if (const char* home = std::getenv("HOME"))
        where.home = home;
    const std::string folder = userConfigFolder(where);
    return folder.empty() ? std::string() : folder + "/" + fileName;
}

std::optional<Preferences> readPreferences(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    removeReplacementLeftovers(path);  // of a run killed while it saved a choice
    const FileReadResult read = readRegularFile(path, maxFileBytes);
    if (!read)
        return std::nullopt;
    const std::string& text = read.content;
    rapidjson::Document doc;
    if (!parseJson(doc, text, JsonText::WholeText) || !doc.IsObject())
        return std::nullopt;
    Preferences preferences;
    // One bad limit rejects the whole file, its language included, whereas an unknown language
    // below only leaves that choice unset.
    if (!readLimit(doc, "downloadRateLimit", preferences.downloadRateLimit) ||
        !readLimit(doc, "uploadRateLimit", preferences.uploadRateLimit))
        return std::nullopt;
    const auto language = doc.FindMember("language");
    if (language != doc.MemberEnd() && language->value.IsString()) {
        const std::string name(language->value.GetString(), language->value.GetStringLength());
        if (TextLanguage known; parseLanguageName(name, known))
            preferences.language = known;
    }
    return preferences;
}

bool writePreferences(const std::string& path, const Preferences& preferences)
{
    if (path.empty())
        return false;
    // A failure here is not reported by itself; the result rests on the replacement below.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // Joined without escaping, so language names must hold no quotes or backslashes. With no
    // language chosen, limits 5242880 and 0 give {"downloadRateLimit":5242880,"uploadRateLimit":0}
    // and a newline.
    const std::string text =
        "{\"downloadRateLimit\":" + std::to_string(preferences.downloadRateLimit) +
        ",\"uploadRateLimit\":" + std::to_string(preferences.uploadRateLimit) +
        (preferences.language ? ",\"language\":\"" + languageName(*preferences.language) + "\"" : "") + "}\n";
    return replaceFileAtomically(path, text);
}
