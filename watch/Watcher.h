// The watcher's rules for each watched port: when its device is checked,
// what a result changes, when the port is power-cycled and when the
// watcher gives up; and the lines and the state file that tell of it.
#pragma once

#include "DeviceChecks.h"
#include "WatchConfig.h"
#include "common/OutputNames.h"
#include "common/WatchState.h"

#include <string>
#include <vector>

class Watcher {
public:
    // curl: libcurl for the HTTP checks; null when there is none.
    Watcher(const WatchConfig& config, const OutputNames& names, std::string statePath, std::string guardStatePath,
            const CurlLibrary* curl);

    // Takes up the counts of the last run's state file where it watched the
    // same port with the same check, switches on a port that it left off in
    // the middle of a cycle, writes the state; the first checks are due now.
    void start(Clock::time_point now);
    // Does what is due at now: checks to start, cycles to end, results to take.
    void tick(Clock::time_point now);
    // When the next thing is due.
    Clock::time_point nextDue() const;
    DeviceChecks& checks() { return checks_; }
    // The stop: every port off for a cycle is switched on first. signal
    // names the stop in the lines.
    void stop(int signal);

private:
    struct Port {
        WatchedPort watched;
        std::string label;  // "port 3 (router)"
        WatchPortState state;
        Clock::time_point nextCheck;
        Clock::time_point graceUntil;
        Clock::time_point cycleStart;
        Clock::time_point cycleEnd;
        bool heldForGuard = false;    // off after its cycle while the guard sheds
        bool paused = false;          // switched off by someone else: not watched
        std::string readFailure;      // the last failure to read the port, said once
    };

    int32_t portNumber(const Port& port) const;
    void say(const Port& port, const std::string& text) const;
    // Whether the port is on, as the chip drives it; none when it cannot be read.
    std::optional<bool> portOn(Port& port);
    void beginCheck(Port& port, Clock::time_point now);
    void checked(Port& port, const CheckOutcome& outcome, Clock::time_point now);
    void beginCycle(Port& port, Clock::time_point now);
    void endCycle(Port& port, Clock::time_point now);
    bool guardBeganShedding(const Port& port) const;
    void writeState();

    WatchConfig config_;
    std::string statePath_;
    std::string guardStatePath_;
    std::vector<Port> ports_;
    DeviceChecks checks_;
    std::string stateFailure_;  // the last failure to write the state file, said once
};
