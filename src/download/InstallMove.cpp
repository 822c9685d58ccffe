/*
 * Moves the recorded install folder to another place, keeping a journal on disk from which a later
 * run settles a move that was cut short. runMove settles such a move first, checks both places,
 * takes the folder's lock and checks again. Within one file system it renames the folder;
 * otherwise it copies into a staging folder beside the target, compares the copy with the
 * checksums taken while reading, and renames it into place. The folder named in the settings file
 * decides which place is the install, so the old one is deleted only after that file is rewritten.
 * Failures go into the caller's MoveReport; progress and stop requests go through the shared
 * launcherState.
 */
#include "download/InstallMove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Json.h"
#include "common/Outcome.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/DownloadWorker.h"
#include "download/RangedDownloader.h"
#include "download/archive/Inflater.h"
#include "download/archive/InstallFolder.h"
#include "download/archive/InstalledFiles.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "platform/Disk.h"
#include "platform/Files.h"
#include "platform/InstallLock.h"

namespace {

namespace fs = std::filesystem;

// A relative path, so the journal lies in the working directory; removeJournal flushes "." for
// that reason.
const std::string journalName = std::string(gameCode) + ".move";
constexpr size_t copyBufferBytes = 1 << 20;
constexpr size_t maxJournalBytes = 1 << 20;

// What is needed to settle a move that was cut short. from and to are kept as the texts that are
// later compared with the folder in the settings file.
struct Journal {
    std::string from, to, staging;  // staging empty: a rename
};

// Has to succeed before the install folder is renamed or copied; runMove gives up when it returns
// false.
bool writeJournal(const Journal& journal)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [key, value] :
         {std::pair{"from", &journal.from}, std::pair{"to", &journal.to}, std::pair{"staging", &journal.staging}}) {
        writer.Key(key);
        writer.String(value->data(), static_cast<rapidjson::SizeType>(value->size()));
    }
    writer.EndObject();
    return replaceFileAtomically(moveJournalPath(), std::string_view(buffer.GetString(), buffer.GetSize()));
}

// nullopt means there is no journal to act on. An empty Journal means one was read but makes no
// sense: its empty paths match no folder, so finishInterruptedMove only removes it.
std::optional<Journal> readJournal()
{
    const FileReadResult read = readRegularFile(moveJournalPath(), maxJournalBytes);
    if (!read)
        return std::nullopt;
    rapidjson::Document doc;
    if (!parseJson(doc, read.content, JsonText::WholeText) || !doc.IsObject())
        return Journal{};  // unreadable: only removed
    Journal journal;
    for (const auto& [key, value] :
         {std::pair{"from", &journal.from}, std::pair{"to", &journal.to}, std::pair{"staging", &journal.staging}}) {
        // A member that is missing or not a string stays empty, and finishInterruptedMove deletes
        // nothing for an empty path.
        if (auto it = doc.FindMember(key); it != doc.MemberEnd() && it->value.IsString())
            value->assign(it->value.GetString(), it->value.GetStringLength());
    }
    return journal;
}

// Flushes a folder's own entries (a rename into or out of it) to the disk.
void syncFolder(const fs::path& folder)
{
    // A bare file name has an empty parent path, which stands for the working directory. A folder
    // that cannot be opened is passed over, since the flush is an extra against power loss and not
    // a condition of the move.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void removeJournal()
{
    ::unlink(moveJournalPath().c_str());
    // Without this flush a power loss could bring the removed journal back.
    syncFolder(".");
}

// Climbs until it meets a folder that exists, so that a target not made yet can be asked for its
// device and free space: with only /data present, /data/games/x gives /data. The root has no
// relative part, which ends the climb.
fs::path nearestExistingFolder(fs::path folder)
{
    std::error_code error;
    while (folder.has_relative_path() && !fs::is_directory(folder, error))
        folder = folder.parent_path();
    return folder;
}

// The constant false lets a caller record the failure and return it in one statement.
bool fail(MoveReport& report, MoveFailure failure, std::string detail)
{
    report.failure = failure;
    report.detail = std::move(detail);
    return false;
}

std::string errorText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// The checks that need no change: where the install is, and whether `to` can take it.
bool checkPlaces(const fs::path& from, const fs::path& to, MoveReport& report)
{
    std::error_code error;
    // The path itself is examined without following it, so a link standing in the install folder's
    // place is refused.
    if (!fs::is_directory(fs::symlink_status(from, error)))
        return fail(report, MoveFailure::NoInstall, "the install folder " + from.string() + " does not exist");
    const fs::path realFrom = fs::canonical(from, error);
    // The weak form resolves the part of the path that exists and keeps the rest, so a target that
    // is not there yet can be compared too.
    const fs::path realTo = fs::weakly_canonical(to, error);
    if (error)
        return fail(report, MoveFailure::CannotMake, to.string() + " cannot be used (" + error.message() + ")");
    // True when outer's components run out first and inner still has some left. Comparing whole
    // components keeps /games/voxane2 from counting as inside /games/voxane, which a comparison of
    // text prefixes would get wrong.
    const auto inside = [](const fs::path& inner, const fs::path& outer) {
        const auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
        return o == outer.end() && i != inner.end();
    };
    if (realTo == realFrom)
        return fail(report, MoveFailure::SameFolder, "the game is in " + from.string() + " already");
    // A folder cannot be renamed into itself, and a copy would walk into its own output.
    if (inside(realTo, realFrom))
        return fail(report, MoveFailure::InsideOld, to.string() + " lies inside the install folder " + from.string());
    const auto status = fs::symlink_status(to, error);
    // Nothing at the target is fine, and so is an empty folder, because rename() can put a
    // directory in the place of an empty one. A link is refused even when it leads to a folder.
    if (fs::exists(status)) {
        if (!fs::is_directory(status))
            return fail(report, MoveFailure::NotAFolder, to.string() + " is not a folder");
        if (!fs::is_empty(to, error) || error)
            return fail(report, MoveFailure::NotEmpty,
                        to.string() + " is not empty; name a new folder or an empty one");
    }
    return true;
}

// One file read and copied with its CRC-32 (into copied), then given the original's mode and times.
// A stop fails it without a reason.
Outcome copyFile(const fs::path& source, const fs::path& target, InstalledFile& copied)
{
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since the tree walk
    // looked at it.
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return Failure{source.string() + " cannot be read (" + errorText(errno) + ")"};
    struct stat info {};
    ::fstat(in, &info);
    // O_EXCL refuses a file that is already there instead of overwriting it. The process's umask
    // may take bits off the mode given here, so fchmod sets it again at the end.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        // Kept because the close that follows may change errno.
        const int error = errno;
        ::close(in);
        return Failure{target.string() + " cannot be made (" + errorText(error) + ")"};
    }
    std::string why;
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(copyBufferBytes);
    uint32_t crc = 0;
    uint64_t size = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = source.string() + " cannot be read (" + errorText(errno) + ")";
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (!writeAll(out, std::string_view(buffer.data(), static_cast<size_t>(got)))) {
            why = target.string() + " cannot be written (" + errorText(errno) + ")";
            ok = false;
            break;
        }
        // Computed from the very bytes that were written, so the original is read once; checkCopy
        // later compares the copy with this value.
        crc = crc32Update(crc, buffer.data(), static_cast<size_t>(got));
        size += static_cast<uint64_t>(got);
        // Asked after every buffer, so a stop takes effect within 1 MiB even in the middle of a
        // large file.
        if (stopIsRequested()) {
            ok = false;
            break;
        }
    }
    // Set after the last write, which would otherwise leave its own modification time. The values
    // come from the stat made before reading, since reading may change the original's access time.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(out, times);
    ::fchmod(out, info.st_mode & 07777);
    ::close(in);
    // A write error can surface as late as close(), so it counts as a failure too, unless an
    // earlier one has already given the reason.
    if (::close(out) != 0 && ok) {
        why = target.string() + " cannot be written (" + errorText(errno) + ")";
        ok = false;
    }
    copied.size = size;
    copied.crc32 = crc;
    if (!ok)
        return Failure{why};
    return {};
}

// Copies the install folder's tree into staging (made here), leaving out the lock file. Returns the
// files copied, with the size and CRC-32 they were read with.
bool copyTree(const fs::path& from, const fs::path& staging, uint64_t totalBytes, std::vector<InstalledFile>& copied,
              MoveReport& report)
{
    std::error_code error;
    // create_directory returns false without an error when the folder is already there, hence the
    // two endings of the message. An existing staging folder is refused so that old leftovers do
    // not mix with the copy.
    if (!fs::create_directory(staging, error)) {
        return fail(report, MoveFailure::CannotMake,
                    staging.string() + " cannot be made (" + (error ? error.message() : "it exists") + ")");
    }
    fs::permissions(staging, fs::status(from, error).permissions(), error);
    // The walk reaches a folder before its contents, so the parent of each target is already made,
    // and it does not descend into linked folders.
    for (auto it = fs::recursive_directory_iterator(from, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (error)
            return fail(report, MoveFailure::CopyFailed, "the install folder cannot be read (" + error.message() + ")");
        if (stopIsRequested())
            return fail(report, MoveFailure::Stopped, "stopped");
        const fs::path relative = it->path().lexically_relative(from);
        // Only the lock file at the top matches; a file of that name deeper down has a longer
        // relative path and is copied.
        if (relative == InstallLock::fileName)
            continue;
        const fs::path target = staging / relative;
        const auto status = it->symlink_status(error);
        if (fs::is_symlink(status)) {
            // A link is made again as a link, so what it points to is not pulled into the copy.
            // Links and folders do not enter copied, which leaves checkCopy the regular files.
            fs::copy_symlink(it->path(), target, error);
            if (error)
                return fail(report, MoveFailure::CopyFailed,
                            target.string() + " cannot be made (" + error.message() + ")");
        } else if (fs::is_directory(status)) {
            if (!fs::create_directory(target, error) || error)
                return fail(report, MoveFailure::CopyFailed,
                            target.string() + " cannot be made (" + error.message() + ")");
            fs::permissions(target, status.permissions(), error);
        } else if (fs::is_regular_file(status)) {
            InstalledFile file{relative.string()};
            // A stopped copy and a failed one both arrive here as a failure; the stop flag tells
            // which one to report.
            if (const Outcome copiedFile = copyFile(it->path(), target, file); !copiedFile)
                return stopIsRequested() ? fail(report, MoveFailure::Stopped, "stopped")
                                         : fail(report, MoveFailure::CopyFailed, copiedFile.reason());
            ++report.filesCopied;
            report.bytesCopied += file.size;
            copied.push_back(std::move(file));
            launcherState.progressPercent =
                progressPercentOf(static_cast<int64_t>(report.bytesCopied), static_cast<int64_t>(totalBytes));
            // 1048576 bytes count as 1 M, so 524288000 copied bytes are shown as 500 M.
            setDetailText(localized(L"已複製 %1 M / %2 M\n",
                                    {wideFixedText(static_cast<double>(report.bytesCopied) / 1048576.0, 2),
                                     wideFixedText(static_cast<double>(totalBytes) / 1048576.0, 2)}));
        } else {
            return fail(report, MoveFailure::CopyFailed,
                        it->path().string() + " is neither a file, a folder nor a link and cannot be moved");
        }
    }
    return true;
}

// The copy as the disk holds it: every file read back and compared with what was read from the
// original. The caller has flushed it.
bool checkCopy(const fs::path& staging, const std::vector<InstalledFile>& copied, MoveReport& report)
{
    const int rootFd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return fail(report, MoveFailure::CopyFailed, staging.string() + " cannot be opened");
    std::vector<char> buffer;
    std::atomic<uint64_t> bytesRead{0};
    setStatusText(localized(L"檢查遊戲檔案\n"));
    bool sound = true;
    for (const InstalledFile& file : copied) {
        std::vector<std::string> target;
        // The check takes the path in parts below the opened staging folder: "data/a.pak" becomes
        // "data" and "a.pak".
        for (const fs::path& part : fs::path(file.path))
            target.push_back(part.string());
        const FileCondition condition =
            checkInstalledFile(rootFd, target, file.size, file.crc32, launcherState.stopRequested, bytesRead, buffer);
        if (condition == FileCondition::Stopped) {
            sound = fail(report, MoveFailure::Stopped, "stopped");
            // Leaves the loop instead of returning, so that rootFd is closed on this path as well.
            break;
        }
        if (condition != FileCondition::Sound) {
            sound = fail(report, MoveFailure::CopyDamaged, "the copy of " + file.path + " differs from the original");
            break;
        }
        // The bar runs a second time for this pass, measured against the bytes that were copied.
        launcherState.progressPercent =
            progressPercentOf(static_cast<int64_t>(bytesRead.load()), static_cast<int64_t>(report.bytesCopied));
    }
    ::close(rootFd);
    return sound;
}

// Sums the regular files without following links, the same files copyTree copies. The result is
// both the room the copy needs and the base of its progress.
uint64_t treeBytes(const fs::path& folder)
{
    uint64_t bytes = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::error_code sizeError;
        if (fs::is_regular_file(it->symlink_status(sizeError)))
            bytes += it->file_size(sizeError);
    }
    return bytes;
}

// The settings file rewritten to name `to`; false leaves it as it was.
bool pointSettingsAt(const std::string& to)
{
    const auto text = settingsWithFolder(readSettingsFile(), utf8ToWide(to));
    return text && replaceFileAtomically(settingsFilePath(), *text);
}

}  // namespace

const std::string& moveJournalPath()
{
    return journalName;
}

// Has three endings. If the settings file names the new place, the move had taken effect and the
// old folder is deleted. If a rename's journal finds the old folder gone and the new one present,
// only the settings were still to be rewritten. Otherwise the install stays where it is. Staging
// and journal are removed in each case, so another call finds nothing to do.
void finishInterruptedMove()
{
    const auto journal = readJournal();
    if (!journal)
        return;
    std::error_code error;
    const auto recorded = readRecordedInstall(readSettingsFile());
    // Goes through InstallFolder because runMove takes the journal's from out of path() as well;
    // both texts then have the same form. Without a recorded install the text is empty and matches
    // neither place.
    const std::string recordedFolder = recorded ? InstallFolder(recorded->folder).path() : std::string();
    if (!journal->to.empty() && recordedFolder == journal->to) {
        // The new place was complete and named: what is left of the old one goes.
        if (!journal->from.empty() && journal->from != journal->to)
            fs::remove_all(journal->from, error);
        diagnostic("move: finished the move of the install to %s\n", journal->to.c_str());
    } else if (journal->staging.empty() && !journal->from.empty() && recordedFolder == journal->from &&
               !fs::exists(journal->from, error) && fs::is_directory(journal->to, error)) {
        // Renamed, and stopped before the settings file was rewritten.
        if (pointSettingsAt(journal->to))
            diagnostic("move: finished the move of the install to %s\n", journal->to.c_str());
    } else {
        diagnostic("move: the install stays in %s\n", journal->from.c_str());
    }
    // Whatever still bears the staging name was never put in place, so it goes whichever folder
    // won. After a finished rename the name is gone and nothing is removed.
    if (!journal->staging.empty())
        fs::remove_all(journal->staging, error);
    removeJournal();
}

bool runMove(const std::wstring& toFolder, MoveReport& report)
{
    LauncherState& s = launcherState;
    report = MoveReport{};
    const auto start = std::chrono::steady_clock::now();
    // Each return below passes through here, directly or by way of undo, so the report has its
    // duration for failures too.
    const auto finish = [&](bool moved) {
        report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return moved;
    };
    // Has to come first: this move writes its own journal over an older one, and settling the
    // older one may change the recorded folder read next.
    finishInterruptedMove();
    const auto recorded = readRecordedInstall(readSettingsFile());
    if (!recorded || recorded->folder.empty())
        return finish(fail(report, MoveFailure::NoInstall,
                           "no install is recorded here (VOXANE.ini is missing or names no folder)"));
    // The hand-over: from here on the folder is passed down in UTF-8.
    const InstallFolder folder(recorded->folder);
    std::error_code error;
    const fs::path from = fs::absolute(folder.path(), error).lexically_normal();
    fs::path to = fs::absolute(wideToUtf8(toFolder), error).lexically_normal();
    // A trailing slash leaves the path without a last name: "/games/new/" becomes "/games/new".
    // The parent folder and the staging name below are derived from that last name.
    if (!to.has_filename())
        to = to.parent_path();
    // The recorded form of the path, not the absolute one in from: it goes into the journal, where
    // finishInterruptedMove compares it with the settings file.
    report.from = folder.path();
    report.to = to.string();
    if (!checkPlaces(from, to, report))
        return finish(false);

    s.installDir = recorded->folder;
    InstallLock folderLock;
    if (!holdInstallFolder(folderLock, folder))
        return finish(
            fail(report, s.stopRequested ? MoveFailure::Stopped : MoveFailure::Busy,
                 "the install folder " + report.from + " cannot be held against other copies of VoxaneDownloader"));
    // Checked again while held: nothing may have come into the new place meanwhile.
    if (!checkPlaces(from, to, report))
        return finish(false);
    // Only the parents are made; the last folder comes into being through the rename, complete
    // from its first moment.
    fs::create_directories(to.parent_path(), error);
    if (error)
        return finish(fail(report, MoveFailure::CannotMake,
                           to.parent_path().string() + " cannot be made (" + error.message() + ")"));

    struct stat fromInfo {
    }, toInfo{};
    // rename() works only within one file system, which equal device numbers show. The target may
    // not exist yet, so its nearest existing folder is asked. If either stat fails, the move takes
    // the copying way.
    const bool sameVolume = ::stat(from.c_str(), &fromInfo) == 0 &&
                            ::stat(nearestExistingFolder(to).c_str(), &toInfo) == 0 && fromInfo.st_dev == toInfo.st_dev;
    setStatusText(localized(L"移動安裝資料夾\n"));
    s.busyAnimation = 0;
    if (sameVolume) {
        // The empty staging marks this as a rename. Written beforehand, because a kill right after
        // the rename would otherwise leave settings that name a vanished folder and no record of
        // where it went.
        if (!writeJournal({report.from, report.to, ""}))
            return finish(fail(report, MoveFailure::SettingsFailed, "the move cannot be recorded beside VOXANE.ini"));
        if (::rename(from.c_str(), to.c_str()) != 0) {
            // Kept because removeJournal makes system calls that may change errno before the
            // message is built.
            const int why = errno;
            removeJournal();
            return finish(fail(report, MoveFailure::CannotMake,
                               "the install folder cannot be renamed to " + report.to + " (" + errorText(why) + ")"));
        }
        // Both parents have a changed entry. They are flushed before the settings are rewritten,
        // so that a power loss does not leave settings naming a place the disk never recorded.
        syncFolder(to.parent_path());
        syncFolder(from.parent_path());
        if (!pointSettingsAt(report.to)) {
            ::rename(to.c_str(), from.c_str());
            removeJournal();
            return finish(fail(report, MoveFailure::SettingsFailed,
                               "VOXANE.ini cannot be rewritten; the game stays in " + report.from));
        }
        // From here the move stands. The lock file came along with the folder, so it is deleted
        // under its new path, while the lock is still held.
        report.renamed = true;
        ::unlink((to / InstallLock::fileName).c_str());
        folderLock.release();
        // A kill before this line does no harm: the next run finds the settings naming the new
        // place, and the old path it would delete no longer exists.
        removeJournal();
        s.installDir = utf8ToWide(report.to);
        s.progressPercent = 100;
        return finish(true);
    }

    // Onto another file system: the free-space rule of a new install folder, and room for the copy.
    const uint64_t totalBytes = treeBytes(from);
    uint64_t freeBytes = 0;
    if (!queryTotalFreeBytes(nearestExistingFolder(to).string(), freeBytes))
        return finish(fail(report, MoveFailure::CannotMake, "the free space at " + report.to + " cannot be queried"));
    // The larger of the two amounts must be exceeded: with 50 GB required and an install of 30 GB,
    // 51 GB free will do and exactly 50 GB will not.
    if (freeBytes <= std::max(deployment().requiredFreeBytes, totalBytes))
        return finish(fail(report, MoveFailure::TooLittleSpace,
                           "not enough free space at " + report.to + ": more than " +
                               integerText(std::max(deployment().requiredFreeBytes, totalBytes)) +
                               " bytes must be free, " + integerText(freeBytes) + " are"));
    // Lies beside the target so that one rename can put the finished copy in place. For
    // /data/voxane it is /data/.voxane.voxane-move.
    const fs::path staging = to.parent_path() / ("." + to.filename().string() + ".voxane-move");
    // Clears what an earlier attempt left, since copyTree refuses a staging folder that exists.
    fs::remove_all(staging, error);
    // Names staging before the folder is made, so a kill in the middle of the copy leaves a record
    // of what to delete.
    if (!writeJournal({report.from, report.to, staging.string()}))
        return finish(fail(report, MoveFailure::SettingsFailed, "the move cannot be recorded beside VOXANE.ini"));
    // The original has not been touched at any point where this is called, so removing the copy
    // and the journal restores the former state. The failure is put into report beforehand; this
    // only ends the move.
    const auto undo = [&] {
        fs::remove_all(staging, error);
        removeJournal();
        return finish(false);
    };
    std::vector<InstalledFile> copied;
    setStatusText(localized(L"移動安裝資料夾: 複製遊戲檔案\n"));
    if (!copyTree(from, staging, totalBytes, copied, report))
        return undo();
    // What the copy is checked against must be what the disk holds, not what the cache does.
    if (!syncFileSystemOf(staging.string())) {
        fail(report, MoveFailure::CopyFailed, "the copy cannot be flushed to the disk at " + report.to);
        return undo();
    }
    if (!checkCopy(staging, copied, report))
        return undo();
    // An empty folder at the target is replaced, but one that has been filled since the check
    // makes the rename fail, so its contents are not overwritten.
    if (::rename(staging.c_str(), to.c_str()) != 0) {
        fail(report, MoveFailure::CannotMake, "the copy cannot be put at " + report.to + " (" + errorText(errno) + ")");
        return undo();
    }
    syncFolder(to.parent_path());
    if (!pointSettingsAt(report.to)) {
        // Staging bears the target's name by now, so the copy is removed there; undo then has only
        // the journal left to remove.
        fs::remove_all(to, error);
        fail(report, MoveFailure::SettingsFailed, "VOXANE.ini cannot be rewritten; the game stays in " + report.from);
        return undo();
    }
    s.installDir = utf8ToWide(report.to);
    // The new place is the install now; the old one goes (a kill here: the next run finishes it).
    setStatusText(localized(L"移動安裝資料夾: 刪除舊的資料夾\n"));
    fs::remove_all(from, error);
    // Remains of the old folder do not fail the move: the settings already name the new place, and
    // the copy there has passed its check.
    if (error)
        diagnostic("move: the old folder %s could not be removed whole (%s)\n", report.from.c_str(),
                   error.message().c_str());
    // Held until the deletion is over, so that another copy of the program does not start on a
    // half-deleted folder.
    folderLock.release();
    removeJournal();
    s.progressPercent = 100;
    return finish(true);
}
