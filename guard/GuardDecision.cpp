#include "GuardDecision.h"

namespace {

int32_t oneMore(int32_t count, int32_t readings) { return count < readings ? count + 1 : readings; }

}  // namespace

GuardDecision decideGuard(const GuardConfig& config, const GuardState& state, int32_t shown, int64_t bootSeconds,
                          std::time_t now) {
    GuardDecision decision;
    GuardState& next = decision.next;
    next = state;
    if (!state.shedding()) {
        next.highReadings = 0;
        next.highSince.reset();
        // With nothing to shed, the guard only measures.
        const bool low = shown < config.cutoffHundredths && !config.shed.empty();
        next.lowReadings = low ? oneMore(state.lowReadings, config.readings) : 0;
        if (next.lowReadings >= config.readings) {
            decision.action = GuardDecision::Action::Shed;
            next.lowReadings = 0;
            next.shedSince = now;
        }
        return decision;
    }

    next.lowReadings = 0;
    if (shown < config.restoreHundredths) {
        next.highReadings = 0;
        next.highSince.reset();
        if (shown < config.cutoffHundredths && state.any(ShedOutput::Mark::Shedding))
            decision.action = GuardDecision::Action::Shed;
        return decision;
    }
    if (!state.highSince || *state.highSince > bootSeconds) next.highSince = bootSeconds;
    next.highReadings = oneMore(state.highSince ? state.highReadings : 0, config.readings);
    decision.highSeconds = bootSeconds - *next.highSince;
    if (next.highReadings >= config.readings && decision.highSeconds >= config.restoreAfterSeconds) {
        decision.action = GuardDecision::Action::Restore;
        next = GuardState{};
        next.bootId = state.bootId;
    }
    return decision;
}
