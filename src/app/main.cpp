#include <cstdio>
#include <string>

#include "launch/Deployment.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::string error;
    if (!loadDeployment(error)) {
        std::fprintf(stderr, "VoxaneDownloader: %s\n", error.c_str());
        return 2;
    }
    std::printf("VoxaneDownloader: deployment settings loaded (API host %s:%u)\n", deployment().apiHost.c_str(),
                static_cast<unsigned>(deployment().apiPort));
    return 0;
}
