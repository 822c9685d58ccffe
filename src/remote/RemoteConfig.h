#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const wchar_t* remoteConfigPath = L"/Brimvale/Loader/V3/VOXANE";

// Base64 (characters outside the alphabet are skipped; the text counts up to its first zero
// byte), then AES-256-CBC with PKCS #7 padding. Key and IV are texts whose bytes fill zeroed
// 32- and 16-byte buffers from the start. nullopt when the body cannot be decrypted (empty, not
// whole blocks, bad padding) or a key or IV text is longer than its buffer.
std::optional<std::string> decryptConfig(std::string_view cipherText, std::string_view keyText,
                                         std::string_view ivText);

// The inverse, for the publisher's tool and the tests: PKCS #7, AES-256-CBC, Base64 with a line
// break after every 76 characters and at the end. Empty when a key or IV text is too long.
std::string encryptConfig(std::string_view plainText, std::string_view keyText, std::string_view ivText);

// Reads the document (up to its first zero byte) into downloadMode, userAgent, urlCount, urls
// and urlsPresent of launcherState, printing "a[%d] = %s\n" for each URL of a "url" array.
// Returns false, changing nothing, when the text is not a JSON object, or when its optional
// "webSeeds" member is not an array of http or https URLs (control characters and blanks count as
// malformed), or when its optional "files" member is malformed (see VouchedArchive: an object of
// objects, "size" a whole number, "sha256" and "manifestSha256" 64 lowercase hex digits,
// "manifest" an http(s) URL given together with its "manifestSha256"); otherwise webSeeds and
// vouchedFiles hold what the members give (empty without them). Members of the wrong type
// (and a "httpUserAgent" that is not valid UTF-8) are ignored as if absent; elements of a "url"
// array that are not strings are left out. Startup worker only.
bool applyRemoteConfig(const std::string& plainText);

// SHA-256, the hash the configuration vouches for archives and entries with. One thread at a time.
// It is OpenSSL's, which is about twice as fast as Crypto++'s on the same processor's SHA
// instructions: an update checks every installed file with it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    // The digest as 64 lowercase hex digits; the instance starts over.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True for 64 lowercase hex digits: the form every SHA-256 the configuration and manifests give has.
bool isSha256Text(std::string_view text);

// SHA-256 of data as 64 lowercase hex digits.
std::string sha256Text(std::string_view data);
