#pragma once

#include <string>

// Extracts installDir/archiveName into installDir. True when every entry that should be written
// was written intact (entries skipped on purpose do not count as failures). Download worker only.
bool unzipToFolder(const std::wstring& archiveName, const std::wstring& installDir);
