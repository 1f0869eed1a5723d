// The advisory lock that keeps the box's programs from interleaving their
// transfers: flock(2) on the bus node itself, so it needs no file or path of
// its own and works inside the boot unit's sandbox. Programs that do not take
// it (i2c-tools, say) are not held back.
//
// flock locks belong to an open file description: a second descriptor of the
// node conflicts with the first even within one process. The bus session
// (bus/BusSession.h) therefore makes every transfer on the descriptor that
// holds the lock.
#pragma once

#include "BusFailure.h"
#include "ScopedDescriptor.h"

#include <chrono>
#include <string>

enum class BusLockMode { Shared, Exclusive };

// Well over the longest run of any of the programs.
constexpr std::chrono::seconds BUS_LOCK_WAIT{5};

// The lock for a whole run, on a descriptor of its own; released when the
// object goes.
class BusLock {
public:
    BusLock() = default;
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

    // Opens device and waits up to BUS_LOCK_WAIT for the lock on it: 0, or
    // -1 with failure filled in (Open, or Lock with the holder named where
    // the system tells).
    int acquire(const std::string& device, BusLockMode mode, BusFailure& failure);
    // For a program that must not wait in a call (it serves a network and a
    // watchdog meanwhile): opens device unless it is open from an earlier
    // try, and tries the lock once. A try, not an operation that fails when
    // the lock is taken: 0 with it held, or -1 with failure filled in (Open
    // or Lock), as every bus operation; and 1, with no failure, while
    // another holds it (try again later).
    int tryAcquire(const std::string& device, BusLockMode mode, BusFailure& failure);
    // The processes that hold the lock on the node now, such as
    // "veltrane_init (pid 312)"; "" where none can be seen or nothing is open.
    std::string holder() const;
    // The locked descriptor, for a program that makes its transfers on it;
    // -1 until acquired.
    int fd() const { return held_.fd(); }

private:
    ScopedDescriptor held_{-1};
    // The node while tryAcquire() waits for its lock.
    ScopedDescriptor trying_{-1};
};
