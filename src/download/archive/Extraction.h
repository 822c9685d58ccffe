#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CZipArchive;
class InstallFolder;
class StreamExtraction;
struct CZipEntry;
struct RecordedFile;

// Extracts installDir/archiveName into installDir. True when every entry that should be written
// was written intact and is on disk (entries skipped on purpose do not count as failures): only
// then may the caller record the archive as done and delete it. False when the archive cannot be
// opened or any file failed; files already written stay. Download worker only: it publishes its
// progress through progressPercent and detailText.
//
// stream, when given, is the StreamExtraction that followed the archive while it downloaded: it is
// finished first, and every file it holds that the central directory confirms is put in place
// instead of being extracted again (see extractAllEntries). placed, when given, gets what the
// archive put in place (placedFiles) once the result is true.
bool unzipToFolder(const std::wstring& archiveName, const std::wstring& installDir, StreamExtraction* stream = nullptr,
                   std::vector<RecordedFile>* placed = nullptr);

// unzipToFolder with the install folder as the core hands it on: the archive at
// folder.archivePath(archiveName) (UTF-8), extracted into folder.
bool unzipToFolder(const InstallFolder& folder, const std::string& archiveName, StreamExtraction* stream = nullptr,
                   std::vector<RecordedFile>* placed = nullptr);

// Writes every file entry of the open archive below folder (UTF-8), creating the folders their names
// contain. Skipped on purpose, without failing: directory entries, encrypted entries, names with a
// ".." component or a drive prefix ("C:"), and the installer's own names (a name component that
// starts with CZipArchive::temporaryPrefix, the lock file InstallLock::fileName at the top). Each
// entry with content that is skipped gets one diagnostic line with its SkipReason and counts in
// launcherState.skippedEntries.
// Nothing is written outside folder, and no symbolic link below it is followed. Same result as
// unzipToFolder.
//
// With a finished stream: the directory is authoritative. An entry to be written whose record
// matches what the stream read at its local header offset (the same name, method, sizes, CRC-32
// and time) gets the stream's checked file; every other one is extracted from the archive. A file
// the stream holds that no such entry takes is removed. The progress counts every entry, the
// placed ones first.
bool extractAllEntries(CZipArchive& archive, const std::string& folder, StreamExtraction* stream = nullptr);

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

// Why an entry with content is not written.
enum class SkipReason {
    None,          // written (or a directory entry, which holds nothing to write)
    Encrypted,     // an encrypted entry
    LeavesFolder,  // a ".." component or a drive prefix
    NoFileName,    // the name names no file ("", ".", a trailing separator)
    Reserved,      // one of the installer's own names
};
// The reason as the skip line says it ("the name is reserved for the installer's own files").
const char* skipReasonText(SkipReason reason);

// Where extraction writes each of entries (index order): entryTarget, or an empty list for every
// entry but the last that leads to a given file, so that the result does not depend on the order
// in which writers finish. skipped, when given, gets each entry's reason. Pure.
std::vector<std::vector<std::string>> extractionTargets(const std::vector<CZipEntry>& entries,
                                                        std::vector<SkipReason>* skipped = nullptr);
// Where extraction writes an entry: the folders and the file name below the extraction folder, or
// an empty list when the entry is skipped on purpose (a directory entry, an encrypted entry, a
// name that leaves the folder, one that names no file, or one of the installer's own names);
// skipped, when given, says why (None for a directory entry). Verification maps entries to
// installed files through the same function, so both agree on every name. Pure.
std::vector<std::string> entryTarget(const CZipEntry& entry, SkipReason* skipped = nullptr);
// target's parts joined with "/": the file's path relative to the extraction folder.
std::string joinedTarget(const std::vector<std::string>& target);
// Opens the folder that holds target's last part below rootFd, every level with O_NOFOLLOW, so
// nothing an entry names can lead out of the root; with create, missing levels are made on the
// way. Returns rootFd itself for a file at the top, -1 on failure; the caller closes any other
// descriptor.
int openEntryFolder(int rootFd, const std::vector<std::string>& target, bool create = true);
// Why openEntryFolder failed, from the errno it left: "its folder cannot be made" when a level is
// missing, else what stands in the way or why the folder cannot be opened.
std::string entryFolderProblem(int error);
// The folder of the last target asked for, kept open for the targets after it: the entries of a
// folder mostly follow each other, and opening one level by level costs more system calls than
// writing a small file. One thread uses an instance.
class OpenFolder {
public:
    explicit OpenFolder(int rootFd) : rootFd_(rootFd) {}
    ~OpenFolder() { close(); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // openEntryFolder(rootFd, target, true), or the folder already open when it is the same one.
    // -1 when it cannot be opened; the descriptor stays the instance's.
    int of(const std::vector<std::string>& target);
    // temporaryFolderFor(rootFd, the open folder).
    int temporaryFolder() const { return temporaryFd_; }
    void close();

private:
    const int rootFd_;
    std::vector<std::string> parts_;  // the open folder's path below the root
    int fd_ = -1;
    int temporaryFd_ = -1;
};

// The folder in which the temporary file for a file in parentFd is made: rootFd, where
// removeExtractionLeftovers finds what an interrupted run leaves, unless parentFd lies on another
// mount (-1: parentFd itself).
int temporaryFolderFor(int rootFd, int parentFd);
