#include "LockHolder.h"

#include "common/BoxWiring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

LockHolder::LockHolder(const std::string& argv0) {
    int out[2], release[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    sim::LaunchOptions options;
    options.stdoutFd = out[1];
    // The holder inherits the pipe's reading end; no process but ours has its writing end.
    ::fcntl(release[0], F_SETFD, 0);
    options.passFds = {release[0]};
    // Perl's arguments: the pipe's descriptor, then the node's.
    const char* const hold = R"(open(my $node, "+<&=", $ARGV[1]) or exit 1;
flock($node, 2) or exit 1;
$| = 1;
print "held\n";
open(my $release, "<&=", $ARGV[0]) or exit 1;
1 while <$release>;)";
    launch_.emplace(std::vector<std::string>{"bash", "-c",
                                             "exec {node}<>/dev/i2c-1 && exec -a \"$0\" perl -e \"$2\" \"$1\" $node",
                                             argv0, std::to_string(release[0]), hold},
                    options);
    ::close(out[1]);
    ::close(release[0]);
    release_ = release[1];
    // The line comes once the lock is held; the pipe closes unread if the holder ends.
    std::string said;
    char c;
    for (ssize_t n; said.find('\n') == std::string::npos && (n = ::read(out[0], &c, 1)) != 0;) {
        if (n > 0)
            said += c;
        else if (errno != EINTR)
            break;
    }
    ::close(out[0]);
    if (launch_->error().empty() && said == "held\n") pid_ = launch_->pid();
}

LockHolder::~LockHolder() {
    // The holder ends at the end of the pipe, and the lock with it.
    if (release_ >= 0) ::close(release_);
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
