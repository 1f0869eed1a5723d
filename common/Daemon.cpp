/*
 * Carries systemd's ready, watchdog and stop notices, and a signalfd for stop requests, for one
 * loop. ready() has to come before keepAlive() and wake() take effect: watchdog_ is false until
 * then.
 */
#include "Daemon.h"

#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

Daemon::Daemon() : held_(StopHold::Request) {
    signals_ = signalfd(-1, &held_.requests(), SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) failure_ = std::string("Cannot wait for signals: ") + std::strerror(errno);
}

Daemon::~Daemon() {
    if (signals_ >= 0) close(signals_);
}

void Daemon::ready() {
    sd_notify(0, "READY=1");
    uint64_t watchdogUsec = 0;
    watchdog_ = sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0;
    // A period of 30 s gives a ping every 15 s; nextPing_ starts at the present, so the loop's
    // first keepAlive() pings.
    pingEvery_ = std::chrono::microseconds(watchdogUsec / 2);
    nextPing_ = SteadyClock::now();
}

void Daemon::keepAlive(SteadyClock::time_point now) {
    if (!watchdog_ || now < nextPing_) return;
    sd_notify(0, "WATCHDOG=1");
    nextPing_ = now + pingEvery_;
}

SteadyClock::time_point Daemon::wake(SteadyClock::time_point due) const {
    return watchdog_ ? std::min(due, nextPing_) : due;
}

int Daemon::takeStop() {
    signalfd_siginfo info{};
    // SFD_NONBLOCK makes this fail at once when nothing is pending.
    if (read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

void Daemon::stopping() { sd_notify(0, "STOPPING=1"); }
