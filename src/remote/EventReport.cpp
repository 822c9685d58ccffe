/*
 * Builds a small JSON text and posts it to the configured host. reportEvent takes the device
 * identifier from the network adapters, has composeEventBody join it with the act and the token,
 * and hands the bytes to the web request.
 */
#include "remote/EventReport.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/Diagnostics.h"
#include "common/Utils.h"
#include "launch/Deployment.h"
#include "platform/Adapters.h"
#include "remote/WebRequest.h"

std::string composeEventBody(const std::string& deviceId, const std::string& act, const std::string& token)
{
    char head[1024] = {};
    std::snprintf(head, sizeof head, "{\"uuid\":\"%s\",\"act\":\"%s\",\"size\":0,\"tk\":\"", deviceId.c_str(),
                  act.c_str());
    // The token is appended, never used as (part of) a format.
    std::string body = head;
    body += token;
    body += "\"}";
    return body;
}

std::string getMacAddress()
{
    for (const NetworkAdapter& adapter : listNetworkAdapters()) {
        char mac[256] = {};
        const auto& a = adapter.address;
        // Two digits for each byte, zero-padded: 0, 26, 255 begin "00:1a:ff".
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        switch (adapter.type) {
        case NetworkAdapter::Other:
            diagnostic("Other\n");
            break;
        case NetworkAdapter::Ethernet:
            diagnostic("Ethernet\n");
            // An Ethernet adapter without an address is passed over, and the search goes on with
            // the next.
            if (adapter.firstIpv4 != "0.0.0.0")
                return mac;
            break;
        default:
            diagnostic("Unknown type %ld\n", static_cast<long>(adapter.type));
            break;
        }
    }
    // The event is still sent then, with "uuid" as an empty text.
    return {};
}

void reportEvent(const std::string& act)
{
    const std::string body = composeEventBody(getMacAddress(), act, deployment().eventToken);
    std::vector<char> answer;
    // A host that cannot be converted is passed as an empty text.
    getResponseFromWeb(tryUtf8ToWide(deployment().apiHost).value_or(L""), L"POST", eventPath,
                       L"Content-Type: application/json; charset=utf-8;", body.data(),
                       static_cast<int32_t>(body.size()), answer);
}
