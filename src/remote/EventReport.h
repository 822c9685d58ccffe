#pragma once

#include <string>

inline constexpr const wchar_t* eventPath = L"/Brimvale/Event/Index/VOXANE";

// Posts {"uuid":…,"act":…,"size":0,"tk":…} to the event endpoint (the token is
// deployment().eventToken and is never printed or logged). The answer is not examined; a failed
// request shows the web request's error box, which holds the caller until it is dismissed.
// Download worker only.
void reportEvent(const std::string& act);

// The event's JSON text: "uuid" the device identifier, "act", "size" 0 and "tk" the token, compact,
// in this order. Neither the identifier nor the act is escaped: both are our own texts (hex digits
// and colons, and the act names).
std::string composeEventBody(const std::string& deviceId, const std::string& act, const std::string& token);

// The hardware address of the first Ethernet adapter with an IPv4 address other than 0.0.0.0, as
// "xx:xx:xx:xx:xx:xx" in lower case, or empty. Prints a line per adapter looked at ("Other",
// "Ethernet", "Unknown type N") on standard output. Computed afresh on every call.
std::string getMacAddress();
