/*
 * Builds ZIP archives for tests in two ways. makeZipArchive lets libzip write an ordinary,
 * uncompressed archive to disk. rawZipArchive lays out the bytes itself and returns them as a
 * string, so that it can produce archives whose local headers disagree with the directory, whose
 * entries are left out of it, or which use data descriptors or ZIP64 fields. It gathers the
 * directory while writing the entries and appends it after them, followed by the end records.
 */
#include "support/ZipArchive.h"

#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

bool makeZipArchive(const std::filesystem::path& path, const ZipFiles& files)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(zip, nullptr) << path;
    if (!zip)
        return false;
    for (const auto& [name, content] : files) {
        // The final 0 tells libzip not to free the buffer. It is not copied either and is read
        // only in zip_close, so files must stay unchanged until then.
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << zip_strerror(zip);
        if (index < 0) {
            zip_discard(zip);
            return false;
        }
        // Stored entries keep their bytes as they are, so the contents can be found unchanged in
        // the archive.
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // The archive is written only here. A failed zip_close leaves the handle open, so it still has
    // to be discarded.
    const bool written = zip_close(zip) == 0;
    EXPECT_TRUE(written) << zip_strerror(zip);
    if (!written)
        zip_discard(zip);
    return written;
}

namespace {

// Appends the low 16 bits, low byte first, whatever the byte order of the machine; higher bits are
// dropped. put32 and put64 build on it, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put16(std::string& out, uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put32(std::string& out, uint32_t value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

void put64(std::string& out, uint64_t value)
{
    put32(out, static_cast<uint32_t>(value));
    put32(out, static_cast<uint32_t>(value >> 32));
}

std::string rawDeflate(const std::string& data)
{
    // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
    // the form ZIP entries hold.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is the worst case for this input, so a single deflate call with Z_FINISH can
    // complete; the surplus is cut off afterwards.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string rawZipArchive(const std::vector<RawZipEntry>& entries, bool zip64)
{
    // Fixed stamps make equal input give equal bytes. The hour sits above bit 11, so this is
    // 12:00; the date packs years since 1980, month and day, here 40, 1 and 1 for 1 January 2020.
    constexpr uint32_t dosTime = 12 << 11;
    constexpr uint32_t dosDate = (2020 - 1980) << 9 | 1 << 5 | 1;
    constexpr uint32_t utf8Flag = 0x0800;
    std::string archive, directory;
    uint64_t listed = 0;
    for (const RawZipEntry& entry : entries) {
        const std::string data = entry.deflate ? rawDeflate(entry.data) : entry.data;
        // The checksum covers the data before compression, also for deflated entries.
        const auto crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        const uint32_t flags = utf8Flag | (entry.dataDescriptor ? 0x0008 : 0);
        const uint32_t method = entry.deflate ? 8 : 0;
        // Taken before anything of this entry is appended, so it is the position of its local
        // header, which the directory refers to.
        const uint64_t offset = archive.size();
        // A separate localName makes the local header and the directory name the same entry
        // differently.
        const std::string& localName = entry.localName.empty() ? entry.name : entry.localName;
        std::string localExtra;
        if (zip64) {
            put16(localExtra, 0x0001);
            // Two 8-byte sizes make 16. The uncompressed size goes first here, the reverse of the
            // order in the header's own size fields.
            put16(localExtra, 16);
            put64(localExtra, entry.dataDescriptor ? 0 : entry.data.size());
            put64(localExtra, entry.dataDescriptor ? 0 : data.size());
        }
        put32(archive, 0x04034b50);
        put16(archive, zip64 ? 45 : 20);
        put16(archive, flags);
        put16(archive, method);
        put16(archive, dosTime);
        put16(archive, dosDate);
        // With a data descriptor the checksum and sizes are zero here and follow the data instead.
        // With zip64 the size fields are all ones, which sends the reader to the extra field.
        put32(archive, entry.dataDescriptor ? 0 : crc);
        put32(archive, zip64 ? 0xffffffff : entry.dataDescriptor ? 0 : static_cast<uint32_t>(data.size()));
        put32(archive, zip64 ? 0xffffffff : entry.dataDescriptor ? 0 : static_cast<uint32_t>(entry.data.size()));
        put16(archive, static_cast<uint32_t>(localName.size()));
        put16(archive, static_cast<uint32_t>(localExtra.size()));
        archive += localName + localExtra + data;
        if (entry.dataDescriptor) {
            put32(archive, 0x08074b50);
            put32(archive, crc);
            // The descriptor's sizes are 8 bytes wide with zip64 and 4 without, compressed size
            // first in both.
            if (zip64) {
                put64(archive, data.size());
                put64(archive, entry.data.size());
            } else {
                put32(archive, static_cast<uint32_t>(data.size()));
                put32(archive, static_cast<uint32_t>(entry.data.size()));
            }
        }
        // An unlisted entry keeps its bytes in the archive but gets no directory record and is not
        // counted.
        if (!entry.listed)
            continue;
        ++listed;
        std::string extra;
        if (zip64) {
            put16(extra, 0x0001);
            // Three 8-byte values make 24: both sizes and the local header's offset. Unlike the
            // local extra field, these are the real sizes even with a data descriptor.
            put16(extra, 24);
            put64(extra, entry.data.size());
            put64(extra, data.size());
            put64(extra, offset);
        }
        put32(directory, 0x02014b50);
        put16(directory, zip64 ? 45 : 20);
        put16(directory, zip64 ? 45 : 20);
        put16(directory, flags);
        put16(directory, method);
        put16(directory, dosTime);
        put16(directory, dosDate);
        put32(directory, crc);
        put32(directory, zip64 ? 0xffffffff : static_cast<uint32_t>(data.size()));
        put32(directory, zip64 ? 0xffffffff : static_cast<uint32_t>(entry.data.size()));
        put16(directory, static_cast<uint32_t>(entry.name.size()));
        put16(directory, static_cast<uint32_t>(extra.size()));
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, zip64 ? 0xffffffff : static_cast<uint32_t>(offset));
        directory += entry.name + extra;
    }
    const uint64_t directoryOffset = archive.size();
    archive += directory;
    if (zip64) {
        const uint64_t recordOffset = archive.size();
        put32(archive, 0x06064b50);
        // The length of what follows in this record: two 2-byte versions, two 4-byte disk numbers
        // and four 8-byte values, 4 + 8 + 32 = 44.
        put64(archive, 44);
        put16(archive, 45);
        put16(archive, 45);
        put32(archive, 0);
        put32(archive, 0);
        put64(archive, listed);
        put64(archive, listed);
        put64(archive, directory.size());
        put64(archive, directoryOffset);
        // The locator lets a reader that starts from the end of the archive find the ZIP64 record,
        // through its offset.
        put32(archive, 0x07064b50);
        put32(archive, 0);
        put64(archive, recordOffset);
        put32(archive, 1);
    }
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    // All ones in the count, size and offset fields point the reader to the ZIP64 record for the
    // real values.
    put16(archive, zip64 ? 0xffff : static_cast<uint32_t>(listed));
    put16(archive, zip64 ? 0xffff : static_cast<uint32_t>(listed));
    put32(archive, zip64 ? 0xffffffff : static_cast<uint32_t>(directory.size()));
    put32(archive, zip64 ? 0xffffffff : static_cast<uint32_t>(directoryOffset));
    put16(archive, 0);
    return archive;
}
