// What the configuration vouches for: with the first byte even the rest is a manifest, with it odd
// the rest is the "files" member of a configuration document. Whatever is accepted keeps its
// promises: hashes of 64 lowercase hex digits, a manifest given exactly with its hash, names listed
// once, and a manifest that reads back the same after it is written out.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "download/archive/Manifest.h"
#include "launch/LauncherState.h"
#include "remote/RemoteConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        const auto manifest = parseManifest(input);
        if (!manifest)
            return 0;
        std::set<std::string> names;
        for (const ManifestEntry& entry : manifest->entries) {
            FUZZ_CHECK(!entry.name.empty() && isSha256Text(entry.sha256));
            FUZZ_CHECK(names.insert(entry.name).second);
        }
        FUZZ_CHECK(parseManifest(composeManifest(*manifest)) == manifest);
        return 0;
    }
    launcherState.resetForTesting();
    if (!applyRemoteConfig(R"({"mode":"cdn","files":)" + input + "}"))
        return 0;
    for (const auto& [name, vouched] : launcherState.vouchedFiles) {
        FUZZ_CHECK(vouched.size >= -1);
        FUZZ_CHECK(vouched.sha256.empty() || isSha256Text(vouched.sha256));
        FUZZ_CHECK(vouched.manifest.empty() == vouched.manifestSha256.empty());
        FUZZ_CHECK(vouched.manifestSha256.empty() || isSha256Text(vouched.manifestSha256));
        FUZZ_CHECK(vouched.manifest.empty() || vouched.manifest.starts_with("http"));
    }
    return 0;
}
