// Archive ends and directories as a server may send them: the bytes are read the way verification
// reads them (the tail, the zip64 end record, the directory, a local header). Nothing may be read
// outside the bytes given, and whatever is accepted must be consistent with the archive's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "download/archive/CentralDirectory.h"
#include "download/archive/Extraction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    // A short first look and the full tail, as verification tries them.
    for (const size_t tailBytes : {size_t(1024), size_t(archiveTailBytes)}) {
        const size_t take = std::min(tailBytes, archive.size());
        TailReading reading = readArchiveTail(archive.substr(archive.size() - take), archive.size());
        if (reading.status == TailReading::Status::NeedZip64) {
            FUZZ_CHECK(reading.zip64RecordOffset < archive.size());
            const auto location = readZip64EndRecord(archive.substr(reading.zip64RecordOffset),
                                                     reading.zip64RecordOffset, archive.size());
            if (!location)
                continue;
            reading.location = *location;
            reading.status = TailReading::Status::Found;
        }
        if (reading.status != TailReading::Status::Found)
            continue;
        const DirectoryLocation& location = reading.location;
        FUZZ_CHECK(location.offset <= archive.size() && location.size <= archive.size() - location.offset);
        const auto entries = readCentralDirectory(archive.substr(location.offset, location.size), location);
        if (!entries)
            continue;
        FUZZ_CHECK(entries->size() == location.entries);
        for (const DirectoryEntry& entry : *entries) {
            FUZZ_CHECK(entry.localHeaderOffset <= location.offset);
            FUZZ_CHECK(entry.entry.compressedSize <= location.offset - entry.localHeaderOffset);
            (void)localHeaderLength(archive.substr(entry.localHeaderOffset));
            for (const auto& part : entryTarget(entry.entry))
                FUZZ_CHECK(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos);
        }
    }
    return 0;
}
