#pragma once

#include <string>

inline constexpr const wchar_t* eventPath = L"/Brimvale/Event/Index/VOXANE";

// Posts {"uuid":…,"act":…,"size":0,"tk":…} to the event endpoint. Download worker only.
void reportEvent(const std::string& act);

// The hardware address of the first Ethernet adapter with an IPv4 address, "xx:xx:xx:xx:xx:xx",
// or empty.
std::string getMacAddress();
