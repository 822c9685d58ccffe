#include <gtest/gtest.h>

#include "launch/Deployment.h"

namespace {
const std::string key(32, 'k');
const std::string token(16, 't');

std::string doc(const std::string& extra)
{
    return R"({"apiHost":"127.0.0.1:8443","configKey":")" + key + R"(","eventToken":")" + token + "\"" + extra + "}";
}
} // namespace

TEST(Deployment, ParsesHostPortBundleAndBitTorrentSettings)
{
    Deployment d;
    std::string error;
    ASSERT_TRUE(parseDeployment(
        doc(R"(,"caBundle":"ca.pem","bittorrent":{"listenInterfaces":"127.0.0.1:0","dht":false,"lsd":false,"upnp":false,"natpmp":false,"utp":false},"requiredFreeBytes":1000)"),
        "/etc/voxane", d, error))
        << error;
    EXPECT_EQ(d.apiHost, "127.0.0.1");
    EXPECT_EQ(d.apiPort, 8443);
    EXPECT_EQ(d.caBundle, "/etc/voxane/ca.pem");
    EXPECT_EQ(d.bittorrent.listenInterfaces, "127.0.0.1:0");
    EXPECT_EQ(d.bittorrent.dht, false);
    EXPECT_EQ(d.bittorrent.natpmp, false);
    EXPECT_EQ(d.bittorrent.utp, false);
    EXPECT_EQ(d.requiredFreeBytes, 1000u);

    Deployment plain;
    ASSERT_TRUE(parseDeployment(R"({"apiHost":"api.example.test","configKey":")" + key + R"(","eventToken":")" + token + "\"}",
                                "", plain, error));
    EXPECT_EQ(plain.apiPort, 443);
    EXPECT_FALSE(plain.bittorrent.dht.has_value());
    EXPECT_FALSE(plain.bittorrent.utp.has_value());
    EXPECT_EQ(plain.requiredFreeBytes, 30720975999ULL);
}

TEST(Deployment, RejectsBadDocumentsWithoutEchoingSecrets)
{
    const std::string bad[] = {
        "{",
        "[]",
        R"({"apiHost":"127.0.0.1:99999","configKey":")" + key + R"(","eventToken":")" + token + "\"}",
        R"({"apiHost":"h","configKey":"short","eventToken":")" + token + "\"}",
        R"({"apiHost":"h","configKey":")" + key + R"(","eventToken":"short"})",
        doc(R"(,"bittorrent":{"dht":"no"})"),
        doc(R"(,"requiredFreeBytes":-1)"),
    };
    for (const auto& text : bad) {
        Deployment d;
        std::string error;
        EXPECT_FALSE(parseDeployment(text, "", d, error)) << text;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find(key), std::string::npos);
        EXPECT_EQ(error.find(token), std::string::npos);
    }
}
