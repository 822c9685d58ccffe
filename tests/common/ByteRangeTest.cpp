/*
 * Checks parseRangeRequest against a table of Range header values and file sizes. Each row gives
 * the positions expected back, or none when the request is malformed or the file cannot satisfy
 * it; the result does not tell those two cases apart.
 */
#include "common/ByteRange.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

TEST(ByteRange, ParsesTheRangeRequestsAServerCanSatisfy)
{
    struct Case {
        std::string value;
        int64_t size;
        std::optional<int64_t> first;  // absent: not satisfiable
        // Inclusive, so an open range ends at size - 1: "bytes=5-" of 10 bytes gives 5 to 9. Rows
        // without a first position never have this field compared.
        int64_t last;
    } cases[] = {
        {"bytes=0-1500", 10000, 0, 1500},
        {"bytes=5-", 10, 5, 9},
        {"bytes=5-99", 10, 5, 9},  // a last position past the end is the rest of the file
        {"bytes=9-9", 10, 9, 9},
        {"bytes=-3", 10, 7, 9},
        {"bytes=-30", 10, 0, 9},  // a suffix longer than the file is the whole file
        {"bytes=10-", 10, std::nullopt, 0},
        {"bytes=6-5", 10, std::nullopt, 0},
        {"bytes=-0", 10, std::nullopt, 0},
        {"bytes=-", 10, std::nullopt, 0},
        {"bytes=0-0", 0, std::nullopt, 0},
        {"bytes=-1", 0, std::nullopt, 0},
        {"bytes=0-1,3-4", 10, std::nullopt, 0},
        {"bytes= 1-2", 10, std::nullopt, 0},
        {"bytes=+1-2", 10, std::nullopt, 0},
        {"bytes=1-2x", 10, std::nullopt, 0},
        {"bytes=1", 10, std::nullopt, 0},
        {"items=1-2", 10, std::nullopt, 0},
        {"bytes=1234567890123456789-", 10, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + " of " + std::to_string(c.size));
        const auto range = parseRangeRequest(c.value, c.size);
        // Must stop on a mismatch, since the lines below dereference both optionals.
        ASSERT_EQ(range.has_value(), c.first.has_value());
        if (!range)
            continue;
        EXPECT_EQ(range->first, *c.first);
        EXPECT_EQ(range->last, c.last);
    }
}
