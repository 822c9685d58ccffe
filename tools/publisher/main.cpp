/*
 * Picks a command by its first argument and returns its result as the exit code; without a known
 * command it prints the usage list and returns 2.
 */
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"

namespace {
struct Entry {
    const char* usage;
    PublisherCommandFn run;
};
std::map<std::string, Entry>& registry()
{
    // Created on first use, so that static PublisherCommand objects can register before main,
    // whatever order their files are initialized in.
    static std::map<std::string, Entry> commands;
    return commands;
}
}  // namespace

PublisherCommand::PublisherCommand(const char* name, const char* usage, PublisherCommandFn run)
{
    registry()[name] = {usage, run};
}

// voxane-publisher: the publisher's own tool (configuration encryption, demo publisher).
int main(int argc, char** argv)
{
    if (argc >= 2) {
        auto it = registry().find(argv[1]);
        if (it != registry().end())
            return it->second.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "usage: voxane-publisher <command> [options]\n\ncommands:\n");
    for (const auto& [name, entry] : registry())
        std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage);
    return 2;
}
