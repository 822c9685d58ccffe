/*
 * Holds two independent helpers, one masking signals for the calling thread, the other ending the
 * process at a named point.
 */
#include "platform/Signals.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

sigset_t blockSignals(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals)
        sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void killPoint(const char* name)
{
    struct Wanted {
        std::string name;
        long count = 1;
    };
    // Read once, on the first call; later changes to the environment have no effect.
    static const std::optional<Wanted> wanted = []() -> std::optional<Wanted> {
        const char* text = std::getenv("VOXANE_KILL_AT");
        if (!text || !*text)
            return std::nullopt;
        Wanted point{text};
        if (const size_t colon = point.name.rfind(':'); colon != std::string::npos) {
            // Parsed before resize cuts the digits off: "a:b:3" gives name "a:b" and count 3.
            point.count = std::strtol(point.name.c_str() + colon + 1, nullptr, 10);
            point.name.resize(colon);
        }
        return point;
    }();
    static std::atomic<long> reached{0};
    // Other names leave the counter alone. A count of 0, also from text without digits, kills at
    // the first match.
    if (wanted && wanted->name == name && ++reached >= wanted->count)
        ::raise(SIGKILL);
}
