#pragma once

#include <initializer_list>
#include <signal.h>

// Blocks `signals` in the calling thread and returns them as a set, for sigwait or sigtimedwait.
// Threads started afterwards inherit the mask: a program that takes signals on one thread blocks
// them there before it starts any other, so that no other thread is chosen to receive them.
sigset_t blockSignals(std::initializer_list<int> signals);
