#include "BusLock.h"

#include "ScopedDescriptor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <time.h>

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
        itimerspec spec {};
        spec.it_value.tv_sec = wait.count();
        spec.it_interval.tv_nsec = REPEAT_NANOSECONDS;
        if (timer_settime(timer_, 0, &spec, nullptr) != 0) error_ = errno;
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
