/*
 * Hashes zip archives, writes a manifest beside each and prints a JSON "files" member that
 * describes them all. describeCommand reads the arguments and calls describeArchive per archive,
 * which hashes the file as a whole, has manifestOf hash each file entry's data, then stores the
 * manifest and hashes its text. filesMemberText turns the collected results into JSON at the end.
 * The first archive that fails ends the command with 1 before anything reaches standard output,
 * while manifests written for earlier archives stay on disk.
 */
#include "Describe.h"

#include <zip.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Commands.h"
#include "common/Utils.h"
#include "download/archive/Manifest.h"
#include "download/archive/ZipArchive.h"
#include "platform/Files.h"
#include "remote/RemoteConfig.h"

namespace fs = std::filesystem;

namespace {

// An empty string means the file could not be opened or read to its end. size is counted from the
// bytes actually hashed, so it belongs to the same data as the hash.
std::string sha256OfFile(const fs::path& path, uint64_t& size)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    size = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail state, yet its bytes still count.
        // A file of 2.5 MiB gives 1 MiB, 1 MiB and 0.5 MiB, and the loop ends only after the half
        // has been hashed.
        const auto got = static_cast<size_t>(in.gcount());
        hash.update(buffer.data(), got);
        size += got;
    }
    // The loop also stops on a read error; only reaching the end of the file makes the hash valid.
    return in.eof() ? hash.finish() : std::string();
}

// Every file entry as the program lists it, with the SHA-256 of its data.
bool manifestOf(const fs::path& path, Manifest& manifest, std::string& error)
{
    // The archive is opened twice: CZipArchive supplies the list of entries, the libzip handle
    // below their data. entry.index ties the two together.
    CZipArchive archive(path.string());
    if (!archive.open()) {
        error = "not a zip archive";
        return false;
    }
    int code = 0;
    std::unique_ptr<zip_t, int (*)(zip_t*)> zip(zip_open(path.c_str(), ZIP_RDONLY, &code), zip_close);
    if (!zip) {
        error = "not a zip archive";
        return false;
    }
    std::vector<char> buffer(1 << 20);
    for (const CZipEntry& entry : archive.listEntries()) {
        if (!isFileEntry(entry))
            continue;
        // Declared inside the loop, so each entry is closed before the next one opens and before
        // the archive's own handle closes.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(zip.get(), entry.index, 0), zip_fclose);
        if (!file) {
            error = entry.name + " cannot be read (" + zip_strerror(zip.get()) + ")";
            return false;
        }
        Sha256 hash;
        uint64_t size = 0;
        zip_int64_t got = 0;
        while ((got = zip_fread(file.get(), buffer.data(), buffer.size())) > 0) {
            hash.update(buffer.data(), static_cast<size_t>(got));
            size += static_cast<uint64_t>(got);
        }
        // zip_fread returns 0 at the end of the data and a negative value on error. The size
        // comparison also catches data that ends cleanly but differs in length from the listing.
        if (got < 0 || size != entry.size) {
            error = entry.name + " cannot be read whole";
            return false;
        }
        manifest.entries.push_back({entry.name, entry.size, entry.crc, hash.finish()});
    }
    return true;
}

int describeCommand(const std::vector<std::string>& args)
{
    std::string baseUrl;
    std::vector<fs::path> archives;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--base-url" && i + 1 < args.size())
            baseUrl = args[++i];
        else if (args[i].rfind("--", 0) == 0)
            return std::fprintf(stderr, "describe: unknown option %s\n", args[i].c_str()), 2;
        else
            archives.emplace_back(args[i]);
    }
    if (baseUrl.empty() || archives.empty()) {
        std::fprintf(stderr, "usage: voxane-publisher describe --base-url URL ARCHIVE...\n");
        return 2;
    }
    // back() needs a non-empty string, which the check above ensures. "x/y" and "x/y/" both lead
    // to "x/y/a.zip.manifest.json" for a.zip.
    if (baseUrl.back() != '/')
        baseUrl += '/';
    std::map<std::string, VouchedArchive> files;
    for (const fs::path& path : archives) {
        const std::string name = path.filename().string();
        std::string error;
        VouchedArchive vouched;
        if (!describeArchive(path, baseUrl + percentEncoded(manifestNameOf(name), PercentEncoding::PathSegment),
                             vouched, error)) {
            std::fprintf(stderr, "describe: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        // Keyed by file name without its folder; the map sorts, so the output follows the names
        // and not the order of the arguments.
        files[name] = vouched;
    }
    std::printf("\"files\":%s\n", filesMemberText(files).c_str());
    return 0;
}

}  // namespace

std::string manifestNameOf(const std::string& archiveName)
{
    return archiveName + ".manifest.json";
}

// On false, error holds the reason and out may already be partly filled, so callers must not use
// it then.
bool describeArchive(const fs::path& path, const std::string& manifestUrl, VouchedArchive& out, std::string& error)
{
    uint64_t size = 0;
    out.sha256 = sha256OfFile(path, size);
    if (out.sha256.empty()) {
        error = "cannot be read";
        return false;
    }
    out.size = static_cast<int64_t>(size);
    Manifest manifest;
    if (!manifestOf(path, manifest, error))
        return false;
    // The text is composed once, and the same string is both written and hashed, so manifestSha256
    // matches the stored bytes.
    const std::string text = composeManifest(manifest);
    const fs::path manifestPath = path.parent_path() / manifestNameOf(path.filename().string());
    if (!replaceFileAtomically(manifestPath.string(), text)) {
        error = "cannot write " + manifestPath.string();
        return false;
    }
    out.manifest = manifestUrl;
    out.manifestSha256 = sha256Text(text);
    return true;
}

std::string filesMemberText(const std::map<std::string, VouchedArchive>& files)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [name, vouched] : files) {
        writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        writer.StartObject();
        // A negative size stands for unknown and is left out, as are empty strings below; a size
        // of 0 is written.
        if (vouched.size >= 0) {
            writer.Key("size");
            writer.Int64(vouched.size);
        }
        // The pairs hold pointers to the members, so no string is copied, and the order of this
        // list is the order in the JSON.
        for (const auto& [key, value] : {std::pair{"sha256", &vouched.sha256}, std::pair{"manifest", &vouched.manifest},
                                         std::pair{"manifestSha256", &vouched.manifestSha256}}) {
            if (!value->empty()) {
                writer.Key(key);
                writer.String(value->c_str(), static_cast<rapidjson::SizeType>(value->size()));
            }
        }
        writer.EndObject();
    }
    writer.EndObject();
    return buffer.GetString();
}

static PublisherCommand describeArchivesCommand(
    "describe", "--base-url URL ARCHIVE...  (writes ARCHIVE.manifest.json beside each, prints the \"files\" member)",
    describeCommand);
