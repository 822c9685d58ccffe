/*
 * Formats through std::to_chars, which takes no notice of the locale, and spells the special
 * values itself.
 */
#include "common/Format.h"

#include <cmath>

std::string fixedText(double value, int decimals)
{
    if (std::isnan(value))
        return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The largest double has 309 integer digits.
    char buffer[320 + 20];
    // The longest result is a sign, 309 digits, a point and 17 decimals: 328 characters, within
    // the 340 available.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return "?";
    return std::string(buffer, result.ptr);
}

std::wstring wideFixedText(double value, int decimals)
{
    const std::string text = fixedText(value, decimals);
    return std::wstring(text.begin(), text.end());
}
