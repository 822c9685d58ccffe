#pragma once

#include <csignal>

#include "console/ConsoleOptions.h"

class ConsoleOutput;

// VoxaneDownloader --uninstall: removes the install that VOXANE.ini in the current folder records
// (runUninstall), after a question on the terminal that --yes answers (without a terminal to ask
// and without --yes, nothing is removed). Lists the files that stay, then a summary. Exit code: 0
// uninstalled, 1 not uninstalled or not wholly (the lines say why), 2 no install recorded here,
// 128+N stopped by signal N (the next --uninstall finishes).
int runConsoleUninstall(ConsoleOptions options, ConsoleOutput& output, const sigset_t& stopSignals);

// VoxaneDownloader --move-to DIR: moves the install that VOXANE.ini in the current folder records
// to DIR (runMove). Exit code: 0 moved, 1 not moved (the last line says why; the install stays
// where it was), 2 no install recorded here, 128+N stopped by signal N (the install stays where it
// was).
int runConsoleMove(ConsoleOptions options, ConsoleOutput& output, const sigset_t& stopSignals);
