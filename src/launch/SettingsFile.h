#pragma once

#include <cstdint>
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
