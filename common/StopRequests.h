// For a program that must finish what it began before it ends: a port that
// a power cycle switched off goes on again whatever asks the program to
// stop. Every signal that would end it is held back and taken as a request
// to stop, at the point where the program waits; only SIGKILL (and a power
// loss) still ends it where it stands.
#pragma once

#include <signal.h>

#include <cstdint>
#include <iterator>
#include <string>

// Every signal whose default action ends the process, but KILL, which
// cannot be held, and HUP and PIPE, which a lost terminal or reader sends:
// TERM, INT, QUIT, USR1, USR2, ALRM, PROF, VTALRM, XCPU, XFSZ, PWR, SYS,
// TRAP, ABRT, POLL, the real-time signals, and the fault signals when another
// process sends them (the kernel's own still end the program at once).
sigset_t stopRequests();

// What a lost terminal or reader sends, and the terminal's stops.
constexpr int TERMINAL_SIGNALS[] = {SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

// For the object's life: the stop requests blocked in the calling thread,
// so that they wait for waitForStopRequest, and the terminal's signals
// ignored, so that neither a lost connection nor the
// terminal can end or stop the program meanwhile. What was there before
// comes back when it goes; requests still pending are then delivered. A
// program with threads holds them before it starts the others, which
// inherit the mask.
class StopRequestsHeld {
public:
    StopRequestsHeld();
    ~StopRequestsHeld();
    StopRequestsHeld(const StopRequestsHeld&) = delete;
    StopRequestsHeld& operator=(const StopRequestsHeld&) = delete;

    // Waits the seconds out on the monotonic clock unless a stop request
    // comes: 0, or the signal, taken (one that came earlier is taken at once).
    int waitForStopRequest(int64_t seconds) const;
    // Takes a stop request that has come already, without waiting: the
    // signal, or 0 when none has.
    int takeStopRequest() const;

private:
    sigset_t requests_;
    sigset_t previousMask_;
    struct sigaction previousTerminal_[std::size(TERMINAL_SIGNALS)];
};

// "SIGTERM", "SIGRTMIN+3": a signal as kill -l and the manuals name it.
std::string signalName(int signal);
