#include "BusLock.h"

#include "SafeText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::milliseconds RETRY_INTERVAL{5};

// Holders named in one line at most; more are counted.
constexpr size_t NAMED_HOLDERS = 3;

// The program a process runs, as its command line names it (the kernel's
// own name is cut at 15 characters): the last part of argv[0], or the
// kernel's name where the command line is empty or unreadable.
std::string programName(const std::string& pid) {
    std::ifstream commandLine("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(commandLine, first, '\0');
    const auto slash = first.rfind('/');
    if (slash != std::string::npos) first.erase(0, slash + 1);
    if (first.empty()) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, first);
    }
    return safe::text(first.empty() ? std::string("process") : first);
}

// Whether one of the process's descriptors is the node and holds a flock
// lock on it now. A flock lock belongs to an open file description, which
// every process that inherited the descriptor shares: the kernel lists it
// in the fdinfo of each of them, while /proc/locks names only the process
// that took it, which may have ended long ago (and its pid been reused).
bool holdsLockOn(const std::string& pid, const struct stat& node) {
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (!fds) return false;
    bool holds = false;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct stat target {};
        if (stat((folder + "/" + entry->d_name).c_str(), &target) != 0) continue;
        if (target.st_ino != node.st_ino || target.st_dev != node.st_dev) continue;
        // "lock:\t1: FLOCK  ADVISORY  WRITE 312 00:1a:5678 0 EOF"
        std::ifstream info("/proc/" + pid + "/fdinfo/" + entry->d_name);
        for (std::string line; std::getline(info, line);)
            if (line.rfind("lock:", 0) == 0 && line.find(" FLOCK ") != std::string::npos) holds = true;
        if (holds) break;
    }
    closedir(fds);
    return holds;
}

// The processes that hold the lock on fd's node now, such as
// "veltrane_init (pid 312)"; empty where none can be seen (another user's
// descriptors are not shown to us).
std::string lockHolder(int fd) {
    struct stat node {};
    if (fstat(fd, &node) != 0) return "";
    DIR* proc = opendir("/proc");
    if (!proc) return "";
    std::vector<long> pids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && holdsLockOn(entry->d_name, node)) pids.push_back(pid);
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    std::string holders;
    for (size_t i = 0; i < pids.size() && i < NAMED_HOLDERS; ++i) {
        const std::string pid = std::to_string(pids[i]);
        holders += (i ? ", " : "") + programName(pid) + " (pid " + pid + ")";
    }
    if (pids.size() > NAMED_HOLDERS) holders += " and " + std::to_string(pids.size() - NAMED_HOLDERS) + " more";
    return holders;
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

BusLock::~BusLock() {
    if (fd_ >= 0) close(fd_);
}

int BusLock::acquire(const std::string& device, BusLockMode mode, BusFailure& failure) {
    failure.device = device;
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        failure.step = BusFailure::Step::Open;
        failure.error = errno;
        return -1;
    }
    if (lockBus(fd, mode, failure) != 0) {
        close(fd);
        return -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    return 0;
}
