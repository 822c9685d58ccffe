// The deployment file: whatever it holds, reading it either fails with a message or gives
// settings that every later use takes without a fault (the API host becomes a wide text and part
// of a URL).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "common/Utils.h"
#include "launch/Deployment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Deployment d;
    if (const Outcome parsed = parseDeployment(text, "/etc/voxane-downloader", d); !parsed) {
        FUZZ_CHECK(!parsed.reason().empty());
        FUZZ_CHECK(tryUtf8ToWide(parsed.reason()).has_value());  // shown in a box and printed
        return 0;
    }
    FUZZ_CHECK(tryUtf8ToWide(d.apiHost).has_value());
    (void)utf8ToWide(d.apiHost);  // as the startup sequence does: throws on malformed text
    FUZZ_CHECK(!d.apiHost.empty() && d.apiPort != 0);
    FUZZ_CHECK(d.apiHost.find_first_of("/?#@\\ :") == std::string::npos || d.apiHost.front() == '[');
    FUZZ_CHECK(d.configKeyText.size() == 32 && d.eventToken.size() == 16);
    FUZZ_CHECK(d.caBundle.empty() || d.caBundle.front() == '/');
    return 0;
}
