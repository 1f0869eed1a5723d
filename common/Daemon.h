// What the box's two daemons, veltrane_mqtt and veltrane_watch, share as
// systemd runs them (Type=notify, with a watchdog): the stop requests
// arrive through a descriptor that the program waits on beside its own, so
// that a stop comes between two pieces of work and a bus operation or a
// power cycle that has begun is finished; systemd is told when the program
// is ready and when it stops, and the watchdog is pinged at half its
// period. A program's loop, with daemon a Daemon:
//   for (int stop = 0; stop == 0;) {
//       const auto now = SteadyClock::now();
//       daemon.keepAlive(now);
//       ... the work due at now ...
//       if (waitForWork(daemon.signals(), daemon.wake(due))) stop = daemon.takeStop();
//   }
//   daemon.stopping();
#pragma once

#include "StopSignals.h"
#include "WaitTime.h"

#include <chrono>
#include <string>

using SteadyClock = std::chrono::steady_clock;

class Daemon {
public:
    // Holds the stop requests from here on (StopHold::Request), so it is
    // made before any thread starts; then opens their descriptor.
    Daemon();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Empty, or the line why the stop requests cannot be waited for
    // ("Cannot wait for signals: ..."): the program then ends.
    const std::string& failure() const { return failure_; }
    // The descriptor that becomes readable when a stop request comes.
    int signals() const { return signals_; }
    // The requests, for work that checks for one while it waits itself.
    const sigset_t& requests() const { return held_.requests(); }

    // Tells systemd that the program is ready, and learns the watchdog's
    // period, if it has one.
    void ready();
    // Pings the watchdog when a ping is due.
    void keepAlive(SteadyClock::time_point now);
    // due, or the next ping if that comes first.
    SteadyClock::time_point wake(SteadyClock::time_point due) const;
    // Once signals() is readable: the request taken from it, or 0 when
    // there was none to take after all.
    int takeStop();
    // Tells systemd that the program stops.
    void stopping();

private:
    StopSignalsHeld held_;
    int signals_ = -1;
    std::string failure_;
    bool watchdog_ = false;
    SteadyClock::duration pingEvery_{};
    SteadyClock::time_point nextPing_{};
};
