// One run's decision from a reading: the guard's state after it, and
// whether the shed list goes off or the shed outputs come back. Nothing
// here touches the box, a file or a clock: the run passes its times in.
#pragma once

#include "GuardConfig.h"
#include "common/GuardState.h"

#include <cstdint>
#include <ctime>

struct GuardDecision {
    enum class Action {
        Keep,     // nothing is switched
        Shed,     // switch the shed list off (next.shed is then filled in by the caller), or, while
                  // shedding, the entries still marked shedding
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
// the state as it is. While shedding, a reading below the cutoff finishes
// the switches of entries still marked shedding (a run cut short, a
// reboot). bootSeconds: the boot's clock, on which state.highSince counts;
// now: the time of day, which a shed records as its start.
GuardDecision decideGuard(const GuardConfig& config, const GuardState& state, int32_t shown, int64_t bootSeconds,
                          std::time_t now);
