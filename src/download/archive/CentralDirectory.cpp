/*
 * Finds a zip archive's central directory from the archive's last bytes and turns its records into
 * entries with sizes, CRC-32, times and decoded names. readArchiveTail searches backwards for the
 * end record and either gives the directory's place or asks for the zip64 end record, which
 * readZip64EndRecord then checks. The bytes at that place go to readCentralDirectory.
 * readDirectoryOfFile runs these steps in order on an open file. Lengths are tested before bytes
 * are read, because the read16, read32 and read64 helpers test nothing themselves.
 */
#include "download/archive/CentralDirectory.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "download/archive/Inflater.h"
#include "platform/Files.h"

namespace {

// Signatures are written as read32 yields them from little-endian bytes: 0x06054b50 stands in the
// archive as 50 4b 05 06.
constexpr uint32_t endRecordSignature = 0x06054b50;
constexpr uint32_t zip64LocatorSignature = 0x07064b50;
constexpr uint32_t zip64EndRecordSignature = 0x06064b50;
constexpr uint32_t directoryRecordSignature = 0x02014b50;
constexpr uint32_t localHeaderSignature = 0x04034b50;
// These sizes cover the fixed part of each record; names, extra fields and comments follow it and
// are measured separately.
constexpr size_t endRecordBytes = 22;
constexpr size_t zip64LocatorBytes = 20;
constexpr size_t zip64EndRecordBytes = 56;
constexpr size_t directoryRecordBytes = 46;
constexpr uint16_t zip64ExtraId = 0x0001;
constexpr uint16_t unicodePathExtraId = 0x7075;
constexpr uint16_t aesExtraId = 0x9901;
constexpr uint16_t aesMethod = 99;
constexpr uint16_t encryptedFlag = 0x0001;
constexpr uint16_t utf8Flag = 0x0800;
constexpr uint32_t dosDirectoryAttribute = 0x10;

// The caller must have checked that at + 1 lies inside bytes. The casts to unsigned char keep a
// byte of 0x80 or more from being sign-extended into the high half.
uint16_t read16(std::string_view bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                             << 8);
}

uint32_t read32(std::string_view bytes, size_t at)
{
    // The high half is widened before the shift: a uint16_t would be promoted to int, and 0x8000
    // shifted by 16 does not fit there.
    return static_cast<uint32_t>(read16(bytes, at)) | static_cast<uint32_t>(read16(bytes, at + 2)) << 16;
}

uint64_t read64(std::string_view bytes, size_t at)
{
    return static_cast<uint64_t>(read32(bytes, at)) | static_cast<uint64_t>(read32(bytes, at + 4)) << 32;
}

// The data of the first extra field with this id, or nullopt. A field that claims more bytes than
// are left ends the search.
std::optional<std::string_view> extraFieldData(std::string_view extra, uint16_t id)
{
    size_t at = 0;
    // Each field is a 2-byte id, a 2-byte length and the data. at never passes extra.size(), since
    // the length is checked before the step forward, so the subtraction cannot wrap.
    while (extra.size() - at >= 4) {
        const uint16_t fieldId = read16(extra, at);
        const uint16_t length = read16(extra, at + 2);
        if (length > extra.size() - at - 4)
            return std::nullopt;
        if (fieldId == id)
            return extra.substr(at + 4, length);
        at += 4 + static_cast<size_t>(length);
    }
    return std::nullopt;
}

// Code page 437 as libzip converts it: the control characters as their graphic symbols.
constexpr uint16_t codePage437[256] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A,
    0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190,
    0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
    0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045,
    0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, 0x0060, 0x0061,
    0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D,
    0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C,
    0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564,
    0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0};

enum class NameKind { Ascii, Utf8, Other };

// libzip's test: lead bytes and continuation bytes only (an overlong form or a surrogate passes).
NameKind nameKind(std::string_view name)
{
    bool ascii = true;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80)
            continue;
        ascii = false;
        size_t continuation;
        if ((c & 0xe0) == 0xc0)
            continuation = 1;
        else if ((c & 0xf0) == 0xe0)
            continuation = 2;
        else if ((c & 0xf8) == 0xf0)
            continuation = 3;
        else
            return NameKind::Other;
        for (size_t j = 1; j <= continuation; ++j) {
            // A sequence cut off by the end of the name fails here too: a final 0xc3 has no
            // continuation byte.
            if (i + j >= name.size() || (static_cast<unsigned char>(name[i + j]) & 0xc0) != 0x80)
                return NameKind::Other;
        }
        i += continuation;
    }
    return ascii ? NameKind::Ascii : NameKind::Utf8;
}

// Writes one to three bytes, enough for the codes in codePage437, which all lie below 0x10000. For
// example 0x00E9 becomes c3 a9: 0xc0 | 3, then 0x80 | 0x29.
void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xc0 | code >> 6));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xe0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
}

}  // namespace

TailReading readArchiveTail(std::string_view tail, uint64_t archiveSize)
{
    TailReading reading;
    if (tail.size() < endRecordBytes || tail.size() > archiveSize)
        return reading;
    const uint64_t tailStart = archiveSize - tail.size();
    // The decrement happens in the condition, so the first position tried is tail.size() - 22 and
    // the last is 0. With a tail of exactly 22 bytes the body runs once. A candidate that fails a
    // test below is skipped, because the signature can also occur inside a comment.
    for (size_t at = tail.size() - endRecordBytes + 1; at-- > 0;) {
        if (read32(tail, at) != endRecordSignature)
            continue;
        const uint16_t commentLength = read16(tail, at + 20);
        // The comment may end before the tail does, so extra bytes after the archive are
        // tolerated; it may not run past the tail.
        if (commentLength > tail.size() - at - endRecordBytes)
            continue;
        const uint64_t recordOffset = tailStart + at;
        // One disk only, as libzip reads them.
        if (read16(tail, at + 4) != 0 || read16(tail, at + 6) != 0 || read16(tail, at + 8) != read16(tail, at + 10))
            continue;
        // The order follows the struct, not the record: offset from byte 16, size from byte 12,
        // entry count from byte 10.
        DirectoryLocation location{read32(tail, at + 16), read32(tail, at + 12), read16(tail, at + 10)};
        // A field at its largest value may stand for a zip64 value: without a view of the bytes
        // where the zip64 locator would be, the record cannot be read safely.
        const bool mayBeZip64 =
            location.offset == 0xffffffff || location.size == 0xffffffff || location.entries == 0xffff;
        // When the tail is the whole archive (tailStart 0) nothing can lie before it, so the
        // values are then taken literally and face the range test below.
        if (mayBeZip64 && at < zip64LocatorBytes && tailStart > 0)
            continue;
        if (at >= zip64LocatorBytes && read32(tail, at - zip64LocatorBytes) == zip64LocatorSignature) {
            const uint64_t zip64Offset = read64(tail, at - zip64LocatorBytes + 8);
            const uint64_t locatorOffset = recordOffset - zip64LocatorBytes;
            // The zip64 end record must fit whole before its locator. Comparing first and
            // subtracting afterwards keeps a huge offset from wrapping: with the locator at 5000,
            // an offset of 4944 passes and 4945 does not.
            if (zip64Offset > locatorOffset || locatorOffset - zip64Offset < zip64EndRecordBytes)
                continue;
            // The record starts inside the tail, so it can be read at once; its position in the
            // view is its archive offset less tailStart.
            if (zip64Offset >= tailStart) {
                const auto record = readZip64EndRecord(tail.substr(static_cast<size_t>(zip64Offset - tailStart)),
                                                       zip64Offset, archiveSize);
                if (!record)
                    continue;
                reading.status = TailReading::Status::Found;
                reading.location = *record;
                return reading;
            }
            // Only the locator has been checked at this point. location stays unset until the
            // caller has read the record and passed it to readZip64EndRecord.
            reading.status = TailReading::Status::NeedZip64;
            reading.zip64RecordOffset = zip64Offset;
            return reading;
        }
        // The directory must end at or before the end record: with the record at 1200, offset 1000
        // allows a size of at most 200. A gap between them is accepted. The subtraction avoids the
        // overflow that offset + size could give.
        if (location.offset > recordOffset || location.size > recordOffset - location.offset)
            continue;
        reading.status = TailReading::Status::Found;
        reading.location = location;
        return reading;
    }
    return reading;
}

std::optional<DirectoryLocation> readZip64EndRecord(std::string_view record, uint64_t recordOffset,
                                                    uint64_t archiveSize)
{
    if (record.size() < zip64EndRecordBytes || read32(record, 0) != zip64EndRecordSignature)
        return std::nullopt;
    // Both disk numbers must be 0 and the entry count of this disk must equal the total, the same
    // single-disk rule as for the plain end record.
    if (read32(record, 16) != 0 || read32(record, 20) != 0 || read64(record, 24) != read64(record, 32))
        return std::nullopt;
    DirectoryLocation location{read64(record, 48), read64(record, 40), read64(record, 32)};
    // offset is compared with recordOffset before it is subtracted from it, so 64-bit values near
    // the maximum are refused instead of wrapping.
    if (recordOffset > archiveSize || location.offset > recordOffset || location.size > recordOffset - location.offset)
        return std::nullopt;
    return location;
}

std::optional<std::vector<DirectoryEntry>> readCentralDirectory(std::string_view directory,
                                                                const DirectoryLocation& location)
{
    if (directory.size() != location.size)
        return std::nullopt;
    // Every record takes 46 bytes at least: a count beyond that is a lie, not a reason to reserve.
    if (location.entries > directory.size() / directoryRecordBytes)
        return std::nullopt;
    std::vector<DirectoryEntry> entries;
    entries.reserve(static_cast<size_t>(location.entries));
    size_t at = 0;
    for (uint64_t index = 0; index < location.entries; ++index) {
        // at stays within the directory because each record's full length is checked before it is
        // added, so the remaining size is never negative.
        if (directory.size() - at < directoryRecordBytes || read32(directory, at) != directoryRecordSignature)
            return std::nullopt;
        const std::string_view record = directory.substr(at);
        const size_t nameLength = read16(record, 28);
        const size_t extraLength = read16(record, 30);
        const size_t commentLength = read16(record, 32);
        // Three 16-bit lengths add up to at most 196605, so the sum cannot overflow. Once this
        // holds, the name and extra views below lie inside the record.
        if (nameLength + extraLength + commentLength > record.size() - directoryRecordBytes)
            return std::nullopt;
        const std::string_view rawName = record.substr(directoryRecordBytes, nameLength);
        const std::string_view extra = record.substr(directoryRecordBytes + nameLength, extraLength);

        DirectoryEntry item;
        item.flags = read16(record, 8);
        CZipEntry& entry = item.entry;
        entry.index = index;
        entry.compressionMethod = read16(record, 10);
        entry.modified = dosTimeToUnix(read16(record, 12), read16(record, 14));
        entry.crc = read32(record, 16);
        entry.compressedSize = read32(record, 20);
        entry.size = read32(record, 24);
        uint32_t diskNumber = read16(record, 34);
        item.localHeaderOffset = read32(record, 42);
        // The zip64 field holds values just for the fields that stand at their maximum, packed in
        // the order size, compressed size, header offset, disk number. If the offset alone is
        // 0xffffffff, it is the first 8 bytes. The checks below must therefore keep this order.
        if (entry.size == 0xffffffff || entry.compressedSize == 0xffffffff || item.localHeaderOffset == 0xffffffff ||
            diskNumber == 0xffff) {
            const auto zip64 = extraFieldData(extra, zip64ExtraId);
            if (!zip64)
                return std::nullopt;
            size_t field = 0;
            // Takes the next 8 bytes and moves field on; false when the extra field is too short,
            // which refuses the whole directory.
            auto take64 = [&](uint64_t& value) {
                if (zip64->size() - field < 8)
                    return false;
                value = read64(*zip64, field);
                field += 8;
                return true;
            };
            if (entry.size == 0xffffffff && !take64(entry.size))
                return std::nullopt;
            if (entry.compressedSize == 0xffffffff && !take64(entry.compressedSize))
                return std::nullopt;
            if (item.localHeaderOffset == 0xffffffff && !take64(item.localHeaderOffset))
                return std::nullopt;
            // The disk number is 2 bytes in the record but 4 in the zip64 field, hence the
            // separate length test.
            if (diskNumber == 0xffff) {
                if (zip64->size() - field < 4)
                    return std::nullopt;
                diskNumber = read32(*zip64, field);
            }
        }
        if (diskNumber != 0)
            return std::nullopt;
        // An entry's data lies before the directory.
        if (item.localHeaderOffset > location.offset || entry.compressedSize > location.offset - item.localHeaderOffset)
            return std::nullopt;
        // A null name refuses the whole directory, while an empty one is kept as an entry so that
        // indexes still match the record positions.
        auto name = entryNameText(rawName, (item.flags & utf8Flag) != 0, extra);
        if (!name)
            return std::nullopt;
        entry.name = std::move(*name);
        // The external attributes are at byte 38; the directory bit belongs to their MS-DOS part.
        // The name's trailing slash is not consulted.
        entry.isDirectory = (read32(record, 38) & dosDirectoryAttribute) != 0;
        entry.isEncrypted = (item.flags & encryptedFlag) != 0;
        // An AES-encrypted entry names its real method in its extra field, as libzip reports it.
        if (entry.isEncrypted && entry.compressionMethod == aesMethod) {
            // The real method is in bytes 5 and 6 of the field's data, so at least 7 bytes are
            // needed. With a shorter or absent field the method stays 99.
            if (const auto aes = extraFieldData(extra, aesExtraId); aes && aes->size() >= 7)
                entry.compressionMethod = read16(*aes, 5);
        }
        entries.push_back(std::move(item));
        at += directoryRecordBytes + nameLength + extraLength + commentLength;
    }
    return entries;
}

std::optional<uint64_t> localHeaderLength(std::string_view header)
{
    if (header.size() < localHeaderFixedBytes || read32(header, 0) != localHeaderSignature)
        return std::nullopt;
    // Name and extra lengths come from bytes 26 and 28. With a name of 10 bytes and an extra field
    // of 20, the result is 60, and the entry's data starts that far after the header's offset.
    return localHeaderFixedBytes + static_cast<uint64_t>(read16(header, 26)) + read16(header, 28);
}

std::optional<DirectoryEntry> readLocalHeader(std::string_view header, uint64_t offset)
{
    const auto length = localHeaderLength(header);
    // localHeaderLength needs just the fixed 30 bytes, so the view may still be too short for the
    // name and extra field read next.
    if (!length || header.size() < *length)
        return std::nullopt;
    const size_t nameLength = read16(header, 26);
    const std::string_view rawName = header.substr(localHeaderFixedBytes, nameLength);
    const std::string_view extra = header.substr(localHeaderFixedBytes + nameLength, read16(header, 28));
    DirectoryEntry item;
    item.localHeaderOffset = offset;
    item.flags = read16(header, 6);
    CZipEntry& entry = item.entry;
    entry.compressionMethod = read16(header, 8);
    entry.modified = dosTimeToUnix(read16(header, 10), read16(header, 12));
    entry.crc = read32(header, 14);
    entry.compressedSize = read32(header, 18);
    entry.size = read32(header, 22);
    if (entry.size == 0xffffffff || entry.compressedSize == 0xffffffff) {
        const auto zip64 = extraFieldData(extra, zip64ExtraId);
        if (!zip64)
            return std::nullopt;
        size_t field = 0;
        // The zip64 field gives the uncompressed size first, although the header itself stores the
        // compressed size first. Swapping the two here would exchange the sizes whenever both
        // stand at their maximum.
        for (uint64_t* value : {&entry.size, &entry.compressedSize}) {
            if (*value != 0xffffffff)
                continue;
            if (zip64->size() - field < 8)
                return std::nullopt;
            *value = read64(*zip64, field);
            field += 8;
        }
    }
    auto name = entryNameText(rawName, (item.flags & utf8Flag) != 0, extra);
    if (!name)
        return std::nullopt;
    entry.name = std::move(*name);
    entry.isEncrypted = (item.flags & encryptedFlag) != 0;
    if (entry.isEncrypted && entry.compressionMethod == aesMethod) {
        if (const auto aes = extraFieldData(extra, aesExtraId); aes && aes->size() >= 7)
            entry.compressionMethod = read16(*aes, 5);
    }
    return item;
}

std::optional<std::string> entryNameText(std::string_view raw, bool utf8Flagged, std::string_view extraField)
{
    if (utf8Flagged) {
        if (nameKind(raw) == NameKind::Other)
            return std::nullopt;
        return std::string(raw);
    }
    // The field's data is a version byte, which must be 1, a CRC-32 of the raw name and then the
    // path. A CRC that differs means the raw name was changed without updating the field, so the
    // path is ignored and the raw name decides.
    if (const auto unicode = extraFieldData(extraField, unicodePathExtraId);
        unicode && unicode->size() >= 5 && static_cast<unsigned char>((*unicode)[0]) == 1) {
        const uint32_t crc = crc32Update(0, raw.data(), raw.size());
        if (read32(*unicode, 1) == crc) {
            // libzip cannot list an entry whose Unicode path is not UTF-8: extraction skips it.
            const std::string_view name = unicode->substr(5);
            return nameKind(name) == NameKind::Other ? std::string() : std::string(name);
        }
    }
    if (nameKind(raw) != NameKind::Other)
        return std::string(raw);
    std::string converted;
    converted.reserve(raw.size() * 2);
    // The entire name goes through the table, its ASCII bytes included, so a control character in
    // it comes out as a symbol here though it would stay unchanged in a pure ASCII name. One byte
    // can become three, and the reserve above is only a starting size.
    for (unsigned char c : raw)
        appendUtf8(converted, codePage437[c]);
    return converted;
}

// The result depends on the process's time zone. Date 0x5821 splits into year 44, month 1 and day
// 1, so 2024-01-01, and time 0x6000 gives 12:00:00. A month or day of 0 is not refused: mktime
// normalises it into the month before.
int64_t dosTimeToUnix(uint16_t time, uint16_t date)
{
    std::tm parts{};
    parts.tm_isdst = -1;  // as libzip: mktime decides whether summer time applies
    // The stored year counts from 1980 and tm_year from 1900, so 44 becomes 124.
    parts.tm_year = ((date >> 9) & 127) + 1980 - 1900;
    parts.tm_mon = ((date >> 5) & 15) - 1;
    parts.tm_mday = date & 31;
    parts.tm_hour = (time >> 11) & 31;
    parts.tm_min = (time >> 5) & 63;
    // The low five bits count steps of two seconds: 29 becomes 58, and odd seconds cannot be
    // expressed.
    parts.tm_sec = (time << 1) & 62;
    return static_cast<int64_t>(std::mktime(&parts));
}

namespace {

// length bytes of fd from offset on, all of them, into bytes.
bool readWhole(int fd, std::string& bytes, uint64_t offset, uint64_t length)
{
    bytes.resize(static_cast<size_t>(length));
    return readAt(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

std::optional<std::vector<DirectoryEntry>> readDirectoryOfFile(int fd)
{
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0)
        return std::nullopt;
    const auto size = static_cast<uint64_t>(info.st_size);
    const uint64_t tail = std::min(size, archiveTailBytes);
    std::string bytes;
    TailReading reading;
    // bytes is reused for each read below. That works because reading keeps plain numbers and no
    // view into the buffer. If the read fails, the status stays Invalid and the function ends with
    // nullopt.
    if (readWhole(fd, bytes, size - tail, tail))
        reading = readArchiveTail(bytes, size);
    // readArchiveTail has already placed the zip64 record before its locator, so adding 56 cannot
    // overflow. A failed read or a record that does not check out leaves the status at NeedZip64,
    // which the next test refuses.
    if (reading.status == TailReading::Status::NeedZip64 && reading.zip64RecordOffset + 56 <= size &&
        readWhole(fd, bytes, reading.zip64RecordOffset, 56)) {
        if (const auto location = readZip64EndRecord(bytes, reading.zip64RecordOffset, size)) {
            reading.location = *location;
            reading.status = TailReading::Status::Found;
        }
    }
    // The directory's range was checked against the archive's size before Found was set, so the
    // buffer never grows beyond the file's size. The descriptor stays open for the caller.
    if (reading.status != TailReading::Status::Found ||
        !readWhole(fd, bytes, reading.location.offset, reading.location.size))
        return std::nullopt;
    return readCentralDirectory(bytes, reading.location);
}
