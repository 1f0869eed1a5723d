#include "PowerCycle.h"

#include "box/PortSwitch.h"
#include "common/OutputLine.h"
#include "common/ScopedDescriptor.h"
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

// In the background the whole cycle is a child's, in a session of its
// own, from before its off switch: the hold in the record names the process
// that will switch the port on, so that its readers can tell once that has
// gone. The parent only waits for the child's word that the port is off.
// True in the child, with word the pipe's end to tell the parent through;
// false in the parent, with word the end to wait on, or -1 and error set
// when no child could be made.
bool splitOff(ScopedDescriptor& word, int& error) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        error = errno;
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    const bool inChild = child == 0;
    if (inChild) setsid();
    close(ends[inChild ? 0 : 1]);
    word.reset(ends[inChild ? 1 : 0]);
    return inChild;
}

// The parent's run: 0 once the child tells that the port is off, -1 when
// it ended without a word (its lines said why).
int waitForChild(ScopedDescriptor& word) {
    char told = 0;
    ssize_t got = 0;
    while ((got = read(word.fd(), &told, 1)) < 0 && errno == EINTR) {
    }
    word.reset(-1);
    return got == 1 ? 0 : -1;
}

// The child, its port off: the standard streams on /dev/null, then the
// word that ends the parent, whose streams the command's caller waits on.
void detach(ScopedDescriptor& word) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null, fd);
        if (null > STDERR_FILENO) close(null);
    }
    const char off = 1;
    while (write(word.fd(), &off, 1) < 0 && errno == EINTR) {
    }
    word.reset(-1);
}

std::string portName(const PortCommand& command) { return "power port " + std::to_string(command.port); }

}  // namespace

int cyclePort(const PortCommand& command) {
    // Held from the start, so that a stop that comes during the off switch
    // is taken in the wait, and one during the on switch changes nothing.
    const StopSignalsHeld stops(StopHold::Request);

    ScopedDescriptor word(-1);
    int splitError = 0;
    if (command.background && !splitOff(word, splitError) && word.ok()) return waitForChild(word);

    Report report;
    const box::SwitchReport say = [&report](const std::string& line, int priority) { report.say(line, priority); };
    box::OutputRecord record;
    box::PortCycle cycle(box::powerPort(command.port), record);
    report.say(switchLine(command.port, "off"));
    if (cycle.switchOff(command.seconds, say) != 0) return -1;
    if (command.background) {
        report.say("Power port " + std::to_string(command.port) + " goes on again in " +
                   std::to_string(command.seconds) + " s in the background; the lines follow in the system log");
        if (word.ok()) {
            detach(word);
            report.toSystemLog();
        } else {
            report.say(std::string("Cannot go on in the background (") + std::strerror(splitError) +
                       "): waiting here");
        }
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
