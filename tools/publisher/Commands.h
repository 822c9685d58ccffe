#pragma once

#include <string>
#include <vector>

// Each command of voxane-publisher lives in its own file and registers itself here with a static
// PublisherCommand object. args excludes the program and command names.
using PublisherCommandFn = int (*)(const std::vector<std::string>& args);

struct PublisherCommand {
    PublisherCommand(const char* name, const char* usage, PublisherCommandFn run);
};
