#include "PortSwitch.h"

#include "bus/BusSession.h"

#include <syslog.h>
#include <unistd.h>

namespace box {

namespace {

// Power port N is left off: the line of every failed on switch.
void sayFailed(const BusSession& bus, const Output& port, bool on, const SwitchReport& say) {
    say(describeBusFailure(bus.getLastFailure()), LOG_ERR);
    if (on)
        say("Power port " + std::to_string(port.channel + FIRST_POWER_PORT) + " is left off", LOG_ERR);
}

}  // namespace

const Output& powerPort(int32_t port) { return OUTPUTS[powerPortChannel(port)]; }

PortCycle::PortCycle(const Output& port, OutputRecord& record) : port_(port), record_(record), pid_(getpid()) {}

int PortCycle::switchOff(int32_t seconds, const SwitchReport& say) {
    BusSession bus;
    if (bus.open() != 0) {
        sayFailed(bus, port_, false, say);
        return -1;
    }
    // Counted once the lock is had, as the wait is: a wait for the lock
    // does not move the hold's end before the on switch.
    const RecordClock now = RecordClock::now();
    Hold hold;
    hold.by = HeldBy::Cycle;
    hold.giveBack = onCounts();
    hold.until = now.utc + seconds;
    hold.untilBoot = now.bootSeconds + seconds;
    hold.pid = pid_;
    if (switchOutput(bus, record_, port_, offCounts(), SwitchedBy::Cycle, hold) != 0) {
        sayFailed(bus, port_, false, say);
        return -1;
    }
    held_ = record_.kept();
    return 0;
}

PortCycle::End PortCycle::switchOn(const SwitchReport& say, const std::string& announce) {
    // Before the lock is waited for, as every switch's line.
    if (!announce.empty()) say(announce, LOG_INFO);
    BusSession bus;
    if (bus.open() != 0) {
        sayFailed(bus, port_, true, say);
        return End::Failed;
    }
    if (held_) {
        record_.read();
        const auto& entry = record_.entry(port_);
        const std::string label = port_.label;
        if (!entry || entry->hold.by != HeldBy::Cycle || entry->hold.pid != pid_) {
            if (entry && entry->hold.by == HeldBy::Guard) {
                say(label + " was shed by the battery guard during the cycle: left off until the guard brings its "
                            "loads back",
                    LOG_NOTICE);
                return End::GuardHolds;
            }
            if (entry && (entry->by == SwitchedBy::Cycle || entry->by == SwitchedBy::Watch)) {
                say(label + " was cycled again during the cycle: the later cycle switches it on", LOG_NOTICE);
                return End::TakenOver;
            }
            // veltrane_init --reload (or a run by hand) configures the box
            // for its owner: its switch ends the cycle as the owner's does.
            const bool boot = entry && entry->by == SwitchedBy::Boot;
            const bool on = entry && entry->counts == onCounts();
            say(label + " was switched " + (on ? "on" : "off") + (boot ? " by veltrane_init" : " by its owner") +
                    " during the cycle: left " + (on ? "on" : "off"),
                LOG_NOTICE);
            return on ? End::OwnerOn : End::OwnerOff;
        }
    }
    if (switchOutput(bus, record_, port_, onCounts(), SwitchedBy::Cycle) != 0) {
        sayFailed(bus, port_, true, say);
        return End::Failed;
    }
    return End::On;
}

}  // namespace box
