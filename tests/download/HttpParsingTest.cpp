/*
 * Runs tables of sample input through splitDownloadUrl and findContentRange and compares the
 * parsed parts with expected values. Both return an optional, so each loop first asserts whether a
 * result exists and reads its fields only when one does. The rows need no network or files, and a
 * new edge case is one more row.
 */
#include "download/HttpParsing.h"

#include "common/Utils.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

TEST(DownloadTarget, SplitsTheUrlAndUsesTlsForHttpsOrPort443)
{
    struct Case {
        const wchar_t* url;
        // False means the URL must be refused as a whole, as with port 0, port 65536 or an empty
        // host; the remaining fields are then placeholders that are not compared.
        bool ok;
        std::string host;
        uint16_t port;
        // Holds the query but not the fragment, is "/" when the URL has no path, and has spaces
        // and non-ASCII characters percent-encoded as UTF-8.
        std::string path;
        bool tls;
    } cases[] = {
        {L"https://127.0.0.1:8443/a/pack.zip?v=2#top", true, "127.0.0.1", 8443, "/a/pack.zip?v=2", true},
        {L"http://127.0.0.1:443/pack.zip", true, "127.0.0.1", 443, "/pack.zip", true},
        {L"http://127.0.0.1/pack.zip", true, "127.0.0.1", 80, "/pack.zip", false},
        {L"HTTPS://user:pw@127.0.0.1/x", true, "127.0.0.1", 443, "/x", true},
        {L"http://127.0.0.1", true, "127.0.0.1", 80, "/", false},
        {L"http://127.0.0.1?q", true, "127.0.0.1", 80, "/?q", false},
        {L"http://[::1]:8080/a b/\u6a94.zip", true, "[::1]", 8080, "/a%20b/%E6%AA%94.zip", false},
        {L"http://127.0.0.1:0/x", false, "", 0, "", false},
        {L"http://127.0.0.1:65536/x", false, "", 0, "", false},
        {L"http://127.0.0.1:8a/x", false, "", 0, "", false},
        {L"http:///x", false, "", 0, "", false},
        {L"file:///etc/passwd", false, "", 0, "", false},
        {L"xhttp://127.0.0.1/a?u=http://127.0.0.1/", false, "", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.url));
        const auto target = splitDownloadUrl(c.url);
        ASSERT_EQ(target.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->path, c.path);
        EXPECT_EQ(target->tls, c.tls);
    }
    // Port 443 turns TLS on, so the rebuilt URL says https although http was given.
    EXPECT_EQ(splitDownloadUrl(L"http://127.0.0.1:443/p")->requestUrl(), "https://127.0.0.1:443/p");
    // The limit counts the leading slash: 1 + 2046 = 2047 characters pass, 2048 are refused.
    EXPECT_TRUE(splitDownloadUrl(L"http://h/" + std::wstring(2046, L'p')).has_value());
    EXPECT_FALSE(splitDownloadUrl(L"http://h/" + std::wstring(2047, L'p')).has_value());
}

TEST(ContentRange, ReadsFirstAndTotalOfTheHeaderInAnyLetterCase)
{
    struct Case {
        const char* head;
        // True as soon as the header is there, even if its value is unusable: "items 0-4/5" is
        // found with both numbers empty.
        bool found;
        std::optional<int64_t> first;
        std::optional<int64_t> total;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\n", true, 5, 10},
        {"HTTP/2 206\r\ncontent-range:  BYTES 0-0/7 \r\n", true, 0, 7},
        {"HTTP/1.1 416\r\nContent-Range: bytes */10\r\n", true, std::nullopt, 10},
        {"HTTP/1.1 206\r\nContent-Range: bytes 0-4/*\r\n", true, 0, std::nullopt},
        {"HTTP/1.1 206\r\nContent-Range: items 0-4/5\r\n", true, std::nullopt, std::nullopt},
        {"HTTP/1.1 206\r\nContent-Range: bytes 0-4/-5\r\n", true, 0, std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto range = findContentRange(c.head);
        // Must be an ASSERT: going on after a mismatch could dereference an empty optional.
        ASSERT_EQ(range.has_value(), c.found);
        if (!c.found)
            continue;
        EXPECT_EQ(range->first, c.first);
        EXPECT_EQ(range->total, c.total);
    }
}

}  // namespace
