#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "common/Outcome.h"

// The one way our JSON documents (the settings file, the deployment file, the decrypted
// configuration) are read. The parser keeps its state on the heap instead of recursing, and a
// document nested deeper than maxJsonDepth counts as malformed, so that no input (a file of a
// million "[") can exhaust the stack, here or in any later walk over the document.
// Callable from any thread.

inline constexpr unsigned maxJsonDepth = 64;

enum class JsonText {
    UpToZero,   // the text ends at its first zero byte, and a byte-order mark is malformed
    WholeText,  // every byte counts; a leading UTF-8 byte-order mark is skipped
};

// Parses text into doc. Fails when the text is not one well-formed JSON value within the depth
// limit, saying why and where ("... at offset N").
Outcome parseJson(rapidjson::Document& doc, std::string_view text, JsonText form);

// The member `name` of an object as a Number (a type rapidjson can tell: int, uint64_t, int64_t,
// ...); nullopt when it is missing or not of that type.
template <typename Number> std::optional<Number> numberMember(const rapidjson::Value& value, const char* name)
{
    const auto member = value.FindMember(name);
    if (member == value.MemberEnd() || !member->value.template Is<Number>())
        return std::nullopt;
    return member->value.template Get<Number>();
}
