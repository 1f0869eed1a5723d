// One run's decision from a reading: the guard's state after it, and
// whether the shed list goes off or the shed outputs come back. Nothing
// here touches the box or a file.
#pragma once

#include "GuardConfig.h"
#include "common/GuardState.h"

#include <cstdint>
#include <ctime>

struct GuardDecision {
    enum class Action {
        Keep,     // nothing is switched
        Shed,     // switch the shed list off; next.shed is then filled in by the caller
        Restore,  // give the shed outputs their counts back
    };
    Action action = Action::Keep;
    GuardState next;  // the state to keep, once the action is done
    // While shedding at or above the restore level: how long the row has lasted.
    int64_t highSeconds = 0;
};

// shown: the reading in hundredths of a volt, as veltrane_voltage shows it.
// Below the cutoff counts towards shedding, at or above the restore level
// (while shedding) towards restoring; anything else ends the row. A row
// stops counting once it has its readings, so that a steady supply leaves
// the state as it is. A clock that went back restarts the wait.
GuardDecision decideGuard(const GuardConfig& config, const GuardState& state, int32_t shown, std::time_t now);
