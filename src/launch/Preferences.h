#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Texts.h"

// The window's own preferences: the player's speed limits and language, remembered between runs in
// "preferences.json" in the user's configuration folder ($XDG_CONFIG_HOME/voxane-downloader/, or
// ~/.config/voxane-downloader/ when XDG_CONFIG_HOME is unset or not absolute). Never in VOXANE.ini,
// which belongs to the install. A compact JSON object:
//   {"downloadRateLimit": 5242880, "uploadRateLimit": 0, "language": "en"}
// in bytes per second, 0 for no limit; the language, "zh_TW" or "en", only once the player chose
// one in the menu (until then the environment decides). Callable from any thread; the window reads the file once at
// its start and writes it when the player changes a choice.
struct Preferences {
    int64_t downloadRateLimit = 0;
    int64_t uploadRateLimit = 0;
    std::optional<TextLanguage> language = std::nullopt;  // not chosen yet

    bool operator==(const Preferences&) const = default;
};

// The file's path, empty when neither XDG_CONFIG_HOME (absolute) nor HOME says where it goes.
std::string preferencesPath();

// The preferences the file at path holds. A missing, unreadable or damaged file (not a JSON
// object, a limit that is not a whole number of bytes per second from 0 up) gives nullopt: the
// caller keeps the defaults and leaves the file as it is until the player changes a choice.
// Members that are not ours are ignored; one that is left out keeps its default, and so does a
// language this program does not know (one a later version wrote).
std::optional<Preferences> readPreferences(const std::string& path);

// Replaces the file at path (its folder made when missing) atomically, as the settings file is
// replaced. False when it could not be written; the old file is then untouched.
bool writePreferences(const std::string& path, const Preferences& preferences);
