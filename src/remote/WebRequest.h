#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One blocking HTTPS request to the publisher's API (host from the caller, port from the
// deployment settings; TLS always). Returns true when the body was read to its end. After any
// failure the failure is logged (writeLog), printed, and shown through the host bridge
// (launcherState.mainWindow) before false is returned. The HTTP status is not examined.
// outData receives the body when it is not empty, also the part read before a failure; an empty
// body leaves outData untouched. Callers that treat the body as text stop at its first zero byte.
// Called from worker threads only.
bool getResponseFromWeb(const std::wstring& host, const std::wstring& verb, const std::wstring& path,
                        const std::wstring& headers, const char* body, int32_t bodyLength, std::vector<char>& outData);

// Appends "<local date and time>\t<message>\n" to "./log_<local date>.txt". Lost silently when the
// file cannot be opened.
void writeLog(const std::string& message);

// "now": "%Y-%m-%d %X"; "date": "%Y-%m-%d"; local time from the (injectable) clock.
std::string getTimeText(const std::string& kind);
