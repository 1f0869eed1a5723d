#include "PowerCycle.h"

#include "box/PortSwitch.h"
#include "common/OutputLine.h"
#include "common/StopSignals.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Where the lines go: standard output, or the system log once the cycle
// runs in the background with its standard streams on /dev/null.
class Report {
public:
    void toSystemLog() {
        openlog("veltrane_port", LOG_PID, LOG_USER);
        systemLog_ = true;
    }
    void say(const std::string& line, int priority = LOG_INFO) const {
        if (systemLog_)
            syslog(priority, "%s", line.c_str());
        else
            sayLine(line);
    }

private:
    bool systemLog_ = false;
};

// Goes on in a child of a new session, with standard streams on /dev/null:
// true in the child; false in the parent, which ends, or when no child
// could be made.
bool goOnInBackground(bool& failed) {
    const pid_t child = fork();
    failed = child < 0;
    if (child != 0) return false;
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null, fd);
        if (null > STDERR_FILENO) close(null);
    }
    return true;
}

std::string portName(const PortCommand& command) { return "power port " + std::to_string(command.port); }

}  // namespace

int cyclePort(const PortCommand& command) {
    // Held from the start, so that a stop that comes during the off switch
    // is taken in the wait, and one during the on switch changes nothing.
    const StopSignalsHeld stops(StopHold::Request);

    Report report;
    const box::SwitchReport say = [&report](const std::string& line, int priority) { report.say(line, priority); };
    box::OutputRecord record;
    box::PortCycle cycle(box::powerPort(command.port), record);
    report.say(switchLine(command.port, "off"));
    if (cycle.switchOff(command.seconds, say) != 0) return -1;
    if (command.background) {
        report.say("Power port " + std::to_string(command.port) + " goes on again in " +
                   std::to_string(command.seconds) + " s in the background; the lines follow in the system log");
        bool failed = false;
        if (goOnInBackground(failed))
            report.toSystemLog();
        else if (!failed)
            return 0;
        else
            report.say(std::string("Cannot go on in the background (") + std::strerror(errno) + "): waiting here");
    }

    const int stop = stops.waitForStopRequest(command.seconds);
    const box::PortCycle::End end = cycle.switchOn(say, switchLine(command.port, "on"));
    // One that came during the on switch changes nothing: the cycle is done,
    // and it must not end the program by its default action afterwards.
    while (stops.takeStopRequest() > 0) {
    }
    // Taken over by a later cycle, whose on switch ends it, or switched on
    // by the owner: the port is on as the cycle wanted.
    using End = box::PortCycle::End;
    if (end != End::On) return (end == End::TakenOver || end == End::OwnerOn) && stop == 0 ? 0 : -1;
    if (stop == 0) return 0;
    report.say("The cycle of " + portName(command) + " was cut short by " + signalName(stop) +
                   ": the port is on again",
               LOG_NOTICE);
    return -1;
}
