/*
 * Decides which files of a torrent install may be removed, records the decision as a JSON journal
 * in the install folder, and removes the files listed. listTorrentInstall takes the list from an
 * earlier journal when resuming; otherwise checkPayload stamps the folder, runs the piece check
 * and sorts the paths, and the journal is written before the list is handed out.
 * removeStampedFiles then compares each stamp once more. The stamps tie the steps together: taken
 * before the check, they reveal a change made at any point up to the removal.
 */
#include "download/TorrentUninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/Diagnostics.h"
#include "common/Json.h"
#include "download/BitTorrentVerify.h"
#include "download/Verification.h"
#include "download/archive/Extraction.h"
#include "launch/LauncherState.h"
#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;

// A journal with another number, or none, is refused by parseUninstallJournal, and the payload is
// then checked anew; raise it when the meaning of the members changes.
constexpr int journalVersion = 1;
// A million files take about 150 MB; anything larger is not a journal of ours.
constexpr size_t maxJournalBytes = 256u << 20;

// Every regular file below folder by its path relative to it; symbolic links are neither stamped
// nor followed.
std::map<std::string, FileStamp> stampTree(const std::string& folder)
{
    std::map<std::string, FileStamp> stamps;
    std::error_code error;
    const fs::path root(folder);
    // Failures to open or advance land in error instead of throwing, and end the walk with the
    // stamps gathered so far.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            stamps.emplace(it->path().lexically_relative(root).string(), stampOf(st));
    }
    return stamps;
}

// Content here means that the stamp differs, even if the bytes are the same: a file rewritten with
// equal data has a new modification or change time and no longer matches.
FileCondition compareStamp(int rootFd, const std::vector<std::string>& target, const FileStamp& expected)
{
    FileStamp stamp;
    const FileCondition condition = stampInstalledFile(rootFd, target, stamp);
    if (condition != FileCondition::Sound)
        return condition;
    return stamp == expected ? FileCondition::Sound : FileCondition::Content;
}

// The inverse of keptReasonName, found by trying each reason in this list. A reason added to the
// enumeration must be added here too, or a journal that contains it is refused as a whole.
std::optional<KeptFile::Reason> reasonNamed(std::string_view name)
{
    for (const auto reason : {KeptFile::Reason::Changed, KeptFile::Reason::Unreadable, KeptFile::Reason::NotOurs,
                              KeptFile::Reason::FailsPieceCheck}) {
        if (name == keptReasonName(reason))
            return reason;
    }
    return std::nullopt;
}

// An empty string counts as absent, so no journal entry can have an empty path. The explicit
// length keeps a path whole even with a zero byte in it.
std::optional<std::string> stringMember(const rapidjson::Value& value, const char* name)
{
    const auto member = value.FindMember(name);
    if (member == value.MemberEnd() || !member->value.IsString() || member->value.GetStringLength() == 0)
        return std::nullopt;
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// The piece check's verdict on the payload and the preparation's downloads, from the files' stamps
// before the check (a file changed while it was read stays).
bool checkPayload(const std::string& folder, const std::vector<std::string>& downloads, UninstallJournal& journal,
                  UninstallReport& report)
{
    LauncherState& s = launcherState;
    const std::map<std::string, FileStamp> before = stampTree(folder);
    // The check looks for the torrent file among the completed downloads; an interrupted uninstall
    // has them only in the settings file's list of the uninstall.
    for (const std::string& name : downloads) {
        if (std::find(s.completedFiles.begin(), s.completedFiles.end(), name) == s.completedFiles.end())
            s.completedFiles.push_back(name);
    }
    VerifyReport check;
    verifyTorrentPayload(InstallFolder(folder), false, check);
    s.workingIndicator = false;
    if (check.stopped || s.stopRequested) {
        report.stopped = true;
        return false;
    }
    // A problem leaves the verdict incomplete, so the uninstall ends here before any journal is
    // written. Damaged files are not problems in this sense; they are sorted one by one below.
    if (!check.problems.empty()) {
        report.problems = std::move(check.problems);
        report.problems.push_back("nothing was removed");
        return false;
    }
    // O_NOFOLLOW makes the open fail when the install folder's last path component is a symbolic
    // link, so the comparisons never start from a folder elsewhere.
    const int rootFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) {
        report.problems.push_back("the install folder " + folder + " cannot be opened; nothing was removed");
        return false;
    }
    std::map<std::string, DamagedFile::Reason> failed;
    for (const DamagedFile& file : check.damaged)
        failed.emplace(file.path, file.reason);
    std::set<std::string> listed;
    const auto judge = [&](const std::string& path, std::optional<DamagedFile::Reason> failure) {
        // The first verdict on a path stands. The payload is judged before the downloads, so a
        // download that is also payload keeps its piece check result.
        if (!listed.insert(path).second)
            return;
        const auto stamped = before.find(path);
        if (failure == DamagedFile::Reason::Missing || (!failure && stamped == before.end()))
            return;  // nothing there, or nothing that is a file of ours
        const std::vector<std::string> target = splitInstalledPath(path);
        // Without a stamp, only a path with a failure gets this far, and the short circuit then
        // keeps stamped from being dereferenced at the end of the map.
        const FileCondition now =
            failure || target.empty() ? FileCondition::Content : compareStamp(rootFd, target, stamped->second);
        // Sound requires that the check found no failure and the stamp still matches. A file that
        // passed but was written to meanwhile has now == Content and no failure, so it falls
        // through to Changed; one with bad pieces also has now == Content, but its failure makes
        // it FailsPieceCheck. A file that vanished since the stamping enters neither list.
        if (now == FileCondition::Sound)
            journal.remove.push_back(StampedFile{path, stamped->second});
        else if (now == FileCondition::Unreadable || failure == DamagedFile::Reason::Unreadable)
            journal.kept.push_back(KeptFile{path, KeptFile::Reason::Unreadable});
        else if (failure == DamagedFile::Reason::Content)
            journal.kept.push_back(KeptFile{path, KeptFile::Reason::FailsPieceCheck});
        else if (now != FileCondition::Missing)
            journal.kept.push_back(KeptFile{path, KeptFile::Reason::Changed});
    };
    for (const std::string& path : check.payload) {
        const auto failure = failed.find(path);
        judge(path, failure == failed.end() ? std::nullopt : std::optional(failure->second));
    }
    // The preparation's downloads, the torrent file among them, once nothing needs them any more.
    for (const std::string& name : downloads) {
        // Only a name that is a single path component qualifies: one that splits into several
        // parts, or into none, is skipped.
        if (splitInstalledPath(name) == std::vector<std::string>{name})
            judge(name, std::nullopt);
    }
    ::close(rootFd);
    return true;
}

}  // namespace

// Member names and number types must match what parseUninstallJournal reads: size and inode
// unsigned, the two times signed. An empty journal gives {"version":1,"remove":[],"kept":[]} and a
// line end.
std::string composeUninstallJournal(const UninstallJournal& journal)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const auto string = [&](const std::string& text) {
        writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    };
    writer.StartObject();
    writer.Key("version");
    writer.Int(journalVersion);
    writer.Key("remove");
    writer.StartArray();
    for (const StampedFile& file : journal.remove) {
        writer.StartObject();
        writer.Key("path");
        string(file.path);
        writer.Key("size");
        writer.Uint64(file.stamp.size);
        writer.Key("inode");
        writer.Uint64(file.stamp.inode);
        writer.Key("mtime");
        writer.Int64(file.stamp.modifiedNs);
        writer.Key("ctime");
        writer.Int64(file.stamp.changedNs);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("kept");
    writer.StartArray();
    for (const KeptFile& file : journal.kept) {
        writer.StartObject();
        writer.Key("path");
        string(file.path);
        writer.Key("reason");
        writer.String(keptReasonName(file.reason));
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// All or nothing: one entry with a missing or mistyped member refuses the whole journal, so the
// caller never acts on part of a list. Empty arrays are valid.
std::optional<UninstallJournal> parseUninstallJournal(std::string_view text)
{
    rapidjson::Document doc;
    if (!parseJson(doc, text, JsonText::WholeText) || !doc.IsObject() ||
        numberMember<int>(doc, "version") != journalVersion)
        return std::nullopt;
    const auto remove = doc.FindMember("remove");
    const auto kept = doc.FindMember("kept");
    if (remove == doc.MemberEnd() || !remove->value.IsArray() || kept == doc.MemberEnd() || !kept->value.IsArray())
        return std::nullopt;
    UninstallJournal journal;
    for (const auto& value : remove->value.GetArray()) {
        if (!value.IsObject())
            return std::nullopt;
        const auto path = stringMember(value, "path");
        const auto size = numberMember<uint64_t>(value, "size");
        const auto inode = numberMember<uint64_t>(value, "inode");
        const auto modified = numberMember<int64_t>(value, "mtime");
        const auto changed = numberMember<int64_t>(value, "ctime");
        // These test whether the members are there, not their values, so a file of size 0 is
        // accepted.
        if (!path || !size || !inode || !modified || !changed)
            return std::nullopt;
        journal.remove.push_back(StampedFile{*path, FileStamp{*size, *inode, *modified, *changed}});
    }
    for (const auto& value : kept->value.GetArray()) {
        if (!value.IsObject())
            return std::nullopt;
        const auto path = stringMember(value, "path");
        const auto reason = stringMember(value, "reason");
        const auto named = reason ? reasonNamed(*reason) : std::nullopt;
        if (!path || !named)
            return std::nullopt;
        journal.kept.push_back(KeptFile{*path, *named});
    }
    return journal;
}

// Fills files and report.kept only on success; after false, files is untouched and the report says
// why. True with files left empty is possible too, when an earlier run had already removed
// everything.
bool listTorrentInstall(const std::string& folder, const std::vector<std::string>& downloads, bool resuming,
                        std::vector<StampedFile>& files, UninstallReport& report)
{
    const std::string journalPath = folder + "/" + uninstallJournalName;
    // The journal comes before a new check because an interrupted run may have removed part of the
    // payload already; its stamps still tell which of the remaining files may go.
    if (resuming) {
        const FileReadResult read = readRegularFile(journalPath, maxJournalBytes);
        if (read) {
            if (auto journal = parseUninstallJournal(read.content)) {
                files = std::move(journal->remove);
                report.kept = std::move(journal->kept);
                return true;
            }
            diagnostic("uninstall: %s cannot be used; the payload is checked again\n", journalPath.c_str());
        } else if (read.failure == FileReadFailure::Missing &&
                   std::none_of(downloads.begin(), downloads.end(), [&](const std::string& name) {
                       // symlink_status does not follow links, so a dangling one still counts as a
                       // download left behind. With no downloads at all, a missing journal alone
                       // is taken as the sign of a finished removal.
                       std::error_code error;
                       return fs::exists(fs::symlink_status(folder + "/" + name, error));
                   })) {
            // The journal goes with the program's other files once the payload and the downloads
            // are gone: the interrupted run got that far.
            return true;
        }
    }
    removeReplacementLeftovers(journalPath);
    UninstallJournal journal;
    if (!checkPayload(folder, downloads, journal, report))
        return false;
    // The journal has to be in place before the caller gets the list, since a run cut off during
    // the removal resumes from it. If the write fails, files is still empty of new entries and
    // nothing gets removed.
    if (!replaceFileAtomically(journalPath, composeUninstallJournal(journal))) {
        report.problems.push_back(journalPath + " cannot be written; nothing was removed");
        return false;
    }
    files = std::move(journal.remove);
    report.kept = std::move(journal.kept);
    return true;
}

void removeStampedFiles(int rootFd, const std::vector<StampedFile>& files, UninstallReport& report,
                        const std::atomic<bool>& stopRequested)
{
    // Built in the order of files, because the index handed to the callback below is used to look
    // up the stamp in files.
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const StampedFile& file : files)
        paths.push_back(file.path);
    removeCheckedFiles(
        rootFd, paths,
        [&](int fd, const std::vector<std::string>& target, size_t index) {
            // Compared again at this point because time may have passed since the listing, a
            // restart included when the list came from a journal.
            return compareStamp(fd, target, files[index].stamp);
        },
        report, stopRequested);
}
