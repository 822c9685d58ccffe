#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text conversions used throughout. Wide texts hold one Unicode code point per wchar_t
// (32-bit on Linux), so characters beyond U+FFFF are accepted.

// Malformed UTF-8 (bad lead or continuation bytes, overlong forms, surrogates, values above
// U+10FFFF, a cut sequence) gives std::nullopt: callers treat it as bad input.
std::optional<std::wstring> tryUtf8ToWide(std::string_view text);

// As above, but malformed input raises std::range_error. Use only where the text is known to be
// valid UTF-8 (our own literals, texts that already passed tryUtf8ToWide).
std::wstring utf8ToWide(std::string_view text);

// Code points that are not valid Unicode scalar values are replaced with U+FFFD.
std::string wideToUtf8(std::wstring_view text);

// Which bytes percentEncoded leaves as they are; every other byte becomes "%XX" (upper-case hex).
enum class PercentEncoding {
    UrlText,      // printable ASCII (0x21-0x7E): a URL's delimiters and escapes stay, blanks, controls and
                  // non-ASCII bytes are escaped
    PathSegment,  // the unreserved characters of RFC 3986 (A-Z a-z 0-9 - . _ ~): a name as one path segment
};
// The bytes of text (UTF-8) with those that `kept` does not leave escaped.
std::string percentEncoded(std::string_view text, PercentEncoding kept);
