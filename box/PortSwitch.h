// A power cycle's switches in a bus session of their own each, recorded in
// the outputs' record (box/OutputRecord.h): the off and the on of
// veltrane_port's cycles, made so that the lock is held for each switch
// alone, not through the wait between them.
#pragma once

#include "box/OutputRecord.h"
#include "common/BoxWiring.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace box {

// Where a switch's lines go, with their syslog priority.
using SwitchReport = std::function<void(const std::string& line, int priority)>;

// power port 1 to 4 as an output.
const Output& powerPort(int32_t port);

// One power cycle of a port: its off switch with the cycle's hold, and
// the on switch that ends the hold, made only while the hold is still the
// cycle's. A later switch of the port ends it: the owner's, veltrane_init's
// (a reload), a second cycle's or the watcher's (which takes the cycle
// over), the guard's shed.
class PortCycle {
public:
    // The hold is this process's, which makes the on switch too.
    PortCycle(const Output& port, OutputRecord& record);

    // Off, held for seconds: 0, or -1 after telling say why.
    int switchOff(int32_t seconds, const SwitchReport& say);

    enum class End {
        On,           // switched on: the cycle is done
        Failed,       // the on switch failed: said, the port is left off
        OwnerOff,     // its owner (or veltrane_init, for the owner) switched it off meanwhile: left off
        OwnerOn,      // its owner (or veltrane_init, for the owner) switched it on meanwhile: left on
        TakenOver,    // a later cycle holds it: that cycle switches it on
        GuardHolds,   // the battery guard shed it: the guard gives it back
    };
    // On, unless the hold is no longer the cycle's; then a line says why it
    // is left as it is. A hold that could not be recorded is not asked.
    // announce, when not empty, is said first, before the session.
    End switchOn(const SwitchReport& say, const std::string& announce = "");

private:
    const Output& port_;
    OutputRecord& record_;
    pid_t pid_;
    bool held_ = false;  // the off switch and its hold were recorded
};

}  // namespace box
