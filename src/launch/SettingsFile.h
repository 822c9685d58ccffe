#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The local settings file "VOXANE.ini" in the current directory: compact UTF-8 JSON.
// Read once by the startup worker; written by the startup worker, then by the download worker,
// one version at a time.

// The file's path: "VOXANE.ini", in the current directory.
const std::string& settingsFilePath();

// The whole file up to its first zero byte; empty when it is missing or cannot be read (a failed
// read is printed).
std::string readSettingsFile();

// Moves what the text holds into launcherState (completedFiles, installDir); true when the
// installation can resume. A text that is not JSON, or a document of the wrong shape (not an
// object, a "downloadMode" that is not a 32-bit integer, a "dir" or "dcomplete" element that is
// not a string, a "dir" that is not UTF-8), resumes nothing and changes nothing.
bool applySettings(const std::string& text);

// The file's compact text; without a list the "dcomplete" member is left out.
std::string composeSettingsText(int32_t mode, const std::wstring& folder, const std::vector<std::string>* completed);

// Replaces the file atomically: a reader, or the next run after a crash, finds the previous
// version or this one, never a cut one. A failed write is printed; a folder in which no file can
// be created is not.
void writeSettingsFile(const std::string& text);

// What the file records, read without the delivery configuration (applySettings needs its mode).
struct RecordedInstall {
    std::optional<int32_t> mode;            // "downloadMode"
    std::wstring folder;                    // "dir"
    std::vector<std::string> completed;     // "dcomplete"
    std::vector<std::string> uninstalling;  // "uninstall": an uninstall under way (see Uninstall.h)
};
// nullopt for a text applySettings would refuse, or one that names no folder.
std::optional<RecordedInstall> readRecordedInstall(const std::string& text);

// The text with "dir" set to folder and every other member kept as it was; nullopt for a text
// readRecordedInstall refuses. What a move of the install folder writes.
std::optional<std::string> settingsWithFolder(const std::string& text, const std::wstring& folder);

// The file of an uninstall under way: the mode and the folder, and the archives whose files are
// being removed under "uninstall" in place of "dcomplete", so that no run takes the half-removed
// folder for a complete install (a delivery started from it fetches the game again).
std::string composeUninstallingText(int32_t mode, const std::wstring& folder, const std::vector<std::string>& archives);
