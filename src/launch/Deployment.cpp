/*
 * Settles which server, keys and network options the program runs with, and keeps the result in
 * one process-wide Deployment. Values compiled in through macros form the base; a JSON file, named
 * by the environment or found on a search path, is laid over them, and the merged result must pass
 * validation. loadDeployment drives this: it gathers the sources, picks a file, has
 * parseDeployment fill a local copy and publishes that copy only when every check has passed.
 * deployment() hands out the published value, so loading has to come before its first use.
 */
#include "launch/Deployment.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/Json.h"
#include "common/Utils.h"
#include "platform/Files.h"

#ifndef VOXANE_DEFAULT_API_HOST
#define VOXANE_DEFAULT_API_HOST ""
#endif
#ifndef VOXANE_DEFAULT_CONFIG_KEY
#define VOXANE_DEFAULT_CONFIG_KEY ""
#endif
#ifndef VOXANE_DEFAULT_EVENT_TOKEN
#define VOXANE_DEFAULT_EVENT_TOKEN ""
#endif

namespace {

// Replaced as a whole by loadDeployment on success and by setDeploymentForTesting. No lock guards
// it, so it must not be replaced while another thread reads it.
Deployment current;

// A deployment file is a few hundred bytes; the bound only keeps an endless one out of memory.
constexpr size_t maxDeploymentFileBytes = 16 << 20;

// The folder of the file itself, that a relative caBundle is taken from: a deployment file reached
// through a symbolic link (a packaged file linked into the user's configuration) keeps its
// certificates beside it, not beside the link.
std::string folderOfFile(const std::string& path)
{
    std::string file = path;
    // realpath returns null when the path cannot be resolved; the path as given is then used. Its
    // result is allocated with malloc, hence the free.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        file = resolved;
        std::free(resolved);
    }
    const auto slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// The manual page says the same (FILES).
const char* const deploymentFileAdvice =
    "The publisher provides the deployment file: put it in one of these places, or name it in the "
    "environment variable VOXANE_DEPLOYMENT (see man VoxaneDownloader).";

// Sets host and port together, or neither on failure. "example.org:8443" gives port 8443. In
// "[::1]" the last colon (2) lies before the bracket (4), so the whole text is the host and the
// port is 443. A bare "::1" splits into host ":" and port 1, and isHostName then rejects that
// host.
Outcome splitHost(const std::string& text, Deployment& out)
{
    // An IPv6 address keeps its brackets; only a colon after them starts the port.
    const size_t close = !text.empty() && text.front() == '[' ? text.find(']') : std::string::npos;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
        out.apiHost = text;
        out.apiPort = 443;
        return {};
    }
    const std::string port = text.substr(colon + 1);
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    // An empty port ("host:") and trailing characters ("80x") fail here. A number too large for
    // long comes back from strtol as LONG_MAX and fails the range check.
    if (port.empty() || *end != '\0' || value < 1 || value > 65535)
        return Failure{"apiHost has an invalid port: " + text};
    out.apiHost = text.substr(0, colon);
    out.apiPort = static_cast<uint16_t>(value);
    return {};
}

// Dotted labels of 1 to 63 characters, 253 in all. IPv4 addresses pass as labels made of digits.
// An empty label fails, whether in front, between two dots or after a final dot, where labelLength
// is 0 at the end.
bool isHostName(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    size_t labelLength = 0;
    for (const char c : host) {
        if (c == '.') {
            if (labelLength == 0)
                return false;
            labelLength = 0;
            continue;
        }
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || ++labelLength > 63)
            return false;
    }
    return labelLength > 0;
}

// A host name or IPv4 address, or an IPv6 address in brackets: what can stand between
// "https://" and ":port" in a URL without changing its meaning.
bool isHostOrAddress(const std::string& host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
    }
    return isHostName(host);
}

Deployment builtIn()
{
    // The result of the split can be dropped: a bad port leaves d untouched, and loadDeployment
    // validates whatever host remains.
    Deployment d;
    (void)splitHost(VOXANE_DEFAULT_API_HOST, d);
    d.configKeyText = VOXANE_DEFAULT_CONFIG_KEY;
    d.eventToken = VOXANE_DEFAULT_EVENT_TOKEN;
    return d;
}

// Judges the merged settings, not the file alone, so a file may leave out what is built in.
// Lengths are counted in bytes. The messages for the key and the token give only the expected
// length, never the value.
Outcome validate(const Deployment& d)
{
    if (d.apiHost.empty())
        return Failure{"no apiHost is set"};
    if (!isHostOrAddress(d.apiHost))
        return Failure{"apiHost is not a host name or address" +
                       (tryUtf8ToWide(d.apiHost) ? ": " + d.apiHost : std::string())};
    if (d.configKeyText.size() != 32)
        return Failure{"configKey must be 32 characters"};
    if (d.eventToken.size() != 16)
        return Failure{"eventToken must be 16 characters"};
    return {};
}

}  // namespace

// out is both input and result: a member missing from the JSON keeps the value out came with.
// Fields are written as they are read, so after a failure out may be half changed; pass a copy, as
// loadDeployment does.
Outcome parseDeployment(const std::string& json, const std::string& baseDir, Deployment& out)
{
    rapidjson::Document doc;
    if (const Outcome parsed = parseJson(doc, json, JsonText::WholeText); !parsed)
        return Failure{"not valid JSON: " + parsed.reason()};
    if (!doc.IsObject())
        return Failure{"not a JSON object"};
    auto text = [&](const char* name, std::string& target) -> Outcome {
        auto it = doc.FindMember(name);
        if (it == doc.MemberEnd())
            return {};
        if (!it->value.IsString())
            return Failure{std::string(name) + " must be a string"};
        // Built with the explicit length so that a NUL inside the string stays visible to the
        // check below instead of cutting the text short.
        const std::string_view value(it->value.GetString(), it->value.GetStringLength());
        // Never echoed: the key and the token are among these.
        if (!tryUtf8ToWide(value) || value.find('\0') != std::string_view::npos)
            return Failure{std::string(name) + " is not valid UTF-8 text"};
        target.assign(value);
        return {};
    };
    // Read into a local because it still has to be split. Without a host in the file, both the
    // host and the port of out stay; a host without a port sets the port to 443, whatever port was
    // there before.
    std::string host;
    for (auto [name, target] : {std::pair{"apiHost", &host}, std::pair{"configKey", &out.configKeyText},
                                std::pair{"eventToken", &out.eventToken}, std::pair{"caBundle", &out.caBundle}}) {
        if (Outcome read = text(name, *target); !read)
            return read;
    }
    if (!host.empty()) {
        if (Outcome split = splitHost(host, out); !split)
            return split;
    }
    // With baseDir "/etc/voxane-downloader", "ca.pem" becomes "/etc/voxane-downloader/ca.pem". An
    // absolute path, or an empty baseDir, leaves the value alone.
    if (!out.caBundle.empty() && out.caBundle.front() != '/' && !baseDir.empty())
        out.caBundle = baseDir + "/" + out.caBundle;

    if (auto it = doc.FindMember("requiredFreeBytes"); it != doc.MemberEnd()) {
        // Also turns down numbers written with a fraction or an exponent, such as 1e9, which the
        // parser stores as doubles.
        if (!it->value.IsUint64())
            return Failure{"requiredFreeBytes must be a non-negative integer"};
        out.requiredFreeBytes = it->value.GetUint64();
    }
    if (auto it = doc.FindMember("bittorrent"); it != doc.MemberEnd()) {
        if (!it->value.IsObject())
            return Failure{"bittorrent must be an object"};
        const auto& bt = it->value;
        if (auto li = bt.FindMember("listenInterfaces"); li != bt.MemberEnd()) {
            if (!li->value.IsString() ||
                !tryUtf8ToWide(std::string_view(li->value.GetString(), li->value.GetStringLength())))
                return Failure{"bittorrent.listenInterfaces must be a UTF-8 string"};
            out.bittorrent.listenInterfaces = li->value.GetString();
        }
        // Each name is paired with a pointer to its switch in out, so a switch that is absent
        // keeps its value and a new one needs only another pair.
        for (auto [name, target] :
             {std::pair{"dht", &out.bittorrent.dht}, std::pair{"lsd", &out.bittorrent.lsd},
              std::pair{"upnp", &out.bittorrent.upnp}, std::pair{"natpmp", &out.bittorrent.natpmp},
              std::pair{"utp", &out.bittorrent.utp}}) {
            auto member = bt.FindMember(name);
            if (member == bt.MemberEnd())
                continue;
            if (!member->value.IsBool())
                return Failure{std::string("bittorrent.") + name + " must be true or false"};
            *target = member->value.GetBool();
        }
    }
    return validate(out);
}

std::string userConfigFolder(const DeploymentSearchEnvironment& env)
{
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and HOME is
    // tried instead. With neither, the empty result makes deploymentSearchPath skip the user's
    // folder.
    if (!env.xdgConfigHome.empty() && env.xdgConfigHome.front() == '/')
        return env.xdgConfigHome + "/voxane-downloader";
    if (!env.home.empty())
        return env.home + "/.config/voxane-downloader";
    return {};
}

std::vector<std::string> deploymentSearchPath(const DeploymentSearchEnvironment& env)
{
    // The order is the precedence: loadDeployment takes the first file that exists and does not
    // merge it with later ones.
    std::vector<std::string> paths;
    if (const std::string folder = userConfigFolder(env); !folder.empty())
        paths.push_back(folder + "/deployment.json");
    paths.push_back(env.systemConfigDir + "/voxane-downloader/deployment.json");
    if (!env.executableDir.empty())
        paths.push_back(env.executableDir + "/deployment.json");
    return paths;
}

DeploymentSources deploymentSources()
{
    DeploymentSources sources;
    sources.builtIn = builtIn();
    // getenv returns null for an unset variable, which must not be assigned to a std::string. A
    // variable set to nothing counts as unset, since loadDeployment tests for an empty name.
    if (const char* named = std::getenv("VOXANE_DEPLOYMENT"))
        sources.named = named;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
        sources.where.xdgConfigHome = xdg;
    if (const char* home = std::getenv("HOME"))
        sources.where.home = home;
    sources.where.executableDir = executableDir();
    return sources;
}

Outcome loadDeployment()
{
    return loadDeployment(deploymentSources());
}

Outcome loadDeployment(const DeploymentSources& sources)
{
    // All work happens on this copy, so a failed load leaves the current deployment as it was.
    Deployment d = sources.builtIn;
    // A named file switches the search off: if it cannot be read, loading fails rather than
    // falling back to another place.
    std::string path = sources.named;
    if (path.empty()) {
        const std::vector<std::string> searched = deploymentSearchPath(sources.where);
        for (const auto& candidate : searched) {
            std::error_code ec;
            // The error_code form does not throw; a candidate that cannot be examined counts as
            // absent. One that exists but proves unreadable or invalid ends in a failure below,
            // not in a try at the next place.
            if (std::filesystem::exists(candidate, ec)) {
                path = candidate;
                break;
            }
        }
        if (path.empty()) {
            // Without any file the built-in settings must be complete by themselves; otherwise the
            // message lists every place searched.
            if (const Outcome valid = validate(d); !valid) {
                std::string list;
                for (const auto& candidate : searched)
                    list += "\n  " + candidate;
                return Failure{"no deployment file was found and the settings built into the program are incomplete (" +
                               valid.reason() + "). Searched:" + list + "\n" + deploymentFileAdvice};
            }
            current = d;
            return {};
        }
    }

    const FileReadResult read = readRegularFile(path, maxDeploymentFileBytes);
    if (!read) {
        // For these two failures the reader's own reason is reported; the others are described by
        // their errno value.
        const bool notAFile = read.failure == FileReadFailure::NotRegular || read.failure == FileReadFailure::TooLarge;
        return Failure{"cannot read the deployment file " + path + ": " +
                       (notAFile ? "it " + read.reason() : std::string(std::strerror(read.error)))};
    }
    if (read.content.empty())
        return Failure{"the deployment file " + path +
                       " is empty: put the publisher's deployment file in its place (see man "
                       "VoxaneDownloader)"};
    const std::string baseDir = folderOfFile(path);
    if (const Outcome parsed = parseDeployment(read.content, baseDir, d); !parsed)
        return Failure{"deployment file " + path + ": " + parsed.reason()};
    // The extra certificates must be there now: a missing file would otherwise fail every
    // request later with a less clear message.
    if (!d.caBundle.empty()) {
        struct stat st {};
        // stat follows links, so a link to a certificate file is accepted. The S_ISREG test is
        // needed because a folder can pass the R_OK check too.
        if (::stat(d.caBundle.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(d.caBundle.c_str(), R_OK) != 0)
            return Failure{"deployment file " + path + ": caBundle " + d.caBundle + " is not a readable file"};
    }
    d.sourcePath = path;
    current = d;
    return {};
}

const Deployment& deployment()
{
    // A reference to the shared object, not a snapshot: a later load changes what its holder sees.
    return current;
}

void setDeploymentForTesting(const Deployment& value)
{
    current = value;
}

std::string executableDir()
{
    char buffer[4096];
    // readlink does not terminate what it writes, so the string is built from the returned length.
    // On failure the empty result drops this folder from the search path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
