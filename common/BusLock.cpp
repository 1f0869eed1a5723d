#include "BusLock.h"

#include "ScopedDescriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

constexpr std::chrono::milliseconds RETRY_INTERVAL{5};

// The process that holds a lock on fd's file, from /proc/locks, such as
// "veltrane_init (pid 312)"; empty where it cannot be told.
std::string lockHolder(int fd) {
    struct stat node {};
    if (fstat(fd, &node) != 0) return "";
    std::ifstream locks("/proc/locks");
    // "1: FLOCK  ADVISORY  WRITE 312 00:1a:5678 0 EOF", with "->" lines for waiters.
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, file;
        if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
        if (!(fields >> advisory >> access >> pid >> file)) continue;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
        if (inode != node.st_ino || makedev(major, minor) != node.st_dev) continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        return (name.empty() ? std::string("process") : name) + " (pid " + pid + ")";
    }
    return "";
}

}  // namespace

int lockBus(int fd, BusLockMode mode, BusFailure& failure) {
    const int operation = (mode == BusLockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + BUS_LOCK_WAIT;
    for (;;) {
        if (flock(fd, operation) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            failure.step = BusFailure::Step::Lock;
            failure.error = errno;
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure.step = BusFailure::Step::Lock;
            failure.error = 0;
            failure.holder = lockHolder(fd);
            return -1;
        }
        std::this_thread::sleep_for(RETRY_INTERVAL);
    }
}

int BusLock::acquire(const std::string& device, BusLockMode mode, BusFailure& failure) {
    failure.device = device;
    ScopedDescriptor fd(open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        failure.step = BusFailure::Step::Open;
        failure.error = errno;
        return -1;
    }
    if (lockBus(fd.fd(), mode, failure) != 0) return -1;
    held_.reset(fd.release());
    return 0;
}
