/*
 * Runs a real nginx as a child process on a loopback port and reads back what it logged. A start
 * writes a configuration into the work directory, forks, executes nginx and waits until that very
 * process accepts connections, trying again when an attempt fails. The port and process id are the
 * state that later calls rely on: URLs and connection counts use the port, stopping uses the id.
 * The log readers parse the files named in the generated configuration, so its log formats and the
 * parsing must change together.
 */
#include "support/Nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago on 127.0.0.1 (nginx binds it right after; a lost race is
// retried with another port).
int freePort()
{
    // The port stays zero in the bind, which lets the kernel choose one; getsockname then reads
    // the choice. A result of 0 means failure, and startOnce() turns it into an error.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

bool accepts(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// An empty or missing file fails the extraction and counts as no match, so this can be polled
// while nginx is still starting.
bool pidFileNames(const fs::path& path, pid_t pid)
{
    std::ifstream in(path);
    long named = 0;
    return (in >> named) && named == pid;
}

std::string quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

// The last `bytes` bytes of a file, for error messages: of 1000 bytes with a limit of 600, those
// from offset 400 on. A file that can't be opened gives an empty string.
std::string tail(const fs::path& path, size_t bytes)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace

bool Nginx::available()
{
    return ::access(binary, X_OK) == 0;
}

Nginx::Nginx(Options options) : options_(std::move(options)) {}

Nginx::~Nginx()
{
    stop();
}

std::string Nginx::url(const std::string& path) const
{
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Each failed attempt overwrites `why`, so the caller gets the last attempt's reason; on success
// `error` is left untouched.
bool Nginx::start(std::string* error)
{
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(why))
            return true;
    }
    if (error)
        *error = why;
    return false;
}

// Keeps the port, so URLs handed out earlier stay valid. Call stop() first: a process still
// running would hold the port, and startOnce() replaces the only record of its id.
bool Nginx::restart(std::string* error)
{
    keepPort_ = true;
    const bool started = start(error);
    keepPort_ = false;
    return started;
}

bool Nginx::startOnce(std::string& error)
{
    const fs::path work = fs::absolute(options_.workDir);
    std::error_code ignored;
    for (const char* sub : {"tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"})
        fs::create_directories(work / sub, ignored);
    fs::remove(work / "nginx.pid", ignored);  // an earlier attempt's
    if (!keepPort_)
        port_ = freePort();
    if (port_ == 0) {
        error = "no free port on 127.0.0.1";
        return false;
    }

    const fs::path config = work / "nginx.conf";
    {
        // The inner scope closes the stream, so the whole configuration is on disk before nginx
        // reads it.
        std::ofstream out(config, std::ios::trunc);
        // With no daemon and no master, the forked child is itself the serving process: its id is
        // the one in the pid file, and waiting for it or signalling it reaches the server.
        // escape=none keeps the quotes of an If-Range tag as sent, where the default would log
        // them as \x22.
        out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << quoted(work / "nginx.pid") << ";\n"
            << "error_log " << quoted(work / "error.log") << " warn;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n"
            << "  log_format voxane '$request_method $uri $http_range $status $body_bytes_sent';\n"
            << "  access_log " << quoted(work / "access.log") << " voxane;\n"
            << "  log_format voxane_if_range escape=none '$request_method $uri $http_range \"$http_if_range\" $status';\n"
            << "  access_log " << quoted(work / "if-range.log") << " voxane_if_range;\n"
            << "  client_body_temp_path " << quoted(work / "tmp/body") << ";\n"
            << "  proxy_temp_path " << quoted(work / "tmp/proxy") << ";\n"
            << "  fastcgi_temp_path " << quoted(work / "tmp/fastcgi") << ";\n"
            << "  uwsgi_temp_path " << quoted(work / "tmp/uwsgi") << ";\n"
            << "  scgi_temp_path " << quoted(work / "tmp/scgi") << ";\n"
            << "  default_type application/octet-stream;\n"
            << "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 5;\n"
            << (options_.limitRate.empty() ? "" : "  limit_rate " + options_.limitRate + ";\n") << "  server {\n"
            << "    listen 127.0.0.1:" << port_ << (options_.tls ? " ssl" : "") << ";\n"
            << "    server_name localhost;\n";
        if (options_.tls)
            out << "    ssl_certificate " << quoted(options_.certPath) << ";\n"
                << "    ssl_certificate_key " << quoted(options_.keyPath) << ";\n";
        // Made absolute because nginx resolves a relative root against its -p prefix, not the
        // current directory.
        out << "    root " << quoted(fs::absolute(options_.root)) << ";\n"
            << "    location / { }\n"
            << "  }\n}\n";
    }

    // These strings are built before the fork: in a child of a multithreaded process, allocating
    // could block on a lock that another thread held.
    const std::string prefix = work.string() + "/";
    const std::string configText = config.string();
    const std::string errorLog = (work / "error.log").string();
    const std::string output = (work / "output.log").string();
    const pid_t child = ::fork();
    if (child < 0) {
        error = "fork failed";
        return false;
    }
    if (child == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(binary, binary, "-p", prefix.c_str(), "-c", configText.c_str(), "-e", errorLog.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = child;

    // The wait ends on either outcome, so `ended` tells an exit from a successful start.
    bool ended = false;
    const bool listening = waitFor(
        [&] {
            int status = 0;
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            // nginx writes its pid file once its listening socket is open: a listener found
            // before that may be another program's that took the port meanwhile.
            return ended || (pidFileNames(work / "nginx.pid", pid_) && accepts(port_));
        },
        30s, 20ms);
    // waitpid has already reaped the child, so its id is forgotten here; a later stop() could
    // otherwise signal an unrelated process given the same number.
    if (ended) {
        pid_ = -1;
        error = "nginx ended at start: " + tail(work / "error.log", 600) + tail(output, 300);
        return false;
    }
    if (listening)
        return true;
    stop();
    error = "nginx did not accept connections within 30 s: " + tail(work / "error.log", 600);
    return false;
}

// Does nothing without a child, so repeated calls and the destructor are fine. The guard matters:
// kill() with 0 or -1 would signal a whole group or every process it may. SIGTERM makes nginx drop
// open connections at once; after 10 s SIGKILL follows.
void Nginx::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

// Counts sockets, not pairs: a connection whose client is on this machine too has a row for each
// end and can count twice. The listening socket, state 0A, is left out.
int Nginx::openConnections() const
{
    // /proc/net/tcp{,6}: "sl local_address rem_address st ...", addresses as HEXIP:HEXPORT and
    // the state in hex: 01 established, 02 SYN sent, 03 SYN received, 08 close wait.
    int open = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // The port is the hex after the last colon: "0100007F:1F90" gives 8080.
            const auto portOf = [](const std::string& address) {
                const auto colon = address.rfind(':');
                return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
            };
            const bool ours = portOf(local) == port_ || portOf(remote) == port_;
            if (ours && (state == "01" || state == "02" || state == "03" || state == "08"))
                ++open;
        }
    }
    return open;
}

// nginx writes a line when it finishes a request, so a client may have its whole body slightly
// before the line appears. Lines from before a restart() stay, as nginx appends.
std::vector<std::string> Nginx::accessLog() const
{
    return logLines("access.log");
}

std::vector<std::string> Nginx::ifRangeLog() const
{
    return logLines("if-range.log");
}

std::vector<std::string> Nginx::logLines(const char* name) const
{
    std::vector<std::string> lines;
    std::ifstream in(fs::absolute(options_.workDir) / name);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sums the fifth field of the `voxane` format from index `fromLine` on: with 5 lines and 3, the
// last two count. A request without a Range header logs "-", which keeps the fields in place.
int64_t Nginx::bodyBytesSent(size_t fromLine) const
{
    const auto log = accessLog();
    int64_t bytes = 0;
    for (size_t i = fromLine; i < log.size(); ++i) {
        std::istringstream fields(log[i]);
        std::string method, uri, range, status;
        int64_t sent = 0;
        fields >> method >> uri >> range >> status >> sent;
        bytes += sent;
    }
    return bytes;
}
