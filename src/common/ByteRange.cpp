/*
 * Reads a Range header by cutting it at the dash and passing each side through one strict digit
 * check, then fits the result to the file's size.
 */
#include "common/ByteRange.h"

#include <algorithm>

std::optional<int64_t> decimalByteCount(std::string_view digits)
{
    // Eighteen nines stay below the int64_t maximum of about 9.2e18, so the loop needs no overflow
    // check.
    if (digits.empty() || digits.size() > 18)
        return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<ByteRange> parseRangeRequest(std::string_view value, int64_t size)
{
    constexpr std::string_view unit = "bytes=";
    if (value.substr(0, unit.size()) != unit || value.find(',') != std::string_view::npos)
        return std::nullopt;
    const std::string_view span = value.substr(unit.size());
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    // The cut is at the first dash; a second one lands in b and fails the digit check.
    const std::string_view a = span.substr(0, dash), b = span.substr(dash + 1);
    if (a.empty()) {
        const auto suffix = decimalByteCount(b);
        if (!suffix || *suffix == 0 || size <= 0)
            return std::nullopt;
        // For 1000 bytes, "bytes=-200" gives 800 to 999 and "bytes=-5000" gives 0 to 999.
        return ByteRange{std::max<int64_t>(0, size - *suffix), size - 1};
    }
    const auto first = decimalByteCount(a);
    if (!first || *first >= size)
        return std::nullopt;
    ByteRange range{*first, size - 1};
    if (!b.empty()) {
        const auto last = decimalByteCount(b);
        if (!last || *last < *first)
            return std::nullopt;
        range.last = std::min(*last, size - 1);
    }
    return range;
}
