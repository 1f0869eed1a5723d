// The signals that would end or stop a program, held back where a stop
// must not cut in. One set of them serves every program: a stretch of
// register writes that must not be cut defers them all, and a program that
// must finish what it began (a power cycle, a daemon's round) takes them
// as requests to stop, at the point where it waits. Only SIGKILL (and a
// power loss) still ends a program where it stands.
#pragma once

#include <signal.h>

#include <cstdint>
#include <iterator>
#include <string>

// Every signal whose default action ends or stops the process, but KILL
// and STOP, which cannot be held: TERM, INT, HUP, QUIT, USR1, USR2, ALRM,
// PIPE, PROF, VTALRM, XCPU, XFSZ, PWR, SYS, TRAP, ABRT, POLL, TSTP, TTIN,
// TTOU, the real-time signals, and the fault signals when another process
// sends them (the kernel's own still end the program at once, as the
// kernel unblocks what it raises itself).
sigset_t stopSignals();

// What a lost terminal or reader sends, and the terminal's stops: among
// the stop signals, but no request to stop.
constexpr int TERMINAL_SIGNALS[] = {SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

// What a holder does with the stop signals for its life.
enum class StopHold {
    // All held back (blocked, not ignored); any that arrived meanwhile are
    // delivered when the holder goes.
    Defer,
    // The terminal's signals ignored, so that neither a lost connection nor
    // the terminal can end or stop the program meanwhile; the others held
    // back as requests for the program to take.
    Request,
};

// For the object's life, in the calling thread: the stop signals held as
// hold says. What was there before comes back when it goes; requests still
// pending are then delivered. A program with threads holds them before it
// starts the others, which inherit the mask.
class StopSignalsHeld {
public:
    explicit StopSignalsHeld(StopHold hold = StopHold::Defer);
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

    // The requests to stop: the stop signals but the terminal's. For a
    // signalfd that a program waits on beside its other work.
    const sigset_t& requests() const { return requests_; }
    // Waits the seconds out on the monotonic clock unless a stop request
    // comes: 0, or the signal, taken (one that came earlier is taken at once).
    int waitForStopRequest(int64_t seconds) const;
    // Takes a stop request that has come already, without waiting: the
    // signal, or 0 when none has.
    int takeStopRequest() const;

private:
    StopHold hold_;
    sigset_t requests_;
    sigset_t previousMask_;
    struct sigaction previousTerminal_[std::size(TERMINAL_SIGNALS)];
};

// "SIGTERM", "SIGRTMIN+3": a signal as kill -l and the manuals name it.
std::string signalName(int signal);
