#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The startup worker thread's body. Ends by posting exactly one of start-download or close through
// the host bridge (launcherState.mainWindow), or, when no usable delivery configuration could be
// had (the request failed, or its answer could not be decrypted or read), by setting
// stopRequested and posting nothing. Returns 0.
//
// Without a usable configuration the user is told once (a box); then, while the host wants it
// (keepTryingConfiguration), the request is made again after a pause that grows as a download's
// does, the panel saying what happened and counting down.
//
// A chosen folder may not exist yet: the free-space rule is met on the volume it lands on, and it is
// made once accepted. The home folder itself, or a folder that holds other files and no install of
// ours, is used only after the player has seen where the game goes (FolderHoldsOtherFiles; No
// reopens the dialog).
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
// own error box, or here) when tellUser is set, and reason (when given) says why in one line of the
// program's words. The startup worker's first step, and the terminal verify's.
bool fetchConfiguration(bool tellUser = true, std::wstring* reason = nullptr);

// The folder dialog through the host bridge, titled folderDialogTitle, offering a new folder named
// after the game (gameCode) in the start folder; empty when cancelled.
std::wstring chooseFolder(const std::wstring& startFolder);

// The texts of the sequence's own questions. Front-ends tell the questions apart by their
// Host::Question (InstallFolder, TooLittleSpace, UnreadableConfiguration), never by these texts.
inline constexpr const wchar_t* folderQuestionCaption = L"安裝路徑選擇";
inline constexpr const wchar_t* lowSpaceCaption = L"提醒";
inline constexpr const wchar_t* folderDialogTitle = L"請選擇下載安裝路徑...";
inline constexpr const wchar_t* configErrorCaption = L"錯誤";
inline constexpr const wchar_t* folderConfirmCaption = L"安裝路徑確認";

// The requirement both install-folder questions show ("%.2f" GB): the smallest accepted number of
// free bytes in units of 1000 × 2^20 bytes. 29.2978057861328125 (shown 29.30) for the default.
double shownRequirement(uint64_t requiredFreeBytes);

// The start folder of every folder dialog: "Games" in the user's home folder (the dialog makes it
// when missing), where a new folder named after the game is offered.
inline constexpr const wchar_t* gamesFolderName = L"Games";
std::wstring startFolderForDialog();

// The pause before anything else happens (1000 ms). Tests shorten it; set it before the worker
// starts.
void setStartupPauseForTesting(std::chrono::milliseconds pause);
