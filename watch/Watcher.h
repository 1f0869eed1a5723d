// The watcher's rules for each watched port: when its device is checked,
// what a result changes, when the port is power-cycled and when the
// watcher gives up; and the lines and the state file that tell of it.
//
// Nothing here waits once the watcher has started: the bus lock is tried
// and tried again from the loop, for up to BUS_LOCK_WAIT, so that a
// program holding it keeps neither the checks of the other ports, nor the
// watchdog, nor a stop waiting.
#pragma once

#include "DeviceChecks.h"
#include "WatchConfig.h"
#include "box/OutputRecord.h"
#include "bus/BusSession.h"
#include "common/OutputNames.h"
#include "common/WatchState.h"

#include <memory>
#include <string>
#include <vector>

class Watcher {
public:
    // curl: libcurl for the HTTP checks; null when there is none.
    Watcher(const WatchConfig& config, const OutputNames& names, std::string statePath, std::string guardStatePath,
            const CurlLibrary* curl);

    // Takes up the counts of the last run's state file where it watched the
    // same port with the same check (a file it cannot read is set aside),
    // switches on a port that the last run left off in the middle of a
    // cycle, finds the ports that are off, writes the state; the first
    // checks are due now. 0, or -1 after saying why: the state cannot be
    // written, or a port left off could not be switched on.
    int start(Clock::time_point now);
    // Does what is due at now: checks to start, results to take, cycles to
    // begin and end, bus work that waits for the lock.
    void tick(Clock::time_point now);
    // When the next thing is due.
    Clock::time_point nextDue() const;
    DeviceChecks& checks() { return checks_; }
    // The stop begins: the checks end, and every port off for a cycle is
    // switched on (but one the battery guard holds) as the ticks go on.
    // signal names the stop in the lines.
    void beginStop(int signal);
    // Whether a stop has begun and nothing is left to switch.
    bool stopped() const;
    // After the stop: 0, or -1 when a port could not be switched on.
    int stopResult() const { return leftOff_ ? -1 : 0; }

private:
    enum class Work { None, Look, SwitchOn };

    struct Port {
        WatchedPort watched;
        std::string label;  // "port 3 (router)"
        WatchPortState state;
        Clock::time_point nextCheck;
        Clock::time_point graceUntil;
        Clock::time_point offSince;  // when the off switch had been written
        Clock::time_point cycleEnd;
        int32_t answersInRow = 0;
        bool heldForGuard = false;    // off after its cycle while the guard sheds
        // When its owner's last switch seen was made, as the record tells it.
        std::optional<std::time_t> ownerSeen;
        std::string failedCheck;      // the reason of the last failed check, until it is counted
        std::string busFailure;       // the last failure of the bus work, said once
        // Bus work waiting for the lock, on a session of its own.
        Work work = Work::None;
        std::unique_ptr<BusSession> bus;
        Clock::time_point busSince;
        Clock::time_point busRetry;
    };

    int32_t portNumber(const Port& port) const;
    size_t indexOf(const Port& port) const { return static_cast<size_t>(&port - ports_.data()); }
    void sayAbout(const Port& port, const std::string& text) const;
    // Says text unless it was the last failure said for the port.
    void sayFailure(Port& port, const std::string& text);
    // The port as the chip and the outputs' record tell it, read in the
    // session: whether it is on, as the chip drives it, and who switched it
    // last; none after saying why it could not be read.
    struct PortView {
        bool on = false;
        box::OutputStory story;
    };
    std::optional<PortView> viewPort(Port& port, BusSession& bus);
    static bool switchedByOwner(const PortView& view);
    // Whether view shows an owner's switch that the watcher has not seen yet.
    static bool newOwnerSwitch(Port& port, const PortView& view);
    // A port the last run left off in a cycle (watched, or null): switched
    // on, unless its owner switched it since or the guard holds it. false
    // when it could not be switched on.
    bool leftOver(Port* watched, const WatchPortState& before, BusSession& bus, bool open, Clock::time_point now);
    // recorded: the record shows the guard's hold, rather than its state a shed since the cycle began.
    void holdForGuard(Port& port, bool recorded, Clock::time_point now);
    // Looked at without the bus while the port is held for the guard.
    bool guardStillHolds(const Port& port);
    void endCycle(Port& port, Clock::time_point now);
    void checked(Port& port, const CheckOutcome& outcome, Clock::time_point now);
    void startWork(Port& port, Work work, Clock::time_point now);
    void runWork(Port& port, Clock::time_point now);
    // A failed check or a paused port's turn: the port read, and the cycle
    // begun in the same session when it is due.
    void look(Port& port, BusSession& bus, Clock::time_point now);
    void beginCycle(Port& port, BusSession& bus);
    void switchOn(Port& port, BusSession& bus, Clock::time_point now);
    void switchOnFailed(Port& port, const std::string& failure, Clock::time_point now);
    bool guardBeganShedding(std::optional<std::time_t> cycleBegan) const;
    // 0, or -1 after saying why the state file cannot be written.
    int writeState();

    WatchConfig config_;
    std::string statePath_;
    std::string guardStatePath_;
    std::vector<Port> ports_;
    DeviceChecks checks_;
    std::string stateFailure_;  // the last failure to write the state file, said once
    int stopSignal_ = 0;
    bool leftOff_ = false;      // the stop left a port off
    box::OutputRecord record_;  // where its switches are recorded as the watcher's
};
