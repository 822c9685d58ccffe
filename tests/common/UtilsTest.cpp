/*
 * Checks the conversions between UTF-8 and wide text, and percent-encoding. The two directions
 * treat bad input differently: malformed UTF-8 is refused, while invalid wide characters are
 * replaced.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/Utils.h"

TEST(Utils, RoundTripsAsciiChineseAndAstralCharacters)
{
    // The explicit length keeps the embedded null, which must survive both conversions.
    const std::string samples[] = {"", "D:\\Games\\Play", "遊戲/下載", "\xF0\x9F\x8E\xAE pad", std::string("a\0b", 3)};
    for (const auto& utf8 : samples) {
        const auto wide = tryUtf8ToWide(utf8);
        ASSERT_TRUE(wide.has_value()) << utf8;
        EXPECT_EQ(wideToUtf8(*wide), utf8);
    }
    // Four UTF-8 bytes become a single wide character, which relies on a wchar_t wide enough for
    // 0x1F3AE.
    EXPECT_EQ(utf8ToWide("\xF0\x9F\x8E\xAE"), std::wstring(1, static_cast<wchar_t>(0x1F3AE)));
    EXPECT_EQ(utf8ToWide("下載"), L"下載");
}

TEST(Utils, RejectsMalformedUtf8)
{
    const char* bad[] = {
        "\x80",              // lone continuation byte
        "\xC3",              // cut sequence
        "\xC0\xAF",          // overlong slash
        "\xE0\x80\xAF",      // overlong, three bytes
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",              // invalid lead byte
        "ab\xE4\xB8",        // cut at the end
    };
    for (const char* text : bad) {
        // PrintToString escapes the malformed bytes so that the failure message stays readable.
        EXPECT_FALSE(tryUtf8ToWide(text).has_value()) << testing::PrintToString(text);
        EXPECT_THROW(utf8ToWide(text), std::range_error);
    }
}

TEST(Utils, WideToUtf8ReplacesInvalidCodePoints)
{
    std::wstring text = L"a";
    text.push_back(static_cast<wchar_t>(0xD800));
    text.push_back(static_cast<wchar_t>(0x110000));
    // Each invalid character gets its own U+FFFD, the bytes EF BF BD; the valid "a" is kept.
    EXPECT_EQ(wideToUtf8(text), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utils, PercentEncodesWhatEachUseCannotCarry)
{
    struct Case {
        std::string text;
        // UrlText leaves separators and an existing %41 alone, while PathSegment also encodes "/"
        // and "?", so a name cannot split the path or start a query. Bytes beyond ASCII are
        // encoded one by one in both.
        PercentEncoding kept;
        std::string encoded;
    } cases[] = {
        {"/a b/\xE6\xAA\x94.zip?v=2&x=%41", PercentEncoding::UrlText, "/a%20b/%E6%AA%94.zip?v=2&x=%41"},
        {std::string("\t\x7f\0~", 4), PercentEncoding::UrlText, "%09%7F%00~"},
        {"pack 1/\xE6\xAA\x94?.zip", PercentEncoding::PathSegment, "pack%201%2F%E6%AA%94%3F.zip"},
        {"AZaz09-._~", PercentEncoding::PathSegment, "AZaz09-._~"},
        {"", PercentEncoding::PathSegment, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentEncoded(c.text, c.kept), c.encoded) << c.text;
}
