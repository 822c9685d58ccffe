/*
 * Sends real requests through httpPerform to servers started inside the test, over TLS and plain
 * HTTP. Each test registers its routes, starts the server, takes the URL from it and collects the
 * body through the onBody callback. The refusals are paired with a request that succeeds against
 * the same server, so a server that cannot be reached does not pass for one that was refused.
 */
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
        // The body may arrive in several pieces, so each is appended; returning true lets the
        // transfer go on.
        body.append(data, size);
        return true;
    };
    auto result = httpPerform(request);
    EXPECT_TRUE(result.ok()) << result.errorText;
    EXPECT_EQ(result.head.status, 200);
    EXPECT_EQ(body, "hi");

    // Without the test CA the self-signed chain is refused: verification is never off.
    request.caBundle.clear();
    // The callback still appends to this string, which holds "hi" from the first request.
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
    // Declared after the plain server and so destroyed before it: its handler holds a reference to
    // that server.
    TestServer secure;
    secure.server().Get(
        "/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/plain")); });
    secure.start();

    // The first URL is plain HTTP from the start; the second passes the scheme check and meets
    // plain HTTP only at the redirect's target.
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
        // Only the flag changes, so the success that follows pins the refusal on it. The body must
        // still be empty here for the comparison with "plain" to hold.
        request.httpsOnly = false;
        EXPECT_TRUE(httpPerform(request).ok()) << url;
        EXPECT_EQ(body, "plain") << url;
    }
}

// A user agent from the configuration is outside input: a line end in it must not start a header
// of its own in the request.
TEST(HttpClient, AUserAgentCannotAddAHeader)
{
    TestServer server(TestServer::Scheme::Http);
    std::string agent, injected;
    server.server().Get("/agent", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        injected = req.get_header_value("X-Injected");
        res.set_content("ok", "text/plain");
    });
    server.start();

    HttpRequest request;
    request.url = server.url("/agent");
    // The length is given because the text contains a zero byte, where a plain C string would end.
    // Of the 33 bytes, the CR, both LFs and the zero are dropped, which leaves the 29 expected
    // below.
    request.userAgent = std::string("Voxane/1.0\r\nX-Injected: yes\n\0tail", 33);
    request.onBody = [](const char*, size_t) { return true; };
    ASSERT_TRUE(httpPerform(request).ok());
    EXPECT_EQ(injected, "");
    EXPECT_EQ(agent, "Voxane/1.0X-Injected: yestail");
    // The literal is split because a hex escape takes in every hex digit after it, and "c" is one.
    EXPECT_EQ(headerValue("a\tb\x7f"
                          "c"),
              "abc");
}
