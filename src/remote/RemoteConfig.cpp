#include "remote/RemoteConfig.h"

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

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

// An http or https URL with a host (a web seed, a manifest), and nothing in it that could end the request
// line it goes into (control characters, blanks).
bool isHttpUrl(std::string_view url)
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
        if (!isHttpUrl(url))
            return std::nullopt;
        seeds.push_back(std::move(url));
    }
    return seeds;
}

std::optional<std::string> stringMember(const rapidjson::Value& object, const char* name)
{
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd())
        return std::string();
    if (!it->value.IsString())
        return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// The optional "files" member: absent gives an empty map. What it vouches for decides what is put
// in place, so a member it cannot read makes the document unusable (nullopt) rather than leaving
// an archive unchecked: not an object, a size that is not a whole number of bytes, a hash that is
// not 64 lowercase hex digits, a manifest that is not an http(s) URL or comes without its hash (a
// list nobody vouches for would decide what is fetched), a hash without its manifest. Members
// this version does not know are left alone.
std::optional<std::map<std::string, VouchedArchive>> readVouchedFiles(const rapidjson::Document& doc)
{
    std::map<std::string, VouchedArchive> files;
    const auto it = doc.FindMember("files");
    if (it == doc.MemberEnd())
        return files;
    if (!it->value.IsObject())
        return std::nullopt;
    for (const auto& member : it->value.GetObject()) {
        const rapidjson::Value& value = member.value;
        if (!value.IsObject())
            return std::nullopt;
        VouchedArchive archive;
        if (const auto size = value.FindMember("size"); size != value.MemberEnd()) {
            if (!size->value.IsInt64() || size->value.GetInt64() < 0)
                return std::nullopt;
            archive.size = size->value.GetInt64();
        }
        auto sha256 = stringMember(value, "sha256");
        auto manifest = stringMember(value, "manifest");
        auto manifestSha256 = stringMember(value, "manifestSha256");
        if (!sha256 || !manifest || !manifestSha256 || (!sha256->empty() && !isSha256Text(*sha256)) ||
            (!manifest->empty() && !isHttpUrl(*manifest)) ||
            (!manifestSha256->empty() && !isSha256Text(*manifestSha256)) ||
            manifest->empty() != manifestSha256->empty() || (value.HasMember("sha256") && sha256->empty()) ||
            (value.HasMember("manifest") && manifest->empty()))
            return std::nullopt;
        archive.sha256 = std::move(*sha256);
        archive.manifest = std::move(*manifest);
        archive.manifestSha256 = std::move(*manifestSha256);
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        if (!files.emplace(name, std::move(archive)).second)
            return std::nullopt;
    }
    return files;
}

}  // namespace

bool isSha256Text(std::string_view text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct Sha256::State {
    State() : context(EVP_MD_CTX_new()) { start(); }
    ~State() { EVP_MD_CTX_free(context); }
    void start()
    {
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
            failed = true;
    }
    EVP_MD_CTX* context;
    bool failed = false;  // no digest can be had: finish() gives one that matches nothing
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size)
{
    if (!state_->failed && EVP_DigestUpdate(state_->context, data, size) != 1)
        state_->failed = true;
}

std::string Sha256::finish()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const bool hashed = !state_->failed && EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1 &&
                        length == SHA256_DIGEST_LENGTH;
    state_->failed = false;
    state_->start();
    // Not hex: it never equals a SHA-256 the configuration or a manifest gives.
    if (!hashed)
        return "no digest";
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string sha256Text(std::string_view data)
{
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.finish();
}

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
    auto vouchedFiles = readVouchedFiles(doc);
    if (!webSeeds || !vouchedFiles)
        return false;
    launcherState.webSeeds = std::move(*webSeeds);
    launcherState.vouchedFiles = std::move(*vouchedFiles);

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
