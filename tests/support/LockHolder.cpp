#include "LockHolder.h"

#include "Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

LockHolder::LockHolder(const std::string& argv0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    sim::LaunchOptions options;
    options.stdoutFd = out[1];
    launch_.emplace(std::vector<std::string>{"bash", "-c",
                                             "exec 9<>/dev/i2c-1 && flock 9 && echo held && "
                                             "exec -a \"$0\" sleep 600 </dev/null >/dev/null 2>&1",
                                             argv0},
                    options);
    ::close(out[1]);
    // The pipe closes as the shell becomes the holder, or ends.
    std::string said;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            said.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(out[0]);
    if (launch_->error().empty() && said == "held\n") pid_ = launch_->pid();
}

LockHolder::~LockHolder() {
    if (launch_ && launch_->pid() > 0) signalProcess(launch_->pid(), SIGKILL);
}
