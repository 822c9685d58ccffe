#pragma once

// Sanitizer builds only: allocations that fontconfig and D-Bus (both reached through Qt) keep
// until the process ends and that LeakSanitizer would report as ours. The program and the ui
// tests return this from __lsan_default_suppressions; nothing of ours is listed.
inline constexpr const char* thirdPartyLeakSuppressions = "leak:libfontconfig.so\n"
                                                          "leak:libdbus-1.so\n";

#if defined(__SANITIZE_ADDRESS__)
#define VOXANE_QT_LEAK_SUPPRESSIONS                                                                                    \
    extern "C" const char* __lsan_default_suppressions()                                                               \
    {                                                                                                                  \
        return thirdPartyLeakSuppressions;                                                                             \
    }
#else
#define VOXANE_QT_LEAK_SUPPRESSIONS
#endif
