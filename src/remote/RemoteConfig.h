#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr const wchar_t* remoteConfigPath = L"/Brimvale/Loader/V3/VOXANE";

// Base64, then AES-256-CBC with PKCS #7 padding. nullopt when the body cannot be decrypted (empty,
// not whole blocks, bad padding, a key or IV text longer than its buffer).
std::optional<std::string> decryptConfig(std::string_view cipherText, std::string_view keyText,
                                         std::string_view ivText);

// The inverse, for the publisher's tool and the tests: PKCS #7, AES-256-CBC, Base64 with a line
// break after every 76 characters.
std::string encryptConfig(std::string_view plainText, std::string_view keyText, std::string_view ivText);

// Reads the document into downloadMode, userAgent, urlCount and urls of launcherState. Returns
// false (changing nothing) when the text is not a JSON object; members of the wrong type are
// ignored as if absent.
bool applyRemoteConfig(const std::string& plainText);
