// A process that holds the box's bus lock until the object goes.
#pragma once

#include "ScratchFolder.h"

#include <sys/types.h>

#include <string>

// Named argv0 on its command line. The shell's pattern: flock(1) takes the
// lock on a descriptor that the shell shares, and exits; the shell starts
// the holder in the background, which inherits the descriptor, and exits
// too. It is started as the programs are, so they can see it: the kernel
// shows a process's descriptors only to processes of its own user
// namespace (or to one that may trace it), and an ordinary user's
// commands run in a namespace of their own, not the test's.
class LockHolder {
public:
    explicit LockHolder(const std::string& argv0);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // The holder's process; -1 where it could not be started.
    pid_t pid() const { return pid_; }

private:
    ScratchFolder scratch_;
    pid_t pid_ = -1;
};
