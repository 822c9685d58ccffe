// Stand-in until the ranged downloader is merged: src/CMakeLists.txt compiles this file only while
// src/download/RangedDownloader.cpp does not exist. A plain whole-file fetch, no resume.
#include <fstream>

#include "common/Utils.h"
#include "download/RangedDownloader.h"
#include "launch/Deployment.h"
#include "platform/HttpClient.h"

int downloadFileRanged(std::atomic<bool>& stopRequested, std::atomic<int64_t>&, std::atomic<int32_t>& progressPercent,
                            Host*, const std::wstring& url, const std::wstring& fileName, const std::wstring& installDir,
                            const std::wstring&)
{
    if (fileName.empty())
        return 0;
    std::ofstream out(wideToUtf8(installDir) + "/" + wideToUtf8(fileName), std::ios::binary | std::ios::trunc);
    HttpRequest request;
    request.url = wideToUtf8(url);
    request.caBundle = deployment().caBundle;
    request.onBody = [&](const char* data, size_t size) { return bool(out.write(data, static_cast<std::streamsize>(size))); };
    request.shouldStop = [&] { return stopRequested.load(); };
    const HttpResult result = httpPerform(request);
    out.close();
    if (!result.ok() || result.head.status != 200 || !out)
        return 0;
    progressPercent = 100;
    return 1;
}
