/*
 * Converts between UTF-8 and wide text of one code point per element, and percent-encodes bytes.
 * The two directions treat bad input differently: decoding refuses the whole text, while encoding
 * replaces the single bad character and cannot fail. The functions share no state, so they can be
 * called from any thread.
 */
#include "common/Utils.h"

#include <stdexcept>

// The lead byte gives the sequence's length and top bits, and each continuation byte adds six
// more. E4 B8 8B starts with 4, becomes 0x138 and ends as U+4E0B.
std::optional<std::wstring> tryUtf8ToWide(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        int length;
        char32_t cp;
        // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        char32_t minimum;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // Must come before the loop below, which reads length - 1 further bytes without checking
        // the end.
        if (i + length > text.size())
            return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(static_cast<wchar_t>(cp));
        i += length;
    }
    return out;
}

std::wstring utf8ToWide(std::string_view text)
{
    auto wide = tryUtf8ToWide(text);
    if (!wide)
        throw std::range_error("malformed UTF-8");
    // The explicit move is needed: returning a part of a local optional would otherwise copy the
    // string.
    return std::move(*wide);
}

std::string wideToUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t ch : text) {
        // Where wchar_t is signed, a negative value becomes a huge unsigned one here and is caught
        // by the upper limit.
        auto cp = static_cast<char32_t>(ch);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string percentEncoded(std::string_view text, PercentEncoding kept)
{
    static const char hex[] = "0123456789ABCDEF";
    auto keeps = [kept](unsigned char c) {
        // '%' is kept here, so escapes already in a URL are not escaped twice; as a path segment
        // it becomes "%25".
        if (kept == PercentEncoding::UrlText)
            return c > 0x20 && c < 0x7f;
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~';
    };
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that c >> 4 stays an index from 0 to 15: byte 0xE4 gives "%E4".
    for (unsigned char c : text) {
        if (keeps(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}
