#include <cstdio>

int main()
{
    std::fprintf(stderr, "usage: voxane-publisher <command>\n");
    return 2;
}
