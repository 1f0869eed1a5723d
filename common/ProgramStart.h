// What every program of the box does before anything else, and the one
// stretch of veltrane_init that a stop must not cut.
#pragma once

#include <signal.h>

// Startup scripts and daemons may start a program with descriptors 0-2
// closed: they are opened on /dev/null, so that the bus node can never
// become standard output and receive the program's text. SIGPIPE is
// ignored: a reader that goes away fails the writes to standard output and
// leaves the bus work whole. 0, or -1 when /dev/null cannot be opened.
int startProgram();

// Holds back (blocks, does not ignore) every signal whose default action
// ends or stops the process, for the object's life: TERM, INT, HUP, QUIT,
// USR1, USR2, ALRM, TSTP, TTIN, TTOU and the real-time signals among them.
// Any that arrived meanwhile are delivered when it ends. KILL and STOP
// cannot be held; a fault of the program's own (SEGV, BUS, ...) still ends
// it at once, as the kernel unblocks what it raises itself.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t previous_;
};
