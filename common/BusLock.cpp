#include "BusLock.h"

#include "SafeText.h"
#include "ScopedDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <time.h>
#include <vector>

// timer_create(2)'s name for the thread a SIGEV_THREAD_ID timer signals;
// older C libraries have only the field.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace {

// After the deadline the timer fires again at this interval, so that an
// expiry that came just before the flock call began is not lost.
constexpr long REPEAT_NANOSECONDS = 10000000;

void interruptWait(int) {}

// Interrupts this thread's blocking flock once the wait is over: a timer
// that signals this thread alone, with SIGALRM caught without SA_RESTART and
// let through for the wait. The caller's handler and mask come back after.
class WaitTimer {
public:
    explicit WaitTimer(std::chrono::seconds wait) {
        struct sigaction action {};
        action.sa_handler = interruptWait;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &oldAction_);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_UNBLOCK, &alarm, &oldMask_);

        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event.sigev_notify_thread_id = gettid();
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            error_ = errno;
            return;
        }
        armed_ = true;
        itimerspec schedule {};
        schedule.it_value.tv_sec = wait.count();
        schedule.it_interval.tv_nsec = REPEAT_NANOSECONDS;
        if (timer_settime(timer_, 0, &schedule, nullptr) != 0) error_ = errno;
    }
    ~WaitTimer() {
        if (armed_) timer_delete(timer_);
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        sigaction(SIGALRM, &oldAction_, nullptr);
    }
    WaitTimer(const WaitTimer&) = delete;
    WaitTimer& operator=(const WaitTimer&) = delete;

    // 0 once running, else errno of the timer's set-up.
    int error() const { return error_; }

private:
    struct sigaction oldAction_ {};
    sigset_t oldMask_ {};
    timer_t timer_ {};
    bool armed_ = false;
    int error_ = 0;
};

// Holders named in one line at most; more are counted.
constexpr size_t NAMED_HOLDERS = 3;
// Far more than a command line's first word or a descriptor's lock lines.
constexpr size_t PROC_FILE_BYTES = 4096;

// The start of a file under /proc, read with plain calls: the stream
// classes would bring their start-up and locale into every box program.
std::string readProcFile(const std::string& path) {
    const ScopedDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file.ok()) return text;
    char buffer[PROC_FILE_BYTES];
    for (ssize_t n; text.size() < PROC_FILE_BYTES && (n = read(file.fd(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno != EINTR) break;
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The text up to the first stop character, or all of it.
std::string firstPiece(const std::string& text, char stop) { return text.substr(0, text.find(stop)); }

// The program a process runs, as its command line names it (the kernel's
// own name is cut at 15 characters): the last part of argv[0], or the
// kernel's name where the command line is empty or unreadable.
std::string programName(const std::string& pid) {
    std::string first = firstPiece(readProcFile("/proc/" + pid + "/cmdline"), '\0');
    const auto slash = first.rfind('/');
    if (slash != std::string::npos) first.erase(0, slash + 1);
    if (first.empty()) first = firstPiece(readProcFile("/proc/" + pid + "/comm"), '\n');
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
        const std::string info = readProcFile("/proc/" + pid + "/fdinfo/" + entry->d_name);
        for (size_t at = info.find("lock:"); at != std::string::npos && !holds; at = info.find("lock:", at + 1))
            holds = (at == 0 || info[at - 1] == '\n') && firstPiece(info.substr(at), '\n').find(" FLOCK ") != std::string::npos;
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

// A free lock is taken at once; a held one is waited for in a blocking
// flock, which the kernel ends the moment the holder lets go.
int lockBus(int fd, BusLockMode mode, BusFailure& failure) {
    const int operation = mode == BusLockMode::Exclusive ? LOCK_EX : LOCK_SH;
    const auto failed = [&failure](int error) {
        failure.step = BusFailure::Step::Lock;
        failure.error = error;
        return -1;
    };
    if (flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return failed(errno);

    const auto deadline = std::chrono::steady_clock::now() + BUS_LOCK_WAIT;
    const WaitTimer timer(BUS_LOCK_WAIT);
    if (timer.error() != 0) return failed(timer.error());
    for (;;) {
        if (flock(fd, operation) == 0) return 0;
        if (errno != EINTR) return failed(errno);
        if (std::chrono::steady_clock::now() >= deadline) {
            failed(0);
            failure.holder = lockHolder(fd);
            return -1;
        }
    }
}

}  // namespace

int BusLock::tryAcquire(const std::string& device, BusLockMode mode, BusFailure& failure) {
    failure.device = device;
    if (!trying_.ok()) {
        trying_.reset(open(device.c_str(), O_RDWR | O_CLOEXEC));
        if (!trying_.ok()) {
            failure.step = BusFailure::Step::Open;
            failure.error = errno;
            return -1;
        }
    }
    if (flock(trying_.fd(), (mode == BusLockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
        held_.reset(trying_.release());
        return 0;
    }
    if (errno == EWOULDBLOCK || errno == EINTR) return 1;
    failure.step = BusFailure::Step::Lock;
    failure.error = errno;
    trying_.reset(-1);
    return -1;
}

std::string BusLock::holder() const {
    const int fd = held_.ok() ? held_.fd() : trying_.fd();
    return fd < 0 ? "" : lockHolder(fd);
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
