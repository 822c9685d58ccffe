#pragma once

#include <string>

// Moves the calling thread, and every thread and process it starts afterwards, into a private
// network namespace in which only the loopback interface exists (and is up): whatever a test or
// benchmark gets wrong, no packet can leave the machine. Call it on the main thread before any
// other thread or session is started. Needs the right to create namespaces (root, or
// CAP_SYS_ADMIN); without it, returns false with the reason and changes nothing, and the caller
// goes on relying on its loopback-only settings. Repeated calls return the first result.
bool enterLoopbackOnlyNetwork(std::string& reason);
