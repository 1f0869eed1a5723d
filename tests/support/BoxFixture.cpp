#include "BoxFixture.h"

#include "sim/Launch.h"

#include <csignal>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

ProgramRun runCommand(const std::vector<std::string>& argv, std::optional<std::string> config,
                      std::optional<std::string> names) {
    sim::LaunchOptions options;
    options.config = std::move(config);
    options.names = std::move(names);
    return runCommand(argv, std::move(options));
}

ProgramRun runCommand(const std::vector<std::string>& argv, sim::LaunchOptions options) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    options.stdoutFd = out[1];
    options.stderrFd = err[1];
    ProgramRun run;
    sim::Launch launch(argv, options);
    ::close(out[1]);
    ::close(err[1]);
    // Read both pipes together, so that neither can fill up and stall the command.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    run.status = launch.error().empty() ? launch.wait() : -1;
    if (!launch.error().empty()) run.err = launch.error();
    return run;
}

std::string program(const std::string& name) {
    const char* dir = std::getenv("VELTRANE_TEST_PROGRAM_DIR");
    return std::string(dir && *dir ? dir : VELTRANE_PROGRAM_DIR) + "/" + name;
}

std::string simProgram() { return std::string(VELTRANE_PROGRAM_DIR) + "/veltrane_sim"; }

namespace {

// The machine a program is built for, from its ELF header.
uint16_t machineOf(const std::string& path) {
    Elf64_Ehdr header{};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
    return header.e_machine;
}

}  // namespace

bool runsNatively(const std::string& path) { return machineOf(path) == machineOf("/proc/self/exe"); }

bool reachesAsSent(const std::string& path, int signal) {
    return runsNatively(path) || (signal < SIGRTMIN && signal != SIGSEGV);
}

std::vector<std::string> unshared(const std::vector<std::string>& options, const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"unshare"};
    if (::geteuid() != 0) argv.push_back("--map-root-user");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Opens the node and makes a request; once it is answered, umockdev has
// seen every earlier open.
void probe() {
    const int fd = ::open(box::I2C_DEVICE, O_RDWR);
    if (fd < 0) return;
    unsigned long funcs = 0;
    ::ioctl(fd, I2C_FUNCS, &funcs);
    ::close(fd);
}

}  // namespace

std::vector<sim::Transaction> BoxFixture::settledLog() {
    probe();
    auto log = box.bus().log();
    // Our probes open the node and ask for its functions, no more.
    std::map<int, bool> probes;
    for (const auto& t : log) {
        const bool probeLike = t.kind == sim::Transaction::Kind::Open || t.kind == sim::Transaction::Kind::Funcs;
        probes.emplace(t.client, true).first->second &= probeLike;
    }
    std::vector<sim::Transaction> result;
    for (auto& t : log)
        if (!probes[t.client]) result.push_back(std::move(t));
    return result;
}

std::vector<sim::Transaction> BoxFixture::settledLog(sim::Transaction::Kind kind) {
    std::vector<sim::Transaction> result;
    for (auto& t : settledLog())
        if (t.kind == kind) result.push_back(std::move(t));
    return result;
}

std::vector<sim::Transaction> BoxFixture::transferLog() {
    std::vector<sim::Transaction> moved;
    for (auto& t : settledLog()) {
        using K = sim::Transaction::Kind;
        if (t.kind == K::Write || t.kind == K::Read || t.kind == K::SMBus) moved.push_back(std::move(t));
    }
    return moved;
}

ProgramRun BoxFixture::port(std::vector<std::string> args, std::optional<std::string> names) {
    args.insert(args.begin(), program("veltrane_port"));
    return runCommand(args, std::nullopt, std::move(names));
}

sim::Pca9685Chip::Registers BoxFixture::registers() {
    return box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.registers(); });
}

void BoxFixture::setCounts(uint8_t channel, uint16_t on, uint16_t off) {
    box.bus().withChips([&](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
        sim::Pca9685Chip::Registers r = chip.registers();
        const size_t base = 6 + 4 * channel;
        r[base] = static_cast<uint8_t>(on);
        r[base + 1] = static_cast<uint8_t>(on >> 8);
        r[base + 2] = static_cast<uint8_t>(off);
        r[base + 3] = static_cast<uint8_t>(off >> 8);
        chip.setRegisters(r);
    });
}

void BoxFixture::conversionPolls(int polls) {
    box.bus().withChips([polls](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setConversionPolls(polls); });
}

void BoxFixture::inputCode(int32_t code, int resolution, int gain) {
    // The converter's step in volts by resolution code at gain x1.
    constexpr double STEP[4] = {1e-3, 250e-6, 62.5e-6, 15.625e-6};
    box.setInputVoltage(code * STEP[resolution & 3] / (1 << gain) * box::INPUT_DIVIDER);
}

sim::ChannelState BoxFixture::channel(uint8_t n) {
    return box.bus().withChips([n](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.channel(n); });
}

void BoxFixture::powerOn(int conversionPolls) {
    box.bus().withChips([conversionPolls](sim::Pca9685Chip& pwm, sim::Mcp3421Chip& adc) {
        pwm = sim::Pca9685Chip();
        adc = sim::Mcp3421Chip();
        adc.setConversionPolls(conversionPolls);
    });
    box.setInputVoltage(12.0);
    box.bus().clearLog();
}

pid_t onlyChild() {
    const std::string parent = std::to_string(::getpid());
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line == "PPid:\t" + parent) found.push_back(std::atoi(entry->d_name));
    }
    if (proc) ::closedir(proc);
    if (found.size() == 1) return found.front();
    // The program under test did not start, or another child is about:
    // there is no one process to signal.
    ADD_FAILURE() << "expected one child process of the test, found " << found.size();
    return -1;
}

int openDescriptors() {
    // umockdev serves the node from this process too, with sockets of its
    // own that come and go in its worker's time. A client's descriptor of the
    // node is a file in the testbed's /dev, or a socket whose peer is the
    // testbed's ioctl socket: count those.
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "/dev/i2c-")) {
            ++count;
            continue;
        }
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sun_family == AF_UNIX &&
            length > sizeof(sa_family_t) && std::strstr(peer.sun_path, "/ioctl/"))
            ++count;
    }
    ::closedir(dir);
    return count;
}
