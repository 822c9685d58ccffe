/*
 * Creates a network namespace for the calling thread, then raises its loopback interface, which
 * starts out down there.
 */
#include "swarm/LoopbackNetwork.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool bringLoopbackUp(std::string& reason)
{
    // The socket only carries the ioctl calls; opened after unshare(), it belongs to the new
    // namespace.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the flags first so that the others survive the write.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok)
        reason = std::string("cannot bring lo up: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

}  // namespace

bool enterLoopbackOnlyNetwork(std::string& reason)
{
    static std::string firstReason;
    // Runs once, even with concurrent callers; later calls get the stored result and reason.
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNET) != 0) {
            firstReason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return false;
        }
        return bringLoopbackUp(firstReason);
    }();
    reason = firstReason;
    return entered;
}
