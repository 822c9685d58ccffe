#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CZipArchive;

// Extracts installDir/archiveName into installDir. True when every entry that should be written
// was written intact and is on disk (entries skipped on purpose do not count as failures): only
// then may the caller record the archive as done and delete it. False when the archive cannot be
// opened or any file failed; files already written stay. Download worker only: it publishes its
// progress through progressPercent and detailText.
bool unzipToFolder(const std::wstring& archiveName, const std::wstring& installDir);

// Writes every file entry of the open archive below folder (UTF-8), creating the folders their names
// contain. Skipped on purpose, without failing: directory entries, encrypted entries, names with a
// ".." component or a drive prefix ("C:"), and the installer's own names (a name component that
// starts with CZipArchive::temporaryPrefix, the lock file InstallLock::fileName at the top).
// Nothing is written outside folder, and no symbolic link below it is followed. Same result as
// unzipToFolder.
bool extractAllEntries(CZipArchive& archive, const std::string& folder);

// Removes the temporary files that an interrupted extraction into folder left at its top (regular
// files named CZipArchive::temporaryPrefix...".part"); returns how many. Only for a folder that
// nobody extracts into meanwhile: the caller holds its InstallLock.
size_t removeExtractionLeftovers(const std::string& folder);

// folder + "/" + entryName with one leading separator of the name dropped and every backslash of the
// name read as a separator. An empty name gives folder unchanged.
std::string joinArchivePath(const std::string& folder, const std::string& entryName);

// progressPercent after `handled` of `count` entries. Computed in single precision, so 29 of 100
// gives 28.
int32_t extractionPercent(int64_t handled, int64_t count);
