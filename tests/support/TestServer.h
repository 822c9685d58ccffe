#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

// A certificate authority made once per test process: a self-signed CA and a server certificate
// for 127.0.0.1 signed by it, in a temporary folder removed at exit. Point the code under test at
// caPath (the deployment's caBundle) to trust the loopback HTTPS servers.
// Besides, two certificates signed by the same CA that a client must refuse: one for another host
// name, and one that expired (both with the server's key).
struct TestCa {
    std::string dir, caPath, certPath, keyPath;
    std::string otherHostCertPath;  // for "other.voxane.invalid" only
    std::string expiredCertPath;    // for 127.0.0.1, valid in January 2020 only
    static const TestCa& instance();
};

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, serving from its own thread.
// Register routes on server() before start(); the destructor stops it.
class TestServer {
public:
    enum class Scheme { Http, Https };
    enum class Certificate { Valid, OtherHost, Expired };  // what an HTTPS server presents

    explicit TestServer(Scheme scheme = Scheme::Https, Certificate certificate = Certificate::Valid);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    httplib::Server& server() { return *server_; }
    // On an ephemeral port, or on `port` when given (a port the test held until now).
    void start(int port = 0);
    void stop();

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const;  // path starts with "/"

private:
    Scheme scheme_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};
