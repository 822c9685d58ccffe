#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The local settings file "VOXANE.ini" in the current directory: compact UTF-8 JSON.
// Read once by the startup worker; written by the startup worker, then by the download worker.

std::string readSettingsFile();                 // whole file; empty when missing or unreadable
bool applySettings(const std::string& text);    // true when the installation can resume
std::string composeSettingsText(int32_t mode, const std::wstring& folder, const std::vector<std::string>* completed);
void writeSettingsFile(const std::string& text);  // atomic replacement
