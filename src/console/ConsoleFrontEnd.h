#pragma once

// The unattended terminal front-end: runs the startup and download workers without a window.
// Returns the process exit code.
int runConsole(int argc, char** argv);
