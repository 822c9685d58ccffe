#pragma once

// The unattended terminal front-end (VoxaneDownloader --console): the console's host bridge and
// its own thread run the same startup and download workers as the window. Returns the process
// exit code: 0 installed, 1 not installed, 2 bad options or deployment settings, 128+N stopped
// by signal N. Owns the process while it runs: it blocks SIGINT, SIGTERM and SIGHUP for good and
// may end the process itself when a worker does not end in time.
int runConsole(int argc, char** argv);
