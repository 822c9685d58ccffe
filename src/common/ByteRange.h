#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// One span of a file's bytes, both positions included.
struct ByteRange {
    int64_t first = 0;
    int64_t last = 0;
};

// A count of bytes written in digits only, at most 18 of them (within int64_t); nullopt for
// anything else, also a sign or a blank. Pure.
std::optional<int64_t> decimalByteCount(std::string_view digits);

// The span a Range request header (its value) asks of a file of `size` bytes, as a server answers
// it: "bytes=first-last", "bytes=first-" or "bytes=-suffix", in digits only; a last position at or
// past the end means the rest of the file, a suffix longer than the file the whole file. nullopt
// when it cannot be satisfied (a 416 answer): another unit, a list of ranges, a malformed or
// reversed pair, a first position at or past the end, an empty suffix or an empty file. Pure.
std::optional<ByteRange> parseRangeRequest(std::string_view value, int64_t size);
