#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "support/TestServer.h"

TEST(HttpClient, VerifiesTheLoopbackServerAgainstTheTestCa)
{
    TestServer server;
    server.server().Get("/hello",
                        [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    server.start();

    std::string body;
    HttpRequest request;
    request.url = server.url("/hello");
    request.caBundle = TestCa::instance().caPath;
    request.onBody = [&](const char* data, size_t size) {
        body.append(data, size);
        return true;
    };
    auto result = httpPerform(request);
    EXPECT_TRUE(result.ok()) << result.errorText;
    EXPECT_EQ(result.head.status, 200);
    EXPECT_EQ(body, "hi");

    // Without the test CA the self-signed chain is refused: verification is never off.
    request.caBundle.clear();
    body.clear();
    result = httpPerform(request);
    EXPECT_EQ(result.outcome, HttpOutcome::FailedBeforeHead);
    EXPECT_TRUE(body.empty());
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttpAlsoBehindARedirect)
{
    TestServer plain(TestServer::Scheme::Http);
    plain.server().Get("/plain",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    plain.start();
    TestServer secure;
    secure.server().Get(
        "/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/plain")); });
    secure.start();

    for (const auto& url : {plain.url("/plain"), secure.url("/moved")}) {
        std::string body;
        HttpRequest request;
        request.url = url;
        request.caBundle = TestCa::instance().caPath;
        request.onBody = [&](const char* data, size_t size) {
            body.append(data, size);
            return true;
        };
        request.httpsOnly = true;
        EXPECT_FALSE(httpPerform(request).ok()) << url;
        EXPECT_EQ(body, "") << url;
        request.httpsOnly = false;
        EXPECT_TRUE(httpPerform(request).ok()) << url;
        EXPECT_EQ(body, "plain") << url;
    }
}
