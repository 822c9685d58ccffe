#pragma once

#include <csignal>

#include "console/ConsoleOptions.h"

class ConsoleOutput;

// VoxaneDownloader --verify / --repair: checks the install that VOXANE.ini in the current folder
// records, with the delivery configuration fetched as an install fetches it, on a worker thread
// (runVerify) while this thread draws the progress line and takes the stop signals (already
// blocked by the caller). Prints each damaged file with its reason, then a summary. Returns the
// exit code: 0 every file sound at the end, 1 damage remains or something could not be checked,
// 2 no install recorded here, 128+N stopped by signal N.
int runConsoleVerify(ConsoleOptions options, ConsoleOutput& output, const sigset_t& stopSignals);
