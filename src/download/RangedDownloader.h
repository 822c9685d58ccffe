#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class Host;

// Downloads url into installDir/fileName, resuming from the bytes already on disk. Nonzero with
// progressPercent == 100 afterwards means the complete file is there. Writes its progress texts
// into detailText. Runs on the download worker.
int downloadFileRanged(std::atomic<bool>& stopRequested, std::atomic<int64_t>& downloadStartTime,
                       std::atomic<int32_t>& progressPercent, Host* owner, const std::wstring& url,
                       const std::wstring& fileName, const std::wstring& installDir, const std::wstring& userAgent);
