#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"

// Deployment settings: what the publisher fixes per installation rather than per build.
// Compiled-in defaults (CMake cache variables) are overridden by a JSON file: the path in
// $VOXANE_DEPLOYMENT, else the first that exists of $XDG_CONFIG_HOME/voxane-downloader/deployment.json
// (~/.config when unset), /etc/voxane-downloader/deployment.json (an installed package) and
// "deployment.json" beside the executable (a build tree). The key and the token are secrets: never
// print or log them.
struct BitTorrentNetwork {
    std::optional<std::string> listenInterfaces;  // libtorrent's text, e.g. "127.0.0.1:0"
    std::optional<bool> dht, lsd, upnp, natpmp;   // left out: libtorrent's defaults
    std::optional<bool> utp;                      // uTP in both directions; left out: libtorrent's default (on)
};

struct Deployment {
    std::string apiHost;        // host name only
    uint16_t apiPort = 443;     // from "host:port"; 443 when no port is given
    std::string configKeyText;  // 32 characters
    std::string eventToken;     // 16 characters
    std::string caBundle;       // absolute path of an extra trusted PEM file, or empty
    BitTorrentNetwork bittorrent;
    // The free space a new install folder needs is more than this. Only lowered for the demo and
    // for tests on small disks.
    uint64_t requiredFreeBytes = 30720975999ULL;
    std::string sourcePath;  // the file the settings came from, empty for the built-in ones
};

// Parses one deployment document over the compiled-in defaults. baseDir resolves a relative
// caBundle. Exposed for tests.
Outcome parseDeployment(const std::string& json, const std::string& baseDir, Deployment& out);

// Where loadDeployment looks when $VOXANE_DEPLOYMENT is not set, in order.
struct DeploymentSearchEnvironment {
    std::string xdgConfigHome;  // $XDG_CONFIG_HOME; ignored unless absolute
    std::string home;           // $HOME
    std::string systemConfigDir = "/etc";
    std::string executableDir;
};
std::vector<std::string> deploymentSearchPath(const DeploymentSearchEnvironment& env);

// The program's folder in the user's configuration: $XDG_CONFIG_HOME/voxane-downloader when that
// is absolute, else ~/.config/voxane-downloader; empty when neither is known. The deployment file
// and the window's preferences live there.
std::string userConfigFolder(const DeploymentSearchEnvironment& env);

// Everything loadDeployment goes by: the compiled-in settings, the file $VOXANE_DEPLOYMENT names
// (empty when it is unset or empty) and the places searched otherwise.
struct DeploymentSources {
    Deployment builtIn;
    std::string named;
    DeploymentSearchEnvironment where;
};
// This process's sources: the compiled-in settings and its environment.
DeploymentSources deploymentSources();

// Loads the deployment settings into deployment(). Fails with a message (which never
// contains the key or the token) when the file cannot be read, is empty or malformed, or a
// required setting is missing. When no file is found the compiled-in settings are used if they are
// complete; otherwise the message lists every place searched and how to provide the file.
Outcome loadDeployment(const DeploymentSources& sources);
Outcome loadDeployment();

const Deployment& deployment();
void setDeploymentForTesting(const Deployment& value);

// The folder of the running executable (from /proc/self/exe), empty when unknown.
std::string executableDir();
