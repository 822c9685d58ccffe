#pragma once

#include <initializer_list>
#include <signal.h>

// Blocks `signals` in the calling thread and returns them as a set, for sigwait or sigtimedwait.
// Threads started afterwards inherit the mask: a program that takes signals on one thread blocks
// them there before it starts any other, so that no other thread is chosen to receive them.
sigset_t blockSignals(std::initializer_list<int> signals);

// For kill tests of steps too short to hit from outside: when the environment variable
// VOXANE_KILL_AT names this point ("<name>", or "<name>:<n>" for the n-th time it is reached), the
// process ends here with SIGKILL, as a kill from outside at this moment would end it. Without the
// variable it does nothing. Any thread. (The other setting of tests and benchmarks read from the
// environment: VOXANE_UPDATE_FETCH, in download/EntryUpdate.h.)
void killPoint(const char* name);
