#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The startup worker thread's body. Ends by posting exactly one of start-download or close through
// the host bridge (launcherState.mainWindow), or, when no usable delivery configuration could be
// had (the request failed, or its answer could not be decrypted or read), by setting
// stopRequested and posting nothing. Returns 0.
//
// A resumed install whose folder is missing meets a new install's free-space rule first (on the
// volume of its nearest existing folder) and starts over: made again with enough space; otherwise
// the too-little-space question, whose Yes opens the folder dialog.
//
// Threading: runs on its own thread, once per process, started by the front-end after it has set
// launcherState.mainWindow. Everything it writes to launcherState is in place before its post.
int startupWorker();

// The configuration request and its reading into launcherState. False when no usable
// configuration came of it; the user has then been told through the host bridge (by the request's
// own error box, or here). The startup worker's first step, and the terminal verify's.
bool fetchConfiguration();

// The folder dialog through the host bridge, titled folderDialogTitle; empty when cancelled.
std::wstring chooseFolder(const std::wstring& startFolder);

// The texts of the sequence's own questions. Front-ends tell the questions apart by their
// Host::Question (InstallFolder, TooLittleSpace, UnreadableConfiguration), never by these texts.
inline constexpr const wchar_t* folderQuestionCaption = L"安裝路徑選擇";
inline constexpr const wchar_t* lowSpaceCaption = L"提醒";
inline constexpr const wchar_t* folderDialogTitle = L"請選擇下載安裝路徑...";
inline constexpr const wchar_t* configErrorCaption = L"錯誤";

// The requirement both install-folder questions show ("%.2f" GB): the smallest accepted number of
// free bytes in units of 1000 × 2^20 bytes. 29.2978057861328125 (shown 29.30) for the default.
double shownRequirement(uint64_t requiredFreeBytes);

// The start folder of every folder dialog: the user's home folder.
std::wstring startFolderForDialog();

// The pause before anything else happens (1000 ms). Tests shorten it; set it before the worker
// starts.
void setStartupPauseForTesting(std::chrono::milliseconds pause);
