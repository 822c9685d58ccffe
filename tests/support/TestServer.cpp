/*
 * Runs an HTTP or HTTPS server inside the test process, and makes the certificates it needs with
 * the openssl command line tool. The first HTTPS server, or the first call to TestCa::instance,
 * creates the CA and its three server certificates; later ones reuse them. A server is bound in
 * the caller's thread and then serves from its own until stop joins it. Setup failures are thrown
 * as std::runtime_error.
 */
#include "support/TestServer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/Wait.h"

namespace {

// Runs a shell command and throws unless it exits with 0, which also covers a missing openssl. The
// output is discarded, so the exception carries only the command.
void run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test CA: command failed: " + command);
}

// Flushing before the check makes a failed write show up here, not in a later openssl command that
// reads the file.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("test CA: cannot write " + path);
}

// Owns the temporary folder behind the TestCa: made in the constructor, removed in the destructor.
struct CaHolder {
    TestCa ca;
    CaHolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "voxane-ca-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("test CA: mkdtemp failed");
        ca.dir = pattern;
        try {
            make();
        } catch (...) {
            // A constructor that throws gets no destructor call, so the folder has to be removed
            // here.
            std::error_code ignored;
            std::filesystem::remove_all(ca.dir, ignored);
            throw;
        }
    }

    void make()
    {
        ca.caPath = ca.dir + "/ca.pem";
        ca.certPath = ca.dir + "/server.pem";
        ca.keyPath = ca.dir + "/server.key";
        const std::string caKey = ca.dir + "/ca.key";
        const std::string csr = ca.dir + "/server.csr";
        // Signs the request in csr for two days with the CA, with these names, into out.
        auto sign = [&](const std::string& csr, const std::string& names, const std::string& out) {
            // The extension file is named after the request, server.csr giving server.ext, so the
            // two signings do not overwrite each other's.
            const std::string ext = csr.substr(0, csr.rfind('.')) + ".ext";
            writeText(ext, "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n");
            run("openssl x509 -req -in " + csr + " -CA " + ca.caPath + " -CAkey " + caKey +
                " -CAcreateserial -days 2 -extfile " + ext + " -out " + out);
        };
        // The CA comes first because every signature below needs its certificate and key.
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Voxane Test CA' -keyout " + caKey + " -out " +
            ca.caPath);
        run("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout " + ca.keyPath + " -out " + csr);
        sign(csr, "IP:127.0.0.1,DNS:localhost", ca.certPath);

        ca.otherHostCertPath = ca.dir + "/other-host.pem";
        const std::string otherCsr = ca.dir + "/other-host.csr";
        // The request reuses the server's key, so one key file fits all three certificates and the
        // constructor of TestServer need only choose the certificate.
        run("openssl req -new -key " + ca.keyPath + " -subj '/CN=other.voxane.invalid' -out " + otherCsr);
        sign(otherCsr, "DNS:other.voxane.invalid", ca.otherHostCertPath);

        // x509 -req only signs from now on; `openssl ca` takes a validity in the past.
        ca.expiredCertPath = ca.dir + "/expired.pem";
        // `openssl ca` keeps its records in files: an index, empty at the start, and the next
        // serial number. Both must exist before it runs.
        const std::string config = ca.dir + "/expired.cnf";
        writeText(ca.dir + "/index.txt", "");
        writeText(ca.dir + "/serial", "1000\n");
        writeText(config,
                  "[ca]\ndefault_ca=test\n[test]\ndatabase=" + ca.dir + "/index.txt\nnew_certs_dir=" + ca.dir +
                      "\nserial=" + ca.dir +
                      "/serial\ndefault_md=sha256\npolicy=any\nx509_extensions=ext\n"
                      "[any]\ncommonName=supplied\n[ext]\nsubjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        // Takes the same request as the valid certificate, so name and key match and only the
        // dates differ.
        run("openssl ca -batch -notext -config " + config + " -cert " + ca.caPath + " -keyfile " + caKey +
            " -startdate 20200101000000Z -enddate 20200201000000Z -in " + csr + " -out " + ca.expiredCertPath);
    }
    ~CaHolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(ca.dir, ignored);
    }
};

}  // namespace

// The static local is built on first use, once even when several threads ask together. If making
// it throws, the next call tries again.
const TestCa& TestCa::instance()
{
    static CaHolder holder;
    return holder.ca;
}

TestServer::TestServer(Scheme scheme, Certificate certificate) : scheme_(scheme)
{
    if (scheme == Scheme::Https) {
        const auto& ca = TestCa::instance();
        const std::string& cert = certificate == Certificate::OtherHost ? ca.otherHostCertPath
                                  : certificate == Certificate::Expired ? ca.expiredCertPath
                                                                        : ca.certPath;
        server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), ca.keyPath.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // A connection the client keeps holds one of the server's threads until it has been idle this
    // long, and stopping the server waits for it: a second keeps tests short. Up to a hundred
    // requests on one connection, as a CDN allows.
    server_->set_keep_alive_timeout(1);
    server_->set_keep_alive_max_count(100);
}

TestServer::~TestServer()
{
    stop();
}

void TestServer::start(int port)
{
    // bind_to_port only says whether it worked, while bind_to_any_port returns the port or a
    // negative number; both are folded into port_, where zero or less means failure.
    port_ = port > 0 ? (server_->bind_to_port("127.0.0.1", port) ? port : -1) : server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("test server: cannot bind 127.0.0.1" +
                                 (port > 0 ? ":" + std::to_string(port) + " (" + std::strerror(errno) + ")" : ""));
    // Binding is already done, so port() and url() are good before the thread runs.
    // listen_after_bind blocks until the server is stopped, hence the thread.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    if (!waitFor([this] { return server_->is_running(); }, std::chrono::seconds(60), std::chrono::milliseconds(1)))
        throw std::runtime_error("test server: did not start serving on 127.0.0.1");
}

void TestServer::stop()
{
    // Without a started thread this does nothing, so an explicit stop followed by the destructor's
    // is fine. port_ keeps its value, and url still gives the old address.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string TestServer::url(const std::string& path) const
{
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}
