/*
 * Keeps one line of text in a side file next to a partial download, so the version it belongs to
 * outlives the process. Reading, replacing and removing all derive the path through
 * resumeValidatorPath, which is what lets a later run find what an earlier one wrote. The same
 * test of the text guards both writing and reading.
 */
#include "download/ResumeValidator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "download/archive/ZipArchive.h"
#include "platform/Files.h"

namespace {

constexpr const char* suffix = ".validator";
// Counted without the line end, which is why the reader allows one byte more.
constexpr size_t longestValidator = 1024;

// A control character, a line break included, would split or spoil the single line; the cast lets
// bytes from 0x80 up pass instead of counting as negative.
bool usable(const std::string& validator)
{
    return !validator.empty() && validator.size() <= longestValidator &&
           std::none_of(validator.begin(), validator.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// With lstat a dangling symbolic link still counts as present.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string resumeValidatorPath(const std::string& partialPath)
{
    const size_t slash = partialPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : partialPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? partialPath : partialPath.substr(slash + 1);
    // "dl/a.zip" becomes "dl/.voxane-extract-a.zip.validator"; a name that has the prefix already
    // only gains the ending.
    const std::string prefixed = CZipArchive::isTemporaryName(name) ? name : CZipArchive::temporaryPrefix + name;
    return folder + prefixed + suffix;
}

std::string readResumeValidator(const std::string& partialPath)
{
    const FileReadResult read = readRegularFile(resumeValidatorPath(partialPath), longestValidator + 1);
    if (!read || read.content.empty() || read.content.back() != '\n')
        return {};
    std::string validator = read.content.substr(0, read.content.size() - 1);
    return usable(validator) ? validator : std::string();
}

bool keepResumeValidator(const std::string& partialPath, const std::string& validator)
{
    const std::string path = resumeValidatorPath(partialPath);
    if (validator.empty())
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    return usable(validator) && replaceFileAtomically(path, validator + "\n");
}

void removePartialDownload(const std::string& partialPath)
{
    ::unlink(partialPath.c_str());
    ::unlink(resumeValidatorPath(partialPath).c_str());
}

size_t removeResumeLeftovers(const std::string& folder)
{
    const std::string prefix = CZipArchive::temporaryPrefix;
    const std::string ending = suffix;
    return removeFilesIn(folder, [&](const std::string& name) {
        // At least one character must stand between prefix and ending, or the shortened name below
        // would be empty and name the folder itself.
        if (!CZipArchive::isTemporaryName(name) || name.size() <= prefix.size() + ending.size() ||
            !name.ends_with(ending))
            return false;
        // Its partial file is either the name without the ending, or that without the prefix too.
        const std::string partial = name.substr(0, name.size() - ending.size());
        return !exists(folder + "/" + partial) && !exists(folder + "/" + partial.substr(prefix.size()));
    });
}
