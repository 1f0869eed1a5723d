/*
 * Keeps a second watcher with the same state path from running, by a write lock over the whole of
 * a file beside the state. lockWatcher opens that file, tries the lock without waiting, writes its
 * pid once it has the lock and hands the descriptor to held. When the lock is refused, holderOf
 * finds the pid for the message. The lock lasts no longer than the process keeps the descriptor
 * open.
 */
#include "WatcherLock.h"

#include "common/Decimal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t PID_TEXT_MAX_BYTES = 32;

// The holder's pid as the lock tells it, or as it wrote it in the file
// (the lock's own is 0 for a holder in another pid namespace).
pid_t holderOf(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) return probe.l_pid;
    char text[PID_TEXT_MAX_BYTES] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    int32_t pid = 0;
    // An empty file, as between the holder's truncation and its write, gives 0, and the message
    // then names no pid.
    if (got <= 0 || !decimal::isDigit(text[0])) return 0;
    text[got] = '\0';
    if (char* end = std::strchr(text, '\n')) *end = '\0';
    return parseWholeDecimal(text, pid) ? pid : 0;
}

}  // namespace

std::string watcherLockPath(const std::string& statePath) { return statePath + ".lock"; }

int lockWatcher(const std::string& statePath, ScopedDescriptor& held, std::string& reason) {
    const std::string path = watcherLockPath(statePath);
    ScopedDescriptor file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.ok()) {
        reason = "Cannot keep the state in " + statePath + ": " + path + ": " + std::strerror(errno) +
                 " (a cycle cut short could not be ended at the next start)";
        return -1;
    }
    // A record lock: the kernel tells a second watcher the first one's pid.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(file.fd(), F_SETLK, &whole) != 0) {
        if (errno != EACCES && errno != EAGAIN) {
            reason = "Cannot lock " + path + ": " + std::strerror(errno);
            return -1;
        }
        const pid_t pid = holderOf(file.fd());
        reason = "Another veltrane_watch runs already" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "") +
                 " with the state " + statePath + ": not started";
        return 1;
    }
    // Written after the lock is taken, so that a refused start leaves the holder's pid in place.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(file.fd(), 0) != 0 || pwrite(file.fd(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        reason = "Cannot keep the state in " + statePath + ": " + path + ": " + std::strerror(errno) +
                 " (a cycle cut short could not be ended at the next start)";
        return -1;
    }
    // Closing a descriptor of this file would drop the process's record lock, so it moves to held
    // instead of closing with file.
    held.reset(file.release());
    return 0;
}
