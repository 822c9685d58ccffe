#pragma once

#include <optional>
#include <string>

#include "download/FetchLoop.h"

// The download worker thread's body: runs the delivery that downloadMode names (1 and 3 the HTTP
// delivery, 2 the BitTorrent delivery, anything else nothing). Returns 0.
int downloadWorker();

// The HTTP delivery: every URL names a zip archive, fetched resumably into folder, extracted
// there, deleted and recorded in completedFiles and the settings file; a start and a final event.
// Download worker only.
void runHttpDelivery(const InstallFolder& folder);

// A damaged download is fetched again, but an archive that fails to extract this many times in a
// row fails for a reason a new download does not change (a full disk, a folder that cannot be
// written, a damaged copy on the server): the run ends instead of downloading it forever.
inline constexpr int extractionAttempts = 3;

// Why an archive was deleted and starts over: the detail text's first line, and the message's.
inline constexpr const wchar_t* archiveSizeMismatchText = L"安裝檔大小與設定不符";
inline constexpr const wchar_t* archiveHashMismatchText = L"安裝檔 SHA-256 與設定不符";
inline constexpr const wchar_t* archiveUnreadableText = L"無法讀取下載的安裝檔";
// While a downloaded archive is hashed.
inline constexpr const wchar_t* archiveCheckText = L"正在檢查安裝檔 SHA-256…\n";

// A downloaded archive (name as completedFiles records it, at path) against what the configuration
// vouches for it (vouchedFiles): nullopt when it matches or nothing is vouched; otherwise why not
// (the diagnostic line has said it with the figures), or an empty text when a stop came while it
// was hashed. The file is read once, the bar showing how far. Download worker only.
std::optional<std::wstring> checkVouchedArchive(const std::string& name, const std::string& path);
