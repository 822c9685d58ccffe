#pragma once

// The windowed program: the splash window and its close sequence. Returns the exit code.
int runWindow(int argc, char** argv);
