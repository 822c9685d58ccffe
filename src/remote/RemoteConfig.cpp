#include "remote/RemoteConfig.h"

#include <array>
#include <cstring>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include "common/Diagnostics.h"
#include "common/Json.h"
#include "common/Utils.h"
#include "launch/LauncherState.h"

namespace {

constexpr size_t keySize = 32;
constexpr size_t ivSize = 16;
constexpr size_t blockSize = 16;
constexpr unsigned base64LineLength = 76;

// Key and vector are made from texts: the text's bytes at the start of a zeroed buffer. A text
// longer than its buffer is not accepted.
template <size_t N> bool bytesFromText(std::string_view text, std::array<CryptoPP::byte, N>& out)
{
    out.fill(0);
    if (text.size() > N)
        return false;
    std::memcpy(out.data(), text.data(), text.size());
    return true;
}

// A web seed is an http or https URL with a host, and nothing in it that could end the request
// line it goes into (control characters, blanks).
bool isWebSeedUrl(std::string_view url)
{
    std::string_view rest;
    if (url.substr(0, 7) == "http://")
        rest = url.substr(7);
    else if (url.substr(0, 8) == "https://")
        rest = url.substr(8);
    else
        return false;
    if (rest.empty() || rest.front() == '/')
        return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// The optional "webSeeds" member: absent gives an empty list; anything but an array of web seed
// URLs makes the document unusable (nullopt), so that a publisher's mistake shows instead of
// leaving a torrent without the seed it was meant to have.
std::optional<std::vector<std::string>> readWebSeeds(const rapidjson::Document& doc)
{
    std::vector<std::string> seeds;
    const auto it = doc.FindMember("webSeeds");
    if (it == doc.MemberEnd())
        return seeds;
    if (!it->value.IsArray())
        return std::nullopt;
    for (const auto& element : it->value.GetArray()) {
        if (!element.IsString())
            return std::nullopt;
        std::string url(element.GetString(), element.GetStringLength());
        if (!isWebSeedUrl(url))
            return std::nullopt;
        seeds.push_back(std::move(url));
    }
    return seeds;
}

}  // namespace

std::optional<std::string> decryptConfig(std::string_view cipherText, std::string_view keyText, std::string_view ivText)
{
    std::array<CryptoPP::byte, keySize> key;
    std::array<CryptoPP::byte, ivSize> iv;
    if (!bytesFromText(keyText, key) || !bytesFromText(ivText, iv))
        return std::nullopt;
    // The body counts up to its first zero byte.
    cipherText = cipherText.substr(0, cipherText.find('\0'));
    try {
        // Decoding skips everything outside the Base64 alphabet: line breaks, blanks, padding.
        CryptoPP::Base64Decoder decoder;
        decoder.Put(reinterpret_cast<const CryptoPP::byte*>(cipherText.data()), cipherText.size());
        decoder.MessageEnd();
        std::vector<CryptoPP::byte> decoded(static_cast<size_t>(decoder.MaxRetrievable()));
        decoder.Get(decoded.data(), decoded.size());
        if (decoded.empty() || decoded.size() % blockSize != 0)
            return std::nullopt;

        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        std::string plain;
        CryptoPP::StringSource source(
            decoded.data(), decoded.size(), true,
            new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(plain),
                                                     CryptoPP::StreamTransformationFilter::PKCS_PADDING));
        return plain;
    } catch (const CryptoPP::Exception&) {
        // Bad padding: a wrong key, or a body that is not the document at all.
        return std::nullopt;
    }
}

std::string encryptConfig(std::string_view plainText, std::string_view keyText, std::string_view ivText)
{
    std::array<CryptoPP::byte, keySize> key;
    std::array<CryptoPP::byte, ivSize> iv;
    if (!bytesFromText(keyText, key) || !bytesFromText(ivText, iv))
        return {};
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
        encryption.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        std::string encoded;
        CryptoPP::StringSource source(
            reinterpret_cast<const CryptoPP::byte*>(plainText.data()), plainText.size(), true,
            new CryptoPP::StreamTransformationFilter(
                encryption, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), true, base64LineLength),
                CryptoPP::StreamTransformationFilter::PKCS_PADDING));
        return encoded;
    } catch (const CryptoPP::Exception&) {
        return {};
    }
}

bool applyRemoteConfig(const std::string& plainText)
{
    // The document counts up to its first zero byte.
    rapidjson::Document doc;
    if (!parseJson(doc, plainText, JsonText::UpToZero) || !doc.IsObject())
        return false;
    auto webSeeds = readWebSeeds(doc);
    if (!webSeeds)
        return false;
    launcherState.webSeeds = std::move(*webSeeds);

    if (auto it = doc.FindMember("mode"); it != doc.MemberEnd() && it->value.IsString()) {
        const std::string_view mode(it->value.GetString(), it->value.GetStringLength());
        if (mode == "cdn")
            launcherState.downloadMode = Cdn;
        else if (mode == "bt")
            launcherState.downloadMode = Bt;
        else if (mode == "cdn2")
            launcherState.downloadMode = Cdn2;
    }

    if (auto it = doc.FindMember("httpUserAgent"); it != doc.MemberEnd() && it->value.IsString()) {
        if (auto agent = tryUtf8ToWide(std::string_view(it->value.GetString(), it->value.GetStringLength())))
            launcherState.userAgent = std::move(*agent);
    }

    if (auto it = doc.FindMember("url"); it != doc.MemberEnd()) {
        const auto& url = it->value;
        if (url.IsArray()) {
            // Elements that are not strings name no URL and are left out, so that urls holds
            // exactly urlCount texts; the printed index is the one in urls.
            std::vector<std::string> urls;
            for (const auto& element : url.GetArray()) {
                if (!element.IsString())
                    continue;
                diagnostic("a[%d] = %s\n", static_cast<int>(urls.size()), element.GetString());
                urls.emplace_back(element.GetString(), element.GetStringLength());
            }
            flushDiagnostics();
            launcherState.urlCount = static_cast<int32_t>(urls.size());
            launcherState.urls = std::move(urls);
            launcherState.urlsPresent = true;
        } else if (url.IsString()) {
            launcherState.urls = {std::string(url.GetString(), url.GetStringLength())};
            launcherState.urlCount = 1;
            launcherState.urlsPresent = true;
        }
    }
    return true;
}
