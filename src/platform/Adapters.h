#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The machine's network adapters, as the device identity needs them: hardware address, kind and
// first IPv4 address. Read afresh on every call (getifaddrs and /sys/class/net), in the order of
// the interface index.
struct NetworkAdapter {
    enum Type : int { Other = 1, Ethernet = 6, Loopback = 24, Wireless = 71 };

    std::string name;
    unsigned index = 0;
    std::array<uint8_t, 8> address{};  // the hardware address, zero-padded
    size_t addressLength = 0;
    int type = Other;                   // Ethernet: ARPHRD_ETHER without a "wireless" entry
    std::string firstIpv4 = "0.0.0.0";  // "0.0.0.0" when it has none
};

std::vector<NetworkAdapter> listNetworkAdapters();

// Tests steer the list; an empty function gives the system's list back. Not thread-safe: set it
// before any worker runs.
void setNetworkAdapterSourceForTesting(std::function<std::vector<NetworkAdapter>()> source);

// The largest receive buffer the kernel's own tuning gives a TCP socket of this process's network
// namespace, in bytes: the third value of net.ipv4.tcp_rmem. 0 when it cannot be read.
int64_t tcpReceiveBufferCeiling();
