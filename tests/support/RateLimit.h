#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

// Whether a transfer held to a rate limit kept to it: `bytes` over `seconds` is within 15 % of
// `limit` (bytes per second), either way. The measure is printed whatever the outcome, so that a
// run's log shows how close it came. Use as EXPECT_TRUE(rateNearLimit(...)).
inline ::testing::AssertionResult rateNearLimit(const std::string& what, double bytes, double seconds, int64_t limit)
{
    const double rate = bytes / seconds;
    const double share = 100.0 * rate / static_cast<double>(limit);
    std::printf("%s measured %.0f bytes/s over %.2f s against a limit of %lld bytes/s (%.1f %%)\n", what.c_str(), rate,
                seconds, static_cast<long long>(limit), share);
    if (rate > 0.85 * static_cast<double>(limit) && rate < 1.15 * static_cast<double>(limit))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " at " << rate << " bytes/s over " << seconds << " s is " << share
                                         << " % of the limit of " << limit << " bytes/s, not within 15 %";
}
