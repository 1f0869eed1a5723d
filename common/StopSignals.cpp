#include "StopSignals.h"

#include <pthread.h>
#include <time.h>

#include <cstring>
#include <initializer_list>

sigset_t stopSignals() {
    sigset_t set;
    // A full set leaves out the C library's own internal signals.
    sigfillset(&set);
    // Those whose default is to do nothing or to continue.
    for (int harmless : {SIGCHLD, SIGCONT, SIGURG, SIGWINCH}) sigdelset(&set, harmless);
    for (int unheld : {SIGKILL, SIGSTOP}) sigdelset(&set, unheld);
    return set;
}

StopSignalsHeld::StopSignalsHeld(StopHold hold) : hold_(hold), requests_(stopSignals()) {
    for (int terminal : TERMINAL_SIGNALS) sigdelset(&requests_, terminal);
    if (hold_ == StopHold::Defer) {
        const sigset_t all = stopSignals();
        pthread_sigmask(SIG_BLOCK, &all, &previousMask_);
        return;
    }
    pthread_sigmask(SIG_BLOCK, &requests_, &previousMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < std::size(TERMINAL_SIGNALS); ++i)
        sigaction(TERMINAL_SIGNALS[i], &ignore, &previousTerminal_[i]);
}

StopSignalsHeld::~StopSignalsHeld() {
    if (hold_ == StopHold::Request)
        for (size_t i = 0; i < std::size(TERMINAL_SIGNALS); ++i)
            sigaction(TERMINAL_SIGNALS[i], &previousTerminal_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

namespace {

constexpr int64_t NANOSECONDS = 1000000000;

int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * NANOSECONDS + now.tv_nsec;
}

}  // namespace

int StopSignalsHeld::waitForStopRequest(int64_t seconds) const {
    const int64_t end = monotonicNanoseconds() + seconds * NANOSECONDS;
    for (;;) {
        const int64_t left = end - monotonicNanoseconds();
        if (left <= 0) return 0;
        const timespec timeout{static_cast<time_t>(left / NANOSECONDS), static_cast<long>(left % NANOSECONDS)};
        // Woken early (by a signal that is not a request, say), it waits for the rest.
        const int request = sigtimedwait(&requests_, nullptr, &timeout);
        if (request > 0) return request;
    }
}

int StopSignalsHeld::takeStopRequest() const {
    const timespec now{0, 0};
    const int request = sigtimedwait(&requests_, nullptr, &now);
    return request > 0 ? request : 0;
}

std::string signalName(int signal) {
    if (signal >= SIGRTMIN && signal <= SIGRTMAX)
        return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}
