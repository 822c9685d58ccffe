/*
 * Follows an event from the choice of the device id, through the JSON body, to the request a fake
 * publisher receives, and checks the system's real adapter list at the end. The fixture swaps in a
 * made-up adapter list through a process-wide hook, and the posting test points the deployment at
 * its publisher. Both settings outlive a test body, so TearDown resets them. Printed diagnostics
 * are captured because they are part of what is checked: one line per adapter examined, and no
 * token.
 */
#include <gtest/gtest.h>

#include "launch/LauncherState.h"
#include "platform/Adapters.h"
#include "remote/EventReport.h"
#include "support/DiagnosticCapture.h"
#include "support/FakeHost.h"
#include "support/FakePublisher.h"
#include "support/Sandbox.h"

namespace {

// Builds an adapter with a six-byte hardware address in an eight-byte field; the last two bytes
// are not counted. Without an address argument all the bytes are zero.
NetworkAdapter adapter(int type, std::string ip, std::array<uint8_t, 8> address = {})
{
    NetworkAdapter a;
    a.type = type;
    a.firstIpv4 = std::move(ip);
    a.address = address;
    a.addressLength = 6;
    return a;
}

class EventReportTest : public Sandbox {
protected:
    void TearDown() override
    {
        setNetworkAdapterSourceForTesting({});
        // The publisher a test made is already destroyed by now, so the deployment must not go on
        // pointing at it.
        setDeploymentForTesting(Deployment{});
        Sandbox::TearDown();
    }
    void useAdapters(std::vector<NetworkAdapter> adapters)
    {
        // The list is captured by value, since the source is called after this function has
        // returned.
        setNetworkAdapterSourceForTesting([adapters] { return adapters; });
    }
};

// The first Ethernet adapter with an address counts; every adapter looked at leaves its line.
TEST_F(EventReportTest, TheFirstWiredAdapterWithAnAddressIsTheDeviceId)
{
    const std::array<uint8_t, 8> wired{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    struct Case {
        std::vector<NetworkAdapter> adapters;
        std::string id, printed;
    } cases[] = {
        {{adapter(NetworkAdapter::Loopback, "127.0.0.1"), adapter(NetworkAdapter::Ethernet, "0.0.0.0"),
          adapter(NetworkAdapter::Ethernet, "192.168.1.20", wired), adapter(NetworkAdapter::Ethernet, "10.0.0.2")},
         "00:1a:2b:3c:4d:5e",
         "Unknown type 24\nEthernet\nEthernet\n"},
        {{adapter(NetworkAdapter::Wireless, "192.168.1.30", wired), adapter(NetworkAdapter::Other, "10.0.0.1", wired)},
         "",
         "Unknown type 71\nOther\n"},
        {{}, "", ""},
    };
    for (const auto& c : cases) {
        useAdapters(c.adapters);
        DiagnosticCapture diagnostics;
        EXPECT_EQ(getMacAddress(), c.id);
        EXPECT_EQ(diagnostics.take(), c.printed);
    }
}

TEST_F(EventReportTest, TheBodyIsTheCompactTemplate)
{
    const std::string body = composeEventBody("00:1a:2b:3c:4d:5e", "justStart", "0123456789abcdef");
    EXPECT_EQ(body, R"({"uuid":"00:1a:2b:3c:4d:5e","act":"justStart","size":0,"tk":"0123456789abcdef"})");
    EXPECT_EQ(body.size(), 79u);
    // The id is 6 × 2 digits and 5 colons, 17 characters, so an empty one shortens the body from
    // 79 to 62 and leaves the other fields as they are.
    EXPECT_EQ(composeEventBody("", "justStart", "0123456789abcdef").size(), 79u - 17u);
    // A token is data, never part of a format.
    EXPECT_EQ(composeEventBody("", "download", "%s%n%d"), R"({"uuid":"","act":"download","size":0,"tk":"%s%n%d"})");
}

TEST_F(EventReportTest, AnEventIsPostedToTheApiWithoutShowingTheToken)
{
    FakePublisher publisher;
    publisher.useAsDeployment();
    FakeHost host;
    launcherState.mainWindow = &host;
    // The same bytes as the id expected in the body below, so the check covers the way from
    // adapter to request.
    useAdapters({adapter(NetworkAdapter::Ethernet, "192.168.1.20", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})});

    DiagnosticCapture diagnostics;
    reportEvent("Startdownload");
    const std::string printed = diagnostics.take();

    const auto events = publisher.events();
    // Read straight after reportEvent, so the post must be finished when that call returns. It is
    // an assertion because the next lines index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body, composeEventBody("00:1a:2b:3c:4d:5e", "Startdownload", FakePublisher::eventToken));
    EXPECT_EQ(events[0].header("Content-Type"), "application/json; charset=utf-8;");
    EXPECT_TRUE(host.messages().empty());
    EXPECT_EQ(printed.find(FakePublisher::eventToken), std::string::npos);
}

// The system's own list: loopback is there, in interface-index order.
TEST(NetworkAdapters, TheSystemListIsInInterfaceOrderWithLoopbackAsType24)
{
    const auto adapters = listNetworkAdapters();
    ASSERT_FALSE(adapters.empty());
    bool loopback = false;
    for (size_t i = 0; i < adapters.size(); ++i) {
        if (i > 0) {
            // Strictly less, so two entries with the same index fail as well.
            EXPECT_LT(adapters[i - 1].index, adapters[i].index);
        }
        if (adapters[i].name == "lo") {
            loopback = true;
            EXPECT_EQ(adapters[i].type, NetworkAdapter::Loopback);
            EXPECT_EQ(adapters[i].firstIpv4, "127.0.0.1");
        }
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
