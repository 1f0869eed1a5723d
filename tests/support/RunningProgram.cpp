#include "RunningProgram.h"

#include "Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace {

sim::LaunchOptions withNames(std::optional<std::string> names) {
    sim::LaunchOptions options;
    options.names = std::move(names);
    return options;
}

}  // namespace

RunningProgram::RunningProgram(const std::vector<std::string>& argv, std::optional<std::string> names)
    : RunningProgram(argv, withNames(std::move(names))) {}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, sim::LaunchOptions options) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    options.stdoutFd = out[1];
    options.stderrFd = out[1];
    launch_.emplace(argv, options);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buffer, static_cast<size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
    });
}

RunningProgram::~RunningProgram() {
    if (launch_ && launch_->pid() > 0) signalProcess(launch_->pid(), SIGKILL);
    wait();
}

std::string RunningProgram::output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

bool RunningProgram::waitForLine(const std::string& text, std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return output_.find(text) != std::string::npos; });
}

void RunningProgram::signal(int number) {
    if (launch_ && launch_->pid() > 0) signalProcess(launch_->pid(), number);
}

bool RunningProgram::freeze(std::chrono::seconds patience) {
    if (!launch_ || launch_->pid() <= 0 || !signalProcess(launch_->pid(), SIGSTOP)) return false;
    // /proc tells no one of a stop: looked at again every 5 ms.
    const std::string path = "/proc/" + std::to_string(launch_->pid()) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        std::ifstream file(path);
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The state follows the command's name, which may hold spaces and parentheses.
        const size_t name = stat.rfind(')');
        if (name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

int RunningProgram::wait() {
    const int status = launch_ ? launch_->wait() : -1;
    if (reader_.joinable()) reader_.join();
    return status;
}
