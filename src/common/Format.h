#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

// Numbers as every text of the program shows or writes them: the same characters printf gives in
// the "C" locale, whatever locale the process runs in. The window's toolkit sets the user's
// locale for the whole process, under which printf would write "5,00" for 5.0; nothing here reads
// the locale. Callable from any thread.

// As printf's "%.<decimals>f" (decimals 0 to 17): rounded to nearest, ties to even on the exact
// binary value; "inf", "-inf", "nan" and "-nan" for the special values.
std::string fixedText(double value, int decimals);

// As printf's "%<width>d" (pad ' ') or "%0<width>d" (pad '0'): the sign, then the digits, filled
// up to width characters with blanks before the sign, or with zeros after it.
template <std::integral T> std::string integerText(T value, int width = 0, char pad = ' ')
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    std::string_view text(digits, static_cast<size_t>(end - digits));
    const size_t fill =
        width > 0 && static_cast<size_t>(width) > text.size() ? static_cast<size_t>(width) - text.size() : 0;
    std::string out;
    out.reserve(text.size() + fill);
    if (pad == '0') {
        if (!text.empty() && text.front() == '-') {
            out += '-';
            text.remove_prefix(1);
        }
        out.append(fill, '0');
    } else {
        out.append(fill, ' ');
    }
    out += text;
    return out;
}

// The wide forms, for the texts of the window and the console (the characters are ASCII).
std::wstring wideFixedText(double value, int decimals);
template <std::integral T> std::wstring wideIntegerText(T value, int width = 0, char pad = ' ')
{
    const std::string text = integerText(value, width, pad);
    return std::wstring(text.begin(), text.end());
}
