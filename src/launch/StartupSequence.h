#pragma once

#include <string>

// The startup worker thread's body. Ends by posting exactly one of start-download or close through
// the host bridge, or, when the configuration request fails, by setting stopRequested and posting
// nothing. Returns 0.
int startupWorker();

// The folder dialog through the host bridge; empty when cancelled.
std::wstring chooseFolder(const std::wstring& startFolder);
