#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launch/LauncherState.h"

// `voxane-publisher serve`: the demo publisher on 127.0.0.1 — the configuration API, the event
// log, and a delivery mode that serves the game. Each delivery mode lives in a file of its own and
// registers itself with a static ServeMode object ("cdn" and "cdn2" in Serve.cpp).

// What serve has prepared when a delivery starts.
struct ServeSetup {
    std::string stateDir;           // absolute; the mode may keep files of its own here
    std::string contentDir;         // absolute; the demo content (zip archives from generate-demo)
    std::string caPath;             // this run's CA, trusted by the program through deployment.json
    std::string certPath, keyPath;  // a certificate for 127.0.0.1 signed by that CA, and its key
    int port = 0;                   // --delivery-port, 0 for any free port
    bool plainHttp = false;         // --plain-http: serve downloads without TLS
    bool webSeed = false;           // --web-seed: a plain HTTP server holds the torrent's content as its web seed
    bool seeder = true;             // --no-seeder: no peer holds the torrent (the web seed alone does)
};

class ServeDelivery {
public:
    virtual ~ServeDelivery() = default;
    // Starts serving on 127.0.0.1 and gives the configuration's "url" list. False, with a reason,
    // when it cannot.
    virtual bool start(const ServeSetup& setup, std::vector<std::string>& urls, std::string& error) = 0;
    // Lines for standard output once everything runs (ports, what is served).
    virtual std::vector<std::string> describe() const = 0;
    // Extra "name=value" lines for the port file (names in upper case, e.g. VOXANE_CDN_PORT).
    virtual std::vector<std::pair<std::string, std::string>> portFileEntries() const { return {}; }
    // The configuration's "webSeeds" list (none unless the mode serves one).
    virtual std::vector<std::string> webSeeds() const { return {}; }
    // The configuration's "files" member: what it vouches for about each archive (none by default).
    virtual std::map<std::string, VouchedArchive> vouchedFiles() const { return {}; }
    virtual void stop() = 0;
};

struct ServeMode {
    // name is the configuration's "mode" text ("cdn", "cdn2", "bt").
    ServeMode(const char* name, std::function<std::unique_ptr<ServeDelivery>()> make);
};

// The CDN of the cdn modes for other modes: serves the files of setup.contentDir whose names end in
// extension (".torrent"), with byte ranges, over HTTPS unless setup.plainHttp. With seedContent (a
// torrent's file or folder) it also serves that content as the torrent's web seed at "/seed/",
// which its webSeeds() names.
std::unique_ptr<ServeDelivery> makeFileCdn(const std::string& extension, const std::string& contentType,
                                           const std::filesystem::path& seedContent = {});
