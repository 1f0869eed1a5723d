#include "LockHolder.h"

#include "Signals.h"

#include "common/BoxWiring.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

LockHolder::LockHolder(const std::string& argv0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    sim::LaunchOptions options;
    options.stdoutFd = out[1];
    launch_.emplace(std::vector<std::string>{"bash", "-c",
                                             "exec 9<>/dev/i2c-1 && flock 9 && echo held && "
                                             "exec -a \"$0\" sleep 600 </dev/null >/dev/null 2>&1",
                                             argv0},
                    options);
    ::close(out[1]);
    // The pipe closes as the shell becomes the holder, or ends.
    std::string said;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            said.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(out[0]);
    if (launch_->error().empty() && said == "held\n") pid_ = launch_->pid();
}

LockHolder::~LockHolder() {
    if (launch_ && launch_->pid() > 0) signalProcess(launch_->pid(), SIGKILL);
}

bool waitForLockWaiter(std::chrono::seconds patience, int waiters) {
    // The node as the kernel names a lock's file: "MAJOR:MINOR:INODE", the
    // device in hexadecimal; a waiter's line has "->" before its kind.
    struct stat node {};
    if (::stat(box::I2C_DEVICE, &node) != 0) return false;
    char file[64];
    std::snprintf(file, sizeof file, " %02x:%02x:%lu ", major(node.st_dev), minor(node.st_dev),
                  static_cast<unsigned long>(node.st_ino));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        std::ifstream locks("/proc/locks");
        int waiting = 0;
        for (std::string line; std::getline(locks, line);)
            if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos) ++waiting;
        if (waiting >= waiters) return true;
        // The kernel tells no one of a new waiter: it is looked for again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
