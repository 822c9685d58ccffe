#pragma once

#include <string>
#include <string_view>

// The install folder as the core passes it on: installDir (wide text) converted to UTF-8 once,
// where a task takes its job (the download worker, verify and repair, uninstall, move), and handed
// down from there as this value. It is the one builder of the paths of the files at the folder's
// top: the archives, their partial downloads, the torrent and its resume file, temporary copies.
// Immutable; any thread.
class InstallFolder {
public:
    InstallFolder() = default;
    explicit InstallFolder(const std::wstring& folder);
    explicit InstallFolder(std::string folder) : path_(std::move(folder)) {}

    // The folder in UTF-8, as the settings file names it (empty when none is recorded).
    const std::string& path() const { return path_; }
    bool empty() const { return path_.empty(); }

    // Where the file `name` lies at the folder's top: folder + "/" + name.
    std::string archivePath(std::string_view name) const;
    // The partial download of the archive `name`: archivePath(archiveDownloadName(name)).
    std::string downloadPath(const std::string& name) const;

private:
    std::string path_;
};

// The name an archive is downloaded under: it starts with the prefix extraction refuses for
// entries, so that a game file named like an archive ("b.zip") is never taken for a partial
// download, nor renamed over the archive being extracted. ".voxane-extract-<name>.download".
std::string archiveDownloadName(const std::string& name);
