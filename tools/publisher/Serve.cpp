// serve: the demo publisher on 127.0.0.1. Every run makes its own CA and a certificate for
// 127.0.0.1 in the state folder, and writes deployment.json there: the program run with
// VOXANE_DEPLOYMENT=<state>/deployment.json fetches its configuration from this API, trusts this
// CA and reports its events here. The configuration's URLs come from the delivery mode.

#include "Serve.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Commands.h"
#include "Describe.h"
#include "common/ByteRange.h"
#include "common/Json.h"
#include "common/Utils.h"
#include "platform/Files.h"
#include "platform/Signals.h"
#include "remote/RemoteConfig.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* configPath = "/Brimvale/Loader/V3/VOXANE";
constexpr const char* eventPath = "/Brimvale/Event/Index/VOXANE";
constexpr size_t configKeyLength = 32;
constexpr size_t eventTokenLength = 16;

// The map is a local static so that it exists when the first ServeMode constructor asks for it.
// Those run during static initialisation, whose order between source files is not fixed.
std::map<std::string, std::function<std::unique_ptr<ServeDelivery>()>>& modes()
{
    static std::map<std::string, std::function<std::unique_ptr<ServeDelivery>()>> registered;
    return registered;
}

std::string randomText(size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    // Both bounds are inclusive, and sizeof counts the terminating zero: 63 bytes here, so the
    // last index is 61, the digit 9.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += alphabet[pick(device)];
    return text;
}

// Runs a program with these arguments (no shell), its output discarded. True when it exits with 0.
bool runQuietly(const std::vector<std::string>& args)
{
    // These pointers refer to the strings in args, which stay alive until the child has been
    // waited for. The list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // Looks the program up in PATH and returns the error number itself instead of setting errno.
    // The child gets this process's environment and standard input.
    const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    // A signal may interrupt the wait, so it is repeated until the child is reaped. A child killed
    // by a signal counts as failed below, even though it has no exit code.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes a file that only its owner may read, replacing it whole.
bool writePrivateFile(const fs::path& path, const std::string& text)
{
    return replaceFileAtomically(path.string(), text, nullptr, 0600);
}

// Leaves ca.pem, server.key and server.pem in the state folder, replacing those of an earlier run.
// It has to finish before a TLS server is constructed, since the constructors are given these
// paths.
bool makeCertificates(const fs::path& state, std::string& error)
{
    const std::string caKey = (state / "ca.key").string(), ca = (state / "ca.pem").string();
    const std::string key = (state / "server.key").string(), csr = (state / "server.csr").string();
    const std::string ext = (state / "server.ext").string(), cert = (state / "server.pem").string();
    {
        std::ofstream out(ext, std::ios::trunc);
        out << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
    }
    // The steps depend on each other: the CA first, then the server's key and signing request,
    // then the CA's signature on that request. The && stops at the first failure.
    const bool ok = runQuietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                                "/CN=Voxane Demo Publisher CA", "-keyout", caKey, "-out", ca}) &&
                    runQuietly({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                                key, "-out", csr}) &&
                    runQuietly({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
                                "-days", "30", "-extfile", ext, "-out", cert});
    ::chmod(key.c_str(), 0600);
    // The CA signs this one certificate only: its key is not kept.
    std::error_code ignored;
    // This runs after a failure too, so a half-finished attempt does not leave the CA key behind.
    // ca.srl is the serial number file that -CAcreateserial makes.
    for (const auto& done : {caKey, csr, ext, (state / "ca.srl").string()})
        fs::remove(done, ignored);
    if (!ok)
        error = "openssl could not make this run's CA and certificate in " + state.string();
    return ok;
}

// Inside single quotes the shell treats every character as plain text except the quote itself.
// That one is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string localTime()
{
    const std::time_t now = std::time(nullptr);
    // localtime_r fills a buffer of the caller's own. This is called from server threads, where
    // localtime's shared buffer could be overwritten by another call.
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The files of one folder served with byte ranges of our own: 206 with Content-Range for a ranged
// request (a last position at or past the end means the rest of the file), 200 otherwise.
class CdnDelivery : public ServeDelivery {
public:
    // Serves the files of the content folder whose names end in extension; and, when seedContent
    // is given, that file or folder under "/seed/" as a web seed of its torrent.
    explicit CdnDelivery(std::string extension = ".zip", std::string contentType = "application/zip",
                         fs::path seedContent = {})
        : extension_(std::move(extension)), contentType_(std::move(contentType)), seedContent_(std::move(seedContent))
    {
    }

    // The order matters: the files are collected, the port is bound, the archives are described
    // with URLs that contain that port, and only then does the listening thread start. From that
    // point on the maps are only read, so the request threads need no lock.
    bool start(const ServeSetup& setup, std::vector<std::string>& urls, std::string& error) override
    {
        std::error_code ec;
        // Only the top level of the folder is looked at. A folder that cannot be opened gives an
        // empty iteration and ends in the "no files" error below.
        for (const auto& item : fs::directory_iterator(setup.contentDir, ec)) {
            if (item.is_regular_file() && item.path().extension() == extension_)
                files_["/" + item.path().filename().string()] = item.path();
        }
        if (files_.empty()) {
            error = "no " + extension_ + " files in " + setup.contentDir + " (make some with generate-demo)";
            return false;
        }
        // A web seed URL ending in "/" is a folder holding the torrent's name, and under it the
        // torrent's files by their paths.
        if (!seedContent_.empty()) {
            // A path ending in a slash has an empty file name, so its parent is used: /data/game/
            // and /data/game both give the name "game".
            const fs::path content = seedContent_.has_filename() ? seedContent_ : seedContent_.parent_path();
            const std::string name = content.filename().string();
            if (fs::is_directory(content, ec)) {
                // The files keep their paths below the content folder: with the name "game",
                // Maps/a.bin is served as /seed/game/Maps/a.bin.
                for (const auto& item : fs::recursive_directory_iterator(content, ec)) {
                    if (item.is_regular_file())
                        seedFiles_["/seed/" + name + "/" + item.path().lexically_relative(content).string()] =
                            item.path();
                }
            } else {
                seedFiles_["/seed/" + name] = content;
            }
        }
        tls_ = !setup.plainHttp;
        if (tls_)
            server_ = std::make_unique<httplib::SSLServer>(setup.certPath.c_str(), setup.keyPath.c_str());
        else
            server_ = std::make_unique<httplib::Server>();
        // One handler takes every GET, and answer() decides from the maps what exists.
        server_->Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
        // Port 0 asks the system for a free port. A failed bind leaves port_ negative, which the
        // check below catches in either case.
        port_ = setup.port != 0 ? (server_->bind_to_port("127.0.0.1", setup.port) ? setup.port : -1)
                                : server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            error = "cannot listen on 127.0.0.1:" + std::to_string(setup.port);
            return false;
        }
        // Archives are vouched for in the configuration: their size and SHA-256, and a manifest
        // served beside them.
        if (extension_ == ".zip") {
            // describeArchive reads the whole archive to hash it, so starting takes longer with
            // more content. One failure stops the start, with the file's name put before the
            // error.
            for (const auto& [path, file] : files_) {
                const std::string manifest = "/" + manifestNameOf(file.filename().string());
                if (!describeArchive(file,
                                     base() + "/" + percentEncoded(manifest.substr(1), PercentEncoding::PathSegment),
                                     vouched_[file.filename().string()], error)) {
                    error = file.string() + ": " + error;
                    return false;
                }
                // The map key is the plain path while the URLs are percent-encoded, because
                // httplib decodes the request path before the handler sees it.
                manifests_[manifest] = file.parent_path() / manifest.substr(1);
            }
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (const auto& [path, file] : files_)
            urls.push_back(base() + "/" + percentEncoded(path.substr(1), PercentEncoding::PathSegment));
        return true;
    }

    std::map<std::string, VouchedArchive> vouchedFiles() const override { return vouched_; }

    std::vector<std::string> describe() const override
    {
        std::vector<std::string> lines{"cdn: " + base() + "/ (" + std::to_string(files_.size()) + " " + extension_ +
                                       " files, byte ranges)"};
        return lines;
    }

    std::vector<std::string> webSeeds() const override
    {
        // One base URL covers all the seed files, however many there are.
        return seedFiles_.empty() ? std::vector<std::string>{} : std::vector<std::string>{base() + "/seed/"};
    }

    std::vector<std::pair<std::string, std::string>> portFileEntries() const override
    {
        return {{"VOXANE_CDN_PORT", std::to_string(port_)}};
    }

    void stop() override
    {
        // The check lets stop() run more than once, as it does when serveCommand calls it before
        // the destructor, and also when start() failed before the thread existed.
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    // Destroying a std::thread that is still joinable ends the program, and the thread uses
    // server_ and the maps, so it has to be joined before the members go.
    ~CdnDelivery() override { stop(); }

private:
    // Usable only after start() has set tls_ and bound the port, since both go into the URL.
    std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

    // Runs on httplib's worker threads, possibly several at once. The request path is only looked
    // up in the maps and never joined to a folder, so a file that start() did not enter gets a
    // 404.
    void answer(const httplib::Request& request, httplib::Response& response)
    {
        // httplib would cut the body to the Range header by itself, miscounting a last position
        // past the end of the file; the range is handled here instead. The request object is the
        // server's own, not a constant.
        const_cast<httplib::Request&>(request).ranges.clear();
        const fs::path* path = nullptr;
        for (const auto* map : {&files_, &seedFiles_, &manifests_}) {
            if (const auto it = map->find(request.path); it != map->end())
                path = &it->second;
        }
        const bool found = path != nullptr;
        std::error_code ec;
        const int64_t size = found ? static_cast<int64_t>(fs::file_size(*path, ec)) : -1;
        if (!found || ec) {
            response.status = 404;
            response.set_content("not found\n", "text/plain");
            return;
        }
        // Without a Range header the whole file is sent; an empty file gives last = -1 and length
        // 0. For a 1000-byte file, "bytes=900-2000" becomes first 900, last 999, length 100 and
        // "Content-Range: bytes 900-999/1000".
        int64_t first = 0, last = size - 1;
        response.status = 200;
        const std::string range = request.get_header_value("Range");
        if (!range.empty()) {
            // A range that cannot be met is answered with 416 and the file's real size, from which
            // the client can work out a valid one.
            const auto asked = parseRangeRequest(range, size);
            if (!asked) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                response.set_content("", "text/plain");
                return;
            }
            first = asked->first;
            last = asked->last;
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                     std::to_string(size));
        }
        response.set_header("Accept-Ranges", "bytes");
        const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            response.status = 500;
            response.set_content("cannot read the file\n", "text/plain");
            return;
        }
        // The provider runs after answer() has returned, and httplib may copy it, so the
        // descriptor is shared between the copies and closed with the last of them.
        auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        const int64_t length = last - first + 1;
        response.set_content_provider(
            static_cast<size_t>(length), manifests_.count(request.path) ? "application/json" : contentType_.c_str(),
            [file, first](size_t offset, size_t available, httplib::DataSink& sink) {
                std::vector<char> buffer(std::min<size_t>(available, 256 * 1024));
                // pread takes its position as an argument, so no file position has to be kept
                // between calls. A read error, or a file that has become shorter, returns false
                // and breaks off the response.
                const ssize_t n = ::pread(*file, buffer.data(), buffer.size(), static_cast<off_t>(first + offset));
                return n > 0 && sink.write(buffer.data(), static_cast<size_t>(n));
            });
    }

    std::string extension_, contentType_;
    fs::path seedContent_;
    // The content folder's files, by URL path with the leading slash.
    std::map<std::string, fs::path> files_;
    std::map<std::string, fs::path> seedFiles_;  // the web seed's, by URL path
    std::map<std::string, fs::path> manifests_;  // the archives' manifests, by URL path
    // By plain file name, without the slash, since these names go into the configuration.
    std::map<std::string, VouchedArchive> vouched_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = true;
};

// The configuration API and the event log.
class Publisher {
public:
    // The certificate files must exist by now, because server_ is constructed from them. The
    // document is fixed here, so a change in the content folder shows only after a restart.
    Publisher(const ServeSetup& setup, std::string key, std::string token, std::string document)
        : key_(std::move(key)), token_(std::move(token)), document_(std::move(document)),
          eventLog_(fs::path(setup.stateDir) / "events.log"), server_(setup.certPath.c_str(), setup.keyPath.c_str())
    {
        server_.Get(configPath, [this](const httplib::Request&, httplib::Response& response) {
            // The document is encrypted anew for each request, with the key that deployment.json
            // also gives to the program.
            response.set_content(encryptConfig(document_, key_, ""), "text/plain");
            std::printf("%s\tconfiguration sent\n", localTime().c_str());
            std::fflush(stdout);
        });
        server_.Post(eventPath, [this](const httplib::Request& request, httplib::Response& response) {
            // The sender gets the same reply whether or not the event could be read or its token
            // matched; only the log line tells the difference.
            record(request.body);
            response.set_content("{\"code\":0}", "application/json");
        });
    }

    // Returns the port in use, or a value of zero or below when binding failed. In that case no
    // thread is started, and stop() has nothing to do.
    int start(int port)
    {
        port_ =
            port != 0 ? (server_.bind_to_port("127.0.0.1", port) ? port : -1) : server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0)
            thread_ = std::thread([this] { server_.listen_after_bind(); });
        return port_;
    }

    void stop()
    {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    ~Publisher() { stop(); }

private:
    // One line per event. The token is checked, never written out.
    void record(const std::string& body)
    {
        std::string line;
        rapidjson::Document event;
        const bool parsed = parseJson(event, body, JsonText::WholeText).ok();
        // A member that is missing or not a string reads as "?", so an incomplete event still gets
        // its line, for instance "act=start uuid=? token=valid".
        auto text = [&event](const char* name) -> std::string {
            const auto it = event.IsObject() ? event.FindMember(name) : event.MemberEnd();
            return it != event.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string("?");
        };
        // Only the length of an unreadable body is logged, not its content.
        if (!parsed || !event.IsObject()) {
            line = "unreadable event (" + std::to_string(body.size()) + " bytes)";
        } else {
            line =
                "act=" + text("act") + " uuid=" + text("uuid") + " token=" + (text("tk") == token_ ? "valid" : "WRONG");
        }
        line = localTime() + "\t" + line;
        // Events can arrive on several threads at once. The lock keeps their lines whole and puts
        // them in the same order in the log and on the console.
        std::lock_guard guard(lock_);
        std::ofstream out(eventLog_, std::ios::app);
        out << line << "\n";
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    std::string key_, token_, document_;
    fs::path eventLog_;
    std::mutex lock_;
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

// Optional members are left out when they have nothing to say instead of being written empty:
// httpUserAgent, webSeeds and files. The url array is written even when it has no entries.
std::string configurationDocument(const std::string& mode, const std::string& userAgent,
                                  const std::vector<std::string>& urls, const std::vector<std::string>& webSeeds,
                                  const std::map<std::string, VouchedArchive>& files)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("mode");
    writer.String(mode.c_str());
    if (!userAgent.empty()) {
        writer.Key("httpUserAgent");
        writer.String(userAgent.c_str());
    }
    writer.Key("url");
    writer.StartArray();
    for (const auto& url : urls)
        writer.String(url.c_str());
    writer.EndArray();
    if (!webSeeds.empty()) {
        writer.Key("webSeeds");
        writer.StartArray();
        for (const auto& url : webSeeds)
            writer.String(url.c_str());
        writer.EndArray();
    }
    if (!files.empty()) {
        writer.Key("files");
        const std::string text = filesMemberText(files);
        // RawValue copies the text in as it stands, with no check or escaping, so filesMemberText
        // has to return one complete JSON object or the whole document becomes invalid.
        writer.RawValue(text.c_str(), text.size(), rapidjson::kObjectType);
    }
    writer.EndObject();
    return buffer.GetString();
}

// The result holds the configuration key and the event token in plain text, so the caller writes
// it with writePrivateFile.
std::string deploymentDocument(int apiPort, const std::string& key, const std::string& token, uint64_t requiredFree)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("apiHost");
    writer.String(("127.0.0.1:" + std::to_string(apiPort)).c_str());
    writer.Key("configKey");
    writer.String(key.c_str());
    writer.Key("eventToken");
    writer.String(token.c_str());
    writer.Key("caBundle");
    // A bare file name: makeCertificates puts ca.pem in the state folder, where deployment.json is
    // written too.
    writer.String("ca.pem");
    writer.Key("requiredFreeBytes");
    writer.Uint64(requiredFree);
    // Whatever the mode, a BitTorrent session of the program stays on 127.0.0.1.
    writer.Key("bittorrent");
    writer.StartObject();
    writer.Key("listenInterfaces");
    // Port 0 leaves the choice of a free port to the system.
    writer.String("127.0.0.1:0");
    for (const char* feature : {"dht", "lsd", "upnp", "natpmp"}) {
        writer.Key(feature);
        writer.Bool(false);
    }
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString()) + "\n";
}

const char* usage = "--state DIR --content DIR [--mode cdn|cdn2|bt] [--port-file FILE] [--key-file FILE] "
                    "[--api-port N] [--delivery-port N] [--plain-http] [--web-seed] [--no-seeder] [--user-agent TEXT] "
                    "[--exit-after SECONDS]";

// Returns 2 for wrong options or an unusable key, 1 when something fails while starting, and 0
// after a normal stop. The steps build on each other: key and certificates, then the delivery,
// whose URLs go into the configuration, then the API, whose port goes into deployment.json.
int serveCommand(const std::vector<std::string>& args)
{
    std::map<std::string, std::string> options;
    bool plainHttp = false;
    bool webSeed = false;
    bool seeder = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--plain-http") {
            plainHttp = true;
        } else if (a == "--web-seed") {
            webSeed = true;
        } else if (a == "--no-seeder") {
            seeder = false;
        } else if ((a == "--state" || a == "--content" || a == "--mode" || a == "--port-file" || a == "--key-file" ||
                    a == "--api-port" || a == "--delivery-port" || a == "--user-agent" || a == "--exit-after") &&
                   i + 1 < args.size()) {
            options[a] = args[++i];
        } else {
            std::fprintf(stderr, "serve: unknown or incomplete option %s\nusage: voxane-publisher serve %s\n",
                         a.c_str(), usage);
            return 2;
        }
    }
    if (!options.count("--state") || !options.count("--content")) {
        std::fprintf(stderr, "usage: voxane-publisher serve %s\n", usage);
        return 2;
    }
    const std::string mode = options.count("--mode") ? options["--mode"] : "cdn";
    // The modes are those that ServeMode objects have registered in the program, so a mode named
    // in the usage text is still refused when nothing registered it.
    const auto makeDelivery = modes().find(mode);
    if (makeDelivery == modes().end()) {
        std::fprintf(stderr, "serve: no delivery mode \"%s\" in this build\n", mode.c_str());
        return 2;
    }

    std::error_code ec;
    ServeSetup setup;
    fs::create_directories(options["--state"], ec);
    // Absolute paths are used because deployment.json's path and the state folder are passed on
    // through the port file, whose reader may work in another folder.
    setup.stateDir = fs::absolute(options["--state"]).lexically_normal().string();
    setup.contentDir = fs::absolute(options["--content"]).lexically_normal().string();
    setup.caPath = setup.stateDir + "/ca.pem";
    setup.certPath = setup.stateDir + "/server.pem";
    setup.keyPath = setup.stateDir + "/server.key";
    setup.plainHttp = plainHttp;
    setup.webSeed = webSeed;
    setup.seeder = seeder;
    // Without the option the port is 0, which means any free one. atoi gives 0 for text that is
    // not a number, with the same result.
    setup.port = options.count("--delivery-port") ? std::atoi(options["--delivery-port"].c_str()) : 0;
    const int apiPortWanted = options.count("--api-port") ? std::atoi(options["--api-port"].c_str()) : 0;
    const int exitAfter = options.count("--exit-after") ? std::atoi(options["--exit-after"].c_str()) : 0;

    // The configuration key: from the key file, or made for this state folder and kept there.
    std::string key;
    const fs::path keyFile =
        options.count("--key-file") ? fs::path(options["--key-file"]) : fs::path(setup.stateDir) / "config.key";
    {
        // Only the first line counts, and trailing spaces and a carriage return are dropped, so a
        // key file saved with Windows line endings gives the same key.
        std::ifstream in(keyFile, std::ios::binary);
        if (in) {
            std::getline(in, key);
            while (!key.empty() && (key.back() == '\r' || key.back() == ' '))
                key.pop_back();
        }
    }
    // A key is made up only for the default file, and kept there so that later runs with the same
    // state folder use the same one. A missing or empty --key-file stays an empty key and fails
    // the length check below.
    if (key.empty() && !options.count("--key-file")) {
        key = randomText(configKeyLength);
        if (!writePrivateFile(keyFile, key + "\n")) {
            std::fprintf(stderr, "serve: cannot write %s\n", keyFile.c_str());
            return 1;
        }
    }
    if (key.size() != configKeyLength) {
        std::fprintf(stderr, "serve: the key in %s must be exactly %zu characters\n", keyFile.c_str(), configKeyLength);
        return 2;
    }
    // Unlike the key, the token is new in each run, so events sent with an earlier deployment.json
    // are logged as WRONG.
    const std::string token = randomText(eventTokenLength);

    std::string error;
    if (!makeCertificates(setup.stateDir, error)) {
        std::fprintf(stderr, "serve: %s\n", error.c_str());
        return 1;
    }

    // Signals are taken by the main thread only: block them before any server thread starts.
    const sigset_t stopSignals = blockSignals({SIGINT, SIGTERM});

    std::unique_ptr<ServeDelivery> delivery = makeDelivery->second();
    std::vector<std::string> urls;
    // This comes before the configuration is built because the URLs contain the port that the
    // delivery has bound.
    if (!delivery->start(setup, urls, error)) {
        std::fprintf(stderr, "serve: %s\n", error.c_str());
        return 1;
    }
    uint64_t contentBytes = 0;
    // Counts all files below the content folder, not just those being served. The manifests that
    // start() has just written beside the archives are included.
    for (const auto& item : fs::recursive_directory_iterator(setup.contentDir, ec)) {
        if (item.is_regular_file(ec))
            contentBytes += item.file_size(ec);
    }
    const std::string document =
        configurationDocument(mode, options.count("--user-agent") ? options["--user-agent"] : "", urls,
                              delivery->webSeeds(), delivery->vouchedFiles());
    // Declared after delivery and therefore destroyed before it. On an early return both
    // destructors stop their threads.
    Publisher publisher(setup, key, token, document);
    const int apiPort = publisher.start(apiPortWanted);
    if (apiPort <= 0) {
        std::fprintf(stderr, "serve: cannot listen on 127.0.0.1:%d\n", apiPortWanted);
        return 1;
    }
    const fs::path deploymentPath = fs::path(setup.stateDir) / "deployment.json";
    // The required free space is twice the content plus 64 MiB: 100 MiB of content asks for 264
    // MiB.
    if (!writePrivateFile(deploymentPath, deploymentDocument(apiPort, key, token, contentBytes * 2 + (64u << 20)))) {
        std::fprintf(stderr, "serve: cannot write %s\n", deploymentPath.c_str());
        return 1;
    }

    std::printf("voxane-publisher serve: mode %s\n", mode.c_str());
    std::printf("api: https://127.0.0.1:%d%s\n", apiPort, configPath);
    std::printf("events: https://127.0.0.1:%d%s -> %s/events.log\n", apiPort, eventPath, setup.stateDir.c_str());
    for (const auto& line : delivery->describe())
        std::printf("%s\n", line.c_str());
    for (const auto& url : urls)
        std::printf("url: %s\n", url.c_str());
    std::printf("deployment: %s (run the program with VOXANE_DEPLOYMENT set to it)\n", deploymentPath.c_str());
    std::fflush(stdout);

    // Written last: once it exists, everything is served.
    if (options.count("--port-file")) {
        // The text is meant to be read by a shell, so paths and the delivery's values are quoted.
        // The port is a number and the mode has matched a registered name, so those two are
        // written bare.
        std::string text = "VOXANE_API_PORT=" + std::to_string(apiPort) + "\n" +
                           "VOXANE_DEPLOYMENT=" + shellQuoted(deploymentPath.string()) + "\n" +
                           "VOXANE_STATE=" + shellQuoted(setup.stateDir) + "\n" + "VOXANE_MODE=" + mode + "\n";
        for (const auto& [name, value] : delivery->portFileEntries())
            text += name + "=" + shellQuoted(value) + "\n";
        if (!writePrivateFile(options["--port-file"], text)) {
            std::fprintf(stderr, "serve: cannot write %s\n", options["--port-file"].c_str());
            return 1;
        }
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(exitAfter);
    // With --exit-after missing, zero or negative, the loop runs until a signal comes. The steady
    // clock keeps the deadline right when the system time is changed.
    while (exitAfter <= 0 || std::chrono::steady_clock::now() < end) {
        timespec tick{0, 200 * 1000 * 1000};
        // Returns the signal's number, or -1 when the 200 ms have passed without one. The deadline
        // is thus checked about five times a second and overrun by little more than one tick.
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0)
            break;
    }
    std::printf("voxane-publisher serve: stopping\n");
    std::fflush(stdout);
    // The API stops first, so no further configuration is handed out with URLs of a delivery that
    // is shutting down.
    publisher.stop();
    delivery->stop();
    return 0;
}

}  // namespace

ServeMode::ServeMode(const char* name, std::function<std::unique_ptr<ServeDelivery>()> make)
{
    // A second mode of the same name replaces the first. serveCommand calls the stored function
    // only when its mode is chosen, so registering a mode creates no delivery.
    modes()[name] = std::move(make);
}

std::unique_ptr<ServeDelivery> makeFileCdn(const std::string& extension, const std::string& contentType,
                                           const std::filesystem::path& seedContent)
{
    // With an extension other than ".zip" the delivery writes no manifests and vouchedFiles()
    // stays empty, so the configuration gets no "files" member.
    return std::make_unique<CdnDelivery>(extension, contentType, seedContent);
}

static ServeMode cdnMode("cdn", [] { return std::make_unique<CdnDelivery>(); });
// Serves exactly as cdn does. What differs is the name, which goes into the configuration's "mode"
// member and into the port file.
static ServeMode cdn2Mode("cdn2", [] { return std::make_unique<CdnDelivery>(); });
static PublisherCommand serveCommandEntry("serve", usage, serveCommand);
