// The one way a test sends a signal. As root, kill(-1) reaches every
// process on the machine and kill(0) the whole group a test runner shares
// with a terminal: a test signals only what it started itself. Anything
// else is refused: the test fails with the reason, and nothing is sent.
#pragma once

#include <sys/types.h>

// Sends signal to pid, a process this one started: one of its descendants,
// a child or a child's child, or a process left to this one as the child
// subreaper. True when it went.
bool signalProcess(pid_t pid, int signal);

// Sends signal to the process group group, one that this test made: its
// leader is a process this one started, and it is not this process's own
// group. True when it went.
bool signalGroup(pid_t group, int signal);
