// A process that holds the box's bus lock until the object goes.
#pragma once

#include "sim/Launch.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

// Named argv0 on its command line: a process of the test's own (perl, which
// Debian always has) that takes the lock on a descriptor of the node that
// the shell opened as the programs open it, and keeps it until the object
// closes a pipe. The lock is taken by the process that holds it, so
// /proc/locks lists it even in a PID namespace of the suite's own, where
// it hides the locks of takers that have ended. It is started as
// the programs are, so they can see it: the kernel shows a process's
// descriptors only to processes of its own user namespace (or to one that
// may trace it), and an ordinary user's commands run in a namespace of
// their own, not the test's.
class LockHolder {
public:
    explicit LockHolder(const std::string& argv0);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // The holder's process; -1 where it could not be started.
    pid_t pid() const { return pid_; }

private:
    std::optional<sim::Launch> launch_;  // waited for once the pipe is closed
    int release_ = -1;                   // the pipe's end whose closing ends the holder
    pid_t pid_ = -1;
};

// Waits until a process waits for the box's bus lock while another holds
// it: the kernel lists each blocked flock in /proc/locks, beside the node it
// waits on. False when fewer than waiters did within patience.
bool waitForLockWaiter(std::chrono::seconds patience, int waiters = 1);
