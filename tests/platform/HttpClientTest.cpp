#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "support/TestServer.h"

TEST(HttpClient, VerifiesTheLoopbackServerAgainstTheTestCa)
{
    TestServer server;
    server.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hi", "text/plain");
    });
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
