/*
 * Writes repeatable files from a seed, and hashes a file or folder on disk into the bytes of a
 * private torrent. The content must be complete before hashing, because later changes would no
 * longer match the piece hashes.
 */
#include "swarm/TorrentMaking.h"

#include <fstream>
#include <iterator>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>

#include "content/SampleContent.h"

namespace lt = libtorrent;

bool writeGeneratedFiles(const std::filesystem::path& folder, const std::vector<GeneratedFile>& files, uint64_t seed)
{
    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < files.size(); ++i) {
        const auto path = folder / files[i].path;
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        // A state of its own for each file: no two files (nor pieces of them) look alike.
        SampleRandom random{seed * 0x9E3779B97F4A7C15ULL + i + 1};
        // A file of 2.5 MiB takes blocks of 1, 1 and 0.5 MiB; one of size 0 is left empty. The
        // block size is a multiple of 8, so the bytes equal those of a single fill of the whole
        // file.
        for (int64_t left = files[i].size; left > 0;) {
            const auto n = std::min<int64_t>(left, static_cast<int64_t>(block.size()));
            fillSampleBytes(random, block.data(), static_cast<size_t>(n));
            out.write(reinterpret_cast<const char*>(block.data()), n);
            left -= n;
        }
        // Catches errors of the earlier writes too, as the stream stays failed.
        if (!out.flush())
            return false;
    }
    return true;
}

std::string makePrivateTorrent(const std::filesystem::path& root, const std::string& name,
                               const std::string& trackerUrl, int pieceSize, std::string& error)
{
    try {
        lt::file_storage storage;
        // Stored paths begin with name, so the hashing below resolves them from root, not from
        // root / name.
        lt::add_files(storage, (root / name).string());
        if (storage.num_files() == 0) {
            error = "no files under " + (root / name).string();
            return {};
        }
        // v1 only: what every client reads.
        lt::create_torrent maker(storage, pieceSize, lt::create_torrent::v1_only);
        maker.add_tracker(trackerUrl);
        // Tells clients to find peers through the torrent's tracker only.
        maker.set_priv(true);
        maker.set_creator("voxane-publisher");
        lt::error_code ec;
        lt::set_piece_hashes(maker, root.string(), ec);
        if (ec) {
            error = "hashing failed: " + ec.message();
            return {};
        }
        std::string bytes;
        lt::bencode(std::back_inserter(bytes), maker.generate());
        return bytes;
    } catch (const std::exception& e) {
        // libtorrent calls without an error_code throw; the caller gets an empty string for those
        // failures too.
        error = e.what();
        return {};
    }
}
