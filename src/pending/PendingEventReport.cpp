// Stand-in until event reporting is merged: src/CMakeLists.txt compiles this file only while
// src/remote/EventReport.cpp does not exist. Events are printed, not sent.
#include <cstdio>

#include "remote/EventReport.h"

void reportEvent(const std::string& act)
{
    std::printf("event (not sent before the event module is merged): %s\n", act.c_str());
}
