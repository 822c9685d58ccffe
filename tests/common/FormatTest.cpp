/*
 * Compares the number formatters with snprintf, which serves as the reference, so most expected
 * texts are computed rather than written out. Floating-point values are a fixed list of edge cases
 * plus a large pseudo-random set, each tried at several precisions. Integers are tried with and
 * without padding, and the ends of the 64-bit ranges against literals.
 */
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/Format.h"

namespace {

std::string printfText(const char* format, double value)
{
    // The longest text asked for is the largest double with six decimals: 309 digits, the point
    // and 6 more, well within the buffer.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string printfInt(const char* format, long long value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

// The formatter writes what printf writes in the "C" locale (this test process never leaves it):
// the same rounding of the exact binary value, ties to even, the same special values.
TEST(Format, FixedTextIsPrintfInTheCLocale)
{
    // With a null locale this only queries. A locale with another decimal separator would change
    // the reference text itself.
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.005,
                                  0.015,
                                  0.125,
                                  0.375,
                                  2.5,
                                  1.005,
                                  29.2978057861328125,
                                  1e15 + 0.5,
                                  123456789.995,
                                  -1.5,
                                  9.995,
                                  0.1,
                                  1e300,
                                  -1e-300,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    // The fixed seed gives the same values on every run, so a failure can be reproduced.
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 20000; ++i) {
        // The random shift of 0 to 63 bits spreads the sizes over all magnitudes; with no shift, a
        // set top bit makes the value negative.
        const int64_t bytes = static_cast<int64_t>(random() >> (random() % 64));
        values.push_back(static_cast<float>(bytes) * 9.5367431640625e-07f);  // sizes in MiB, as shown
        values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000)) / 1000.0);  // ties of 3 digits
        // An integer divided by a power of two is exact here, so true ties occur: 5 / 2 is 2.5,
        // which prints as "2" without decimals.
        values.push_back(std::ldexp(static_cast<double>(random() % 1000000), -static_cast<int>(random() % 30)));
    }
    for (const double v : values) {
        for (const int decimals : {0, 1, 2, 6}) {
            const std::string format = "%." + std::to_string(decimals) + "f";
            // An assertion that stops at the first mismatch, so one defect does not print
            // thousands of failures.
            ASSERT_EQ(fixedText(v, decimals), printfText(format.c_str(), v)) << v << " with " << decimals;
        }
    }
    EXPECT_EQ(wideFixedText(3.333, 2), L"3.33");
}

TEST(Format, IntegerTextIsPrintfsDecimalFields)
{
    // The width counts the minus sign: -5 in a zero-filled field of 3 is "-05", in a field of 2
    // just "-5", and longer numbers are not cut.
    for (const long long v : {0LL, 5LL, -5LL, 9LL, 10LL, -10LL, 99LL, 100LL, 123456LL, -123456LL,
                              static_cast<long long>(INT_MAX), static_cast<long long>(INT_MIN)}) {
        EXPECT_EQ(integerText(v), printfInt("%lld", v));
        EXPECT_EQ(integerText(v, 2, '0'), printfInt("%02lld", v));
        EXPECT_EQ(integerText(v, 3, '0'), printfInt("%03lld", v));
        EXPECT_EQ(integerText(v, 3), printfInt("%3lld", v));
    }
    // Above the range of long long, so printfInt cannot supply this text.
    EXPECT_EQ(integerText(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(integerText(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(wideIntegerText(7, 2, '0'), L"07");
}
