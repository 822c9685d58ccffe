/*
 * Turns byte counts, error codes and download endings into the localized texts shown to the
 * player, and works out the whole percentage for the bar. The functions keep no state of their
 * own. The amounts line is shared by the running and the paused text, and an ending caused by the
 * network hands its code on to the error texts. Zero totals, huge values and NaN are caught before
 * they reach an integer.
 */
#include "download/RangedDownloader.h"

#include <climits>
#include <string>

#include "common/Format.h"
#include "common/Texts.h"
#include "platform/HttpClient.h"

// What the downloads show of themselves (RangedDownloader.h): the percentage, the amounts, the
// speed and time left, the paused text, and why a download ended.

namespace {

float mebibytes(int64_t bytes)
{
    // The factor is 1 / 1048576, a power of two that a float holds exactly. Rounding comes only
    // from the byte count, of which a float keeps 24 significant bits.
    return static_cast<float>(bytes) * 9.5367431640625e-07f;
}

// Whole units of a double that may be huge (a clock far behind, a crawling transfer): the
// conversion to int is only defined inside int's range.
int truncatedToInt(double value)
{
    // The comparison is negated so that NaN, which compares false with everything, enters this
    // branch and gives 0; 3e9 gives INT_MAX.
    if (!(value < static_cast<double>(INT_MAX)))
        return value != value ? 0 : INT_MAX;
    if (!(value > static_cast<double>(INT_MIN)))
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

std::wstring networkErrorText(int code)
{
    if (code == HttpError::operationTimedOut())
        return localized(L"連線逾時");
    if (code == HttpError::couldNotResolve())
        return localized(L"找不到伺服器");
    if (code == HttpError::couldNotConnect())
        return localized(L"無法連線到伺服器");
    if (code == HttpError::peerFailedVerification())
        return localized(L"伺服器憑證驗證失敗");
    if (code == HttpError::sslConnectError())
        return localized(L"安全連線失敗");
    if (code == HttpError::tooManyRedirects())
        return localized(L"重新導向次數過多");
    if (code == HttpError::unsupportedProtocol())
        return localized(L"拒絕不安全的重新導向");
    // Asked after the codes above, so that each of those keeps its own text even where this lookup
    // has a name for it too.
    if (bodyReadErrorName(code))
        return localized(L"連線中斷");
    return localized(L"網路錯誤 (代碼 %1)", {std::to_wstring(code)});
}

std::wstring counterText(const wchar_t* text, int64_t done, int64_t total)
{
    return localized(text, {wideIntegerText(done), wideIntegerText(total)});
}

std::wstring mebibytesText(uint64_t bytes)
{
    return wideFixedText(static_cast<double>(bytes) / 1048576.0, 2);
}

std::wstring amountsText(int64_t done, int64_t total)
{
    return localized(L"目前進度: %1 M / %2 M", {wideFixedText(mebibytes(done), 2), wideFixedText(mebibytes(total), 2)});
}

int32_t progressPercentOf(int64_t done, int64_t total)
{
    if (total <= 0)
        return 0;
    if (done >= total)
        return 100;
    // The single-precision share rounds a file a few bytes short up to 1: 100 is for every byte only.
    const double share = static_cast<double>(static_cast<float>(done) / static_cast<float>(total));
    // With 999999999 of 1000000000 bytes both floats are 1e9, so this is 100 and the clamp below
    // makes it 99. A negative done ends at 0.
    const int value = truncatedToInt(share * 100.0);
    return value < 0 ? 0 : value > 99 ? 99 : value;
}

std::wstring transferText(int64_t done, int64_t total, int64_t bytesThisCall, double elapsedSeconds)
{
    // The integer division counts whole mebibytes: under 1048576 bytes the speed is 0, and with no
    // time elapsed it is NaN. Both take the placeholder text below, before anything is divided by
    // the speed.
    const double speed = static_cast<double>(bytesThisCall / 1048576) / elapsedSeconds;
    if (!(speed > 0))
        return localized(L"目前進度: 0.00 M / 0.00 M [下載速度: 0.00 mb/s]\n剩餘時間: --小時--分--秒");
    double remaining = static_cast<double>((total - done) / 1048576) / speed;
    // 10 MiB in 4 s is 2.5 a second; with 10000 MiB left, 4000 s remain, split into 1 hour, 6
    // minutes and 40 seconds.
    const int hours = truncatedToInt(remaining / 3600.0);
    remaining -= hours * 3600.0;
    const int minutes = truncatedToInt(remaining / 60.0);
    remaining -= minutes * 60.0;
    return amountsText(done, total) + localized(L" [下載速度: %1 mb/s]\n剩餘時間: %2小時%3分%4秒",
                                                {wideFixedText(speed, 2), wideIntegerText(hours, 2, '0'),
                                                 wideIntegerText(minutes, 2, '0'), wideFixedText(remaining, 2)});
}

std::wstring pausedText(int64_t done, int64_t total)
{
    std::wstring text = localized(L"已暫停下載\n");
    if (total > 0)
        text += amountsText(done, total);
    return text;
}

std::wstring downloadEndingText(const DownloadReport& report)
{
    // There is no default case, so a compiler that warns about switches can point out an
    // enumerator without a text. Refused leaves the switch for the last return.
    switch (report.ending) {
    case DownloadEnding::HttpStatus:
        return localized(L"伺服器回應 HTTP %1", {std::to_wstring(report.status)});
    case DownloadEnding::NetworkError:
        return networkErrorText(report.errorCode);
    case DownloadEnding::Quota:
        return localized(L"您今日嘗試下載次數太多,請稍後再下載");
    case DownloadEnding::NoTotal:
        return localized(L"伺服器沒有提供檔案大小");
    case DownloadEnding::RangeMismatch:
        return localized(L"伺服器回應的範圍不符");
    case DownloadEnding::EndedEarly:
        return localized(L"傳輸提前結束,檔案不完整");
    case DownloadEnding::LocalFileLonger:
        return localized(L"本機檔案比伺服器上的檔案大");
    case DownloadEnding::WriteFailed:
        return localized(L"無法寫入檔案");
    case DownloadEnding::Stopped:
        return localized(L"下載已停止");
    case DownloadEnding::Complete:
        return localized(L"下載完成");
    case DownloadEnding::Refused:
        break;
    }
    return localized(L"無法使用的下載位址");
}
