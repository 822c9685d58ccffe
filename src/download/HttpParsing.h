#pragma once

#include "platform/HttpClient.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text the downloader reads and sends besides the body: the request target split from a
// download URL, and the size fields of a response head. Pure functions, callable from any thread.

// How a download URL is requested: the URL's host, port (the scheme's default when it names none)
// and path with its query (the fragment is never sent). TLS is used for https whatever the port,
// and for http on port 443.
struct DownloadTarget {
    std::string host;  // at most 255 characters; an IPv6 literal keeps its brackets
    uint16_t port = 0;
    std::string path;  // starts with "/", at most 2047 characters
    bool tls = false;
    std::string requestUrl() const;  // the URL handed to the HTTP client
};
std::optional<DownloadTarget> splitDownloadUrl(const std::wstring& url);

// The Content-Range header of a response head (rawHeaders as received), "bytes first-last/total",
// its name in any letter case (HTTP header names are case-insensitive, and HTTP/2 sends them in
// lower case). nullopt without one; a header of another form gives both parts absent. Pure.
struct ContentRange {
    std::optional<int64_t> first;  // absent for "*/total"
    std::optional<int64_t> total;  // absent for a total of "*"
};
std::optional<ContentRange> findContentRange(std::string_view rawHeaders);

// The Content-Length header of a response head: digits only, within int64_t. nullopt when the
// head has none or one of another form.
std::optional<int64_t> contentLength(const HttpResponseHead& head);

// What a resumed request names the answer's version by, in If-Range: the entity tag when it is a
// strong one (a weak tag, W/"...", is never allowed there), else the Last-Modified date, else
// empty. A value longer than 1 KiB, or with a control character, counts as none. Pure.
std::string resumeValidator(const HttpResponseHead& head);

// "If-Range: <validator>".
std::string ifRangeHeader(const std::string& validator);
