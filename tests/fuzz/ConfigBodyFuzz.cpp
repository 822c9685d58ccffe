// The configuration body as the startup sequence meets it: decrypted with the deployment's key
// and applied to the launcher state, and every URL it brings handed to what the download worker
// does with it. With the first byte odd the rest is encrypted first, so that the document reader
// sees documents rather than noise that fails its padding check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "common/Utils.h"
#include "download/DownloadWorker.h"
#include "download/HttpParsing.h"
#include "launch/LauncherState.h"
#include "remote/RemoteConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool encrypted = data[0] & 1;
    const std::string body = encrypted ? encryptConfig(input, key, "") : input;
    const auto plain = decryptConfig(body, key, "");
    if (encrypted)
        FUZZ_CHECK(plain && *plain == input);
    if (!plain)
        return 0;

    launcherState.resetForTesting();
    if (!applyRemoteConfig(*plain))
        return 0;
    const LauncherState& s = launcherState;
    if (s.urlsPresent)
        FUZZ_CHECK(s.urlCount >= 0 && static_cast<size_t>(s.urlCount) == s.urls.size());
    for (const std::string& url : s.urls) {
        (void)isAcceptedUrl(url);
        const std::string name = fileNameFromUrl(url);
        FUZZ_CHECK(name.find('/') == std::string::npos && name != "." && name != "..");
        if (const auto wide = tryUtf8ToWide(url)) {
            if (const auto target = splitDownloadUrl(*wide)) {
                FUZZ_CHECK(!target->host.empty() && !target->path.empty() && target->path.front() == '/');
                (void)target->requestUrl();
            }
        }
    }
    return 0;
}
