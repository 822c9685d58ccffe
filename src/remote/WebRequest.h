#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One blocking HTTPS request to the publisher's API (host from the caller, port from the
// deployment settings; TLS always, also across redirects). headers is extra header text: one
// header, or several separated by CRLF; body/bodyLength the request body (null/0 for none).
// Returns true when the body was read to its end. After any failure the failure is logged
// (writeLog), printed, and shown as an error box through the host bridge
// (launcherState.mainWindow; skipped while there is none) before false is returned. The number
// printed and shown is libcurl's error code. The HTTP status is not examined: an error page is a
// body like any other. outData receives exactly the body bytes when the body is not empty, also
// the part read before a failure; an empty body leaves outData untouched. Callers that treat the
// body as text stop at its first zero byte.
// Called from worker threads only; the call blocks until the exchange ends (a connection attempt
// gives up after 60 s, a transfer that receives nothing for 30 s fails).
bool getResponseFromWeb(const std::wstring& host, const std::wstring& verb, const std::wstring& path,
                        const std::wstring& headers, const char* body, int32_t bodyLength, std::vector<char>& outData);

// getResponseFromWeb without the error box, for a caller that decides itself whether to show it:
// the failure is logged and printed alike, and errorCode (when given) receives libcurl's error
// code, 0 when the body was read to its end.
bool requestFromApi(const std::wstring& host, const std::wstring& verb, const std::wstring& path,
                    const std::wstring& headers, const char* body, int32_t bodyLength, std::vector<char>& outData,
                    int* errorCode = nullptr);
// getResponseFromWeb's error box, "Error <errorCode> has occurred.", through the host bridge
// (skipped while there is none); returns once it has been answered.
void showRequestFailure(int errorCode);

// Appends "<local date and time>\t<message>\n" to "./log_<local date>.txt" (the name is worked
// out for each line). Lost silently when the file cannot be opened. Any thread.
void writeLog(const std::string& message);

// "now": "%Y-%m-%d %X"; "date": "%Y-%m-%d" (in the "C" locale); local time from currentTime().
// Any other kind gives an empty text.
std::string getTimeText(const std::string& kind);
