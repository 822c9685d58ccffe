#include "support/TestServer.h"

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <stdexcept>

#include "support/Wait.h"

namespace {

void run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test CA: command failed: " + command);
}

struct CaHolder {
    TestCa ca;
    CaHolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "voxane-ca-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("test CA: mkdtemp failed");
        ca.dir = pattern;
        ca.caPath = ca.dir + "/ca.pem";
        ca.certPath = ca.dir + "/server.pem";
        ca.keyPath = ca.dir + "/server.key";
        const std::string caKey = ca.dir + "/ca.key";
        const std::string csr = ca.dir + "/server.csr";
        const std::string ext = ca.dir + "/server.ext";
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Voxane Test CA' -keyout " + caKey +
            " -out " + ca.caPath);
        run("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout " + ca.keyPath + " -out " + csr);
        run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > " + ext);
        run("openssl x509 -req -in " + csr + " -CA " + ca.caPath + " -CAkey " + caKey +
            " -CAcreateserial -days 2 -extfile " + ext + " -out " + ca.certPath);
    }
    ~CaHolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(ca.dir, ignored);
    }
};

} // namespace

const TestCa& TestCa::instance()
{
    static CaHolder holder;
    return holder.ca;
}

TestServer::TestServer(Scheme scheme) : scheme_(scheme)
{
    if (scheme == Scheme::Https) {
        const auto& ca = TestCa::instance();
        server_ = std::make_unique<httplib::SSLServer>(ca.certPath.c_str(), ca.keyPath.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
}

TestServer::~TestServer()
{
    stop();
}

void TestServer::start()
{
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("test server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    if (!waitFor([this] { return server_->is_running(); }, std::chrono::seconds(60), std::chrono::milliseconds(1)))
        throw std::runtime_error("test server: did not start serving on 127.0.0.1");
}

void TestServer::stop()
{
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string TestServer::url(const std::string& path) const
{
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}
