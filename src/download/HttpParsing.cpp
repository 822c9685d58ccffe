/*
 * Turns the text around a transfer into checked values: a download URL into the target to request,
 * and a response head into its range, length and version. splitDownloadUrl works through the wide
 * text in stages (scheme, authority, port, path) and fills in the UTF-8 host and path only once
 * all of them have passed, so a refusal gives nullopt and no half-filled target. The header
 * readers share the trimming and comparing helpers, and a malformed number becomes an absent
 * value. What resumeValidator picks from one answer, ifRangeHeader can put into a later request.
 * No state is kept between calls.
 */
#include "download/HttpParsing.h"

#include "common/ByteRange.h"
#include "common/Utils.h"

#include <algorithm>
#include <cwctype>

namespace {

// Both limits are compared with the wide text, before the conversion to UTF-8 and the
// percent-encoding.
constexpr size_t maxHostChars = 255;
constexpr size_t maxPathChars = 2047;

// Folds A to Z only and ignores the locale, so header names compare alike under any locale
// setting.
char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // Header lines are cut at '\n', so the '\r' before it is still on the value and has to go too.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A decimal count of bytes, blanks around it allowed.
std::optional<int64_t> byteCount(std::string_view text)
{
    return decimalByteCount(trimmed(text));
}

}  // namespace

std::optional<ContentRange> findContentRange(std::string_view rawHeaders)
{
    while (!rawHeaders.empty()) {
        const size_t end = rawHeaders.find('\n');
        std::string_view line = rawHeaders.substr(0, end);
        rawHeaders = end == std::string_view::npos ? std::string_view() : rawHeaders.substr(end + 1);
        const size_t colon = line.find(':');
        // Lines without a colon, such as the status line, are passed over. The first Content-Range
        // line decides the result.
        if (colon == std::string_view::npos || !equalsIgnoringCase(trimmed(line.substr(0, colon)), "Content-Range"))
            continue;
        std::string_view value = trimmed(line.substr(colon + 1));
        // A header that is present but in another form ends the search with both parts absent,
        // which a caller can tell from nullopt, no header at all.
        if (value.size() < 6 || !equalsIgnoringCase(value.substr(0, 6), "bytes "))
            return ContentRange{};
        value = trimmed(value.substr(6));
        const size_t slash = value.find('/');
        if (slash == std::string_view::npos)
            return ContentRange{};
        ContentRange range;
        const std::string_view span = value.substr(0, slash);
        const size_t dash = span.find('-');
        if (dash != std::string_view::npos)
            range.first = byteCount(span.substr(0, dash));
        range.total = byteCount(value.substr(slash + 1));
        return range;
    }
    return std::nullopt;
}

std::optional<int64_t> contentLength(const HttpResponseHead& head)
{
    const std::string value = head.header("content-length");
    return value.empty() ? std::nullopt : byteCount(value);
}

std::string resumeValidator(const HttpResponseHead& head)
{
    const auto usable = [](std::string_view value) {
        if (value.empty() || value.size() > 1024)
            return false;
        // The value goes out again in a request header, where a line break would begin another
        // header line.
        return std::none_of(value.begin(), value.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    };
    const std::string tagHeader = head.header("etag"), dateHeader = head.header("last-modified");
    const std::string_view tag = trimmed(tagHeader);
    // W/"abc" does not begin with a quote and so falls through to the date. The length test keeps
    // a lone quote from counting as both ends.
    if (usable(tag) && tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
        return std::string(tag);
    const std::string_view date = trimmed(dateHeader);
    return usable(date) ? std::string(date) : std::string();
}

std::string ifRangeHeader(const std::string& validator)
{
    return "If-Range: " + validator;
}

std::string DownloadTarget::requestUrl() const
{
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
}

std::optional<DownloadTarget> splitDownloadUrl(const std::wstring& url)
{
    const size_t schemeEnd = url.find(L"://");
    if (schemeEnd == std::wstring::npos)
        return std::nullopt;
    std::wstring scheme = url.substr(0, schemeEnd);
    for (auto& c : scheme)
        c = static_cast<wchar_t>(std::towlower(c));
    DownloadTarget target;
    if (scheme == L"http")
        target.port = 80;
    else if (scheme == L"https")
        target.port = 443;
    else
        return std::nullopt;
    const bool https = scheme == L"https";

    const std::wstring rest = url.substr(schemeEnd + 3);
    const size_t authorityEnd = rest.find_first_of(L"/?#");
    std::wstring authority = rest.substr(0, authorityEnd);
    std::wstring path = authorityEnd == std::wstring::npos ? std::wstring() : rest.substr(authorityEnd);
    const size_t at = authority.rfind(L'@');
    if (at != std::wstring::npos)
        authority.erase(0, at + 1);  // user information is never sent

    std::wstring host, port;
    // An IPv6 literal has colons of its own, so the port is looked for only behind the bracket:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!authority.empty() && authority.front() == L'[') {
        const size_t close = authority.find(L']');
        if (close == std::wstring::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::wstring after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != L':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const size_t colon = authority.find(L':');
        host = authority.substr(0, colon);
        if (colon != std::wstring::npos)
            port = authority.substr(colon + 1);
    }
    if (host.empty() || host.size() > maxHostChars)
        return std::nullopt;
    for (wchar_t c : host) {
        if (c <= 0x20 || c == 0x7f)
            return std::nullopt;
    }
    // An empty port, as in "host:", keeps the scheme's default. Five digits at most keep the sum
    // from overflowing: 99999 still fits and is then refused by the range check.
    if (!port.empty()) {
        if (port.size() > 5)
            return std::nullopt;
        unsigned value = 0;
        for (wchar_t c : port) {
            if (c < L'0' || c > L'9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - L'0');
        }
        if (value == 0 || value > 65535)
            return std::nullopt;
        target.port = static_cast<uint16_t>(value);
    }

    // Cut before the length is measured, so a long fragment does not count against the limit.
    const size_t fragment = path.find(L'#');
    if (fragment != std::wstring::npos)
        path.erase(fragment);
    if (path.empty() || path.front() != L'/')
        path.insert(0, L"/");
    if (path.size() > maxPathChars)
        return std::nullopt;

    target.host = wideToUtf8(host);
    target.path = percentEncoded(wideToUtf8(path), PercentEncoding::UrlText);
    target.tls = https || target.port == 443;
    return target;
}
