/*
 * Joins the folder and a file name with one "/" and checks neither; a partial download's path
 * takes the same join once its name has the prefix and suffix.
 */
#include "download/archive/InstallFolder.h"

#include "common/Utils.h"
#include "download/archive/ZipArchive.h"

InstallFolder::InstallFolder(const std::wstring& folder) : path_(wideToUtf8(folder)) {}

std::string InstallFolder::archivePath(std::string_view name) const
{
    std::string path;
    path.reserve(path_.size() + 1 + name.size());
    return path.append(path_).append("/").append(name);
}

std::string InstallFolder::downloadPath(const std::string& name) const
{
    return archivePath(archiveDownloadName(name));
}

std::string archiveDownloadName(const std::string& name)
{
    return CZipArchive::temporaryPrefix + name + ".download";
}
