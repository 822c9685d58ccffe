/*
 * Builds the adapter list by merging what getifaddrs reports, one entry per address, into one
 * record per interface name, then filling gaps from if_nametoindex and /sys/class/net and sorting
 * by index. An installed test source replaces that whole query. A separate reader takes the TCP
 * receive ceiling from /proc. Failures surface as plain values: an empty list, the type Other, or
 * a ceiling of 0.
 */
#include "platform/Adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// The static is built on first use, so it is ready even for a caller that runs during static
// initialisation; the reference serves both reading and replacing it.
std::function<std::vector<NetworkAdapter>()>& adapterSource()
{
    static std::function<std::vector<NetworkAdapter>()> source;
    return source;
}

bool hasEntry(const std::string& name, const char* entry)
{
    const std::string path = "/sys/class/net/" + name + "/" + entry;
    return ::access(path.c_str(), F_OK) == 0;
}

long readNumber(const std::string& name, const char* entry, long fallback)
{
    const std::string path = "/sys/class/net/" + name + "/" + entry;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return fallback;
    long value = fallback;
    if (std::fscanf(file, "%ld", &value) != 1)
        value = fallback;
    std::fclose(file);
    return value;
}

int adapterType(const std::string& name, long hardwareType)
{
    if (hardwareType == ARPHRD_LOOPBACK)
        return NetworkAdapter::Loopback;
    // Wireless cards commonly report ARPHRD_ETHER as well, so the sysfs entries are what tells
    // them from wired ones.
    if (hardwareType == ARPHRD_ETHER)
        return hasEntry(name, "wireless") || hasEntry(name, "phy80211") ? NetworkAdapter::Wireless
                                                                        : NetworkAdapter::Ethernet;
    return NetworkAdapter::Other;
}

std::vector<NetworkAdapter> systemAdapters()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    struct Found {
        NetworkAdapter adapter;
        // -1 means not yet known; 0 cannot serve, being a hardware type itself.
        long hardwareType = -1;
        bool hasIpv4 = false;
    };
    std::map<std::string, Found> byName;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name)
            continue;
        Found& found = byName[entry->ifa_name];
        found.adapter.name = entry->ifa_name;
        // An interface may be listed without an address; its record already exists by now, so it
        // still appears in the result.
        if (!entry->ifa_addr)
            continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            found.hardwareType = link->sll_hatype;
            found.adapter.index = static_cast<unsigned>(link->sll_ifindex);
            // Hardware addresses can be longer than 8 bytes (InfiniBand has 20), so the length is
            // cut to what the array holds before the copy.
            found.adapter.addressLength = std::min<size_t>(link->sll_halen, found.adapter.address.size());
            std::copy_n(link->sll_addr, found.adapter.addressLength, found.adapter.address.begin());
        } else if (entry->ifa_addr->sa_family == AF_INET && !found.hasIpv4) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* inet = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &inet->sin_addr, text, sizeof text)) {
                found.adapter.firstIpv4 = text;
                found.hasIpv4 = true;
            }
        }
    }
    ::freeifaddrs(list);

    std::vector<NetworkAdapter> adapters;
    for (auto& [name, found] : byName) {
        // Without an AF_PACKET entry the index is still 0, which no interface has, and the type
        // still -1; both are then looked up by name.
        if (found.adapter.index == 0)
            found.adapter.index = ::if_nametoindex(name.c_str());
        if (found.hardwareType < 0)
            found.hardwareType = readNumber(name, "type", -1);
        found.adapter.type = adapterType(name, found.hardwareType);
        adapters.push_back(found.adapter);
    }
    std::sort(adapters.begin(), adapters.end(),
              [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.index < b.index; });
    return adapters;
}

}  // namespace

std::vector<NetworkAdapter> listNetworkAdapters()
{
    if (adapterSource())
        return adapterSource()();
    return systemAdapters();
}

void setNetworkAdapterSourceForTesting(std::function<std::vector<NetworkAdapter>()> source)
{
    adapterSource() = std::move(source);
}

int64_t tcpReceiveBufferCeiling()
{
    FILE* file = std::fopen("/proc/sys/net/ipv4/tcp_rmem", "r");
    if (!file)
        return 0;
    long long smallest = 0, initial = 0, largest = 0;
    const bool read = std::fscanf(file, "%lld %lld %lld", &smallest, &initial, &largest) == 3;
    std::fclose(file);
    // A file holding "4096 131072 6291456" gives 6291456; fewer than three numbers give 0.
    return read && largest > 0 ? largest : 0;
}
