// The bridge's wait for the bus lock, tried again without blocking so that
// its watchdog and the broker are served meanwhile.
#include "BoxBridge.h"

namespace {

// How often a held bus lock is tried again: a command waits no longer than
// that after the other program lets go.
constexpr std::chrono::milliseconds LOCK_RETRY{10};

}  // namespace

int BoxBridge::lockedBus(Clock::time_point now, std::string& failure) {
    if (!waiting_) {
        waiting_.emplace();
        waitStarted_ = now;
    }
    const int32_t result = waiting_->tryOpen();
    if (result == 0) return 0;
    if (result == 1 && now - waitStarted_ < BUS_LOCK_WAIT) {
        nextLockTry_ = now + LOCK_RETRY;
        return 1;
    }
    BusFailure why = waiting_->getLastFailure();
    if (result == 1) {
        // The same line as a program that waits in the call gives.
        why.step = BusFailure::Step::Lock;
        why.error = 0;
        why.holder = waiting_->lockHolder();
    }
    failure = describeBusFailure(why);
    waiting_.reset();
    return -1;
}
