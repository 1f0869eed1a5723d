// veltrane_sim: runs a command against the simulated box.
#include "BoxState.h"
#include "Launch.h"
#include "SimulatedBox.h"
#include "adc/MCP3421Registers.h"
#include "common/CommandLine.h"
#include "common/Decimal.h"
#include "common/KeyValueFile.h"
#include "common/OutputLine.h"
#include "common/OutputNames.h"
#include "common/SafeText.h"
#include "common/ScopedDescriptor.h"
#include "init/PortConfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// What stops veltrane_sim is passed on to the command, which it then waits
// for, so that the box's state is saved and its folders removed.
constexpr int PASSED_STOPS[] = {SIGTERM, SIGINT, SIGHUP};

// Exit statuses of veltrane_sim's own failures, as env(1) has them.
constexpr int EXIT_OWN_FAILURE = 125;
constexpr int EXIT_NOT_STARTED = 127;

const char* const USAGE =
    "Usage: veltrane_sim [options] -- COMMAND [ARGS...]\n"
    "Runs COMMAND against a simulated box on /dev/i2c-1: a PCA9685 at 0x40 and an\n"
    "MCP3421 at 0x68. Afterwards the box's state goes to standard error; the exit\n"
    "status is the command's.\n"
    "  --config FILE         the command sees FILE as /etc/veltrane.conf (without\n"
    "                        it: no such file)\n"
    "  --names FILE          the command sees FILE as /etc/veltrane-names.conf\n"
    "                        (without it: no such file)\n"
    "  --boot FILE           the command sees FILE as /etc/veltrane-boot.conf\n"
    "                        (without it: no such file)\n"
    "  --voltage VOLTS       the box's input supply voltage (default 12)\n"
    "  --absent CHIP         leave pca9685 or mcp3421 off the bus\n"
    "  --trace               print every transaction as it happens\n"
    "  --state FILE          load the box's registers from FILE unless it is missing\n"
    "                        or empty, save them there afterwards\n"
    "  --power-cut           with --state: the power went and came back before the\n"
    "                        command (a new boot, the chips at their power-on\n"
    "                        registers, the outputs' record kept)\n"
    "Faults, to rehearse what the programs print:\n"
    "  --busy ADDR           selecting ADDR (0x40, 0x68 or decimal) is refused with\n"
    "                        EBUSY, as when a kernel driver owns it\n"
    "  --fail-transfer N     the Nth transfer to a chip (1 is the first) is not\n"
    "                        acknowledged\n"
    "  --short-transfer N    the Nth transfer to a chip moves one byte less\n"
    "  --never-ready         the MCP3421 never finishes a conversion\n"
    "  --no-node             there is no /dev/i2c-1 at all\n"
    "  -h, --help            this text\n"
    "  --version             the program's version\n";

constexpr unsigned long MAX_7BIT_ADDRESS = 0x7F;
// The converter's full scale at its lowest gain, seen through the divider.
constexpr double MAX_INPUT_VOLTS = mcp3421::REFERENCE_VOLTS * box::INPUT_DIVIDER;
// Far more than the box's state takes; a larger --state file is refused.
constexpr size_t STATE_MAX_BYTES = 64 * 1024;

std::string volts(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

struct Options {
    std::optional<std::string> configFile;
    std::optional<std::string> namesFile;
    std::optional<std::string> bootFile;
    double voltage = 12.0;
    bool absentPwm = false;
    bool absentAdc = false;
    bool trace = false;
    std::optional<std::string> stateFile;
    std::vector<uint16_t> busy;
    std::vector<std::pair<int, sim::Fault>> transferFaults;
    bool neverReady = false;
    bool powerCut = false;
    bool noNode = false;
    std::vector<std::string> command;
};

// A whole number in the given base, nothing after its digits.
bool parseWhole(const std::string& text, int base, unsigned long& value) {
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, base);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// 0x40 style in hexadecimal, otherwise decimal; a 7-bit address.
bool parseAddress(const std::string& text, uint16_t& address) {
    const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    unsigned long value = 0;
    if (!parseWhole(hex ? text.substr(2) : text, hex ? 16 : 10, value) || value > MAX_7BIT_ADDRESS) return false;
    address = static_cast<uint16_t>(value);
    return true;
}

enum OptionKey {
    CONFIG = 0x100,
    NAMES,
    BOOT,
    VOLTAGE,
    ABSENT,
    TRACE,
    STATE,
    BUSY,
    FAIL_TRANSFER,
    SHORT_TRANSFER,
    NEVER_READY,
    POWER_CUT,
    NO_NODE,
};

const CommandLineProgram PROGRAM = {"veltrane_sim", USAGE, stderr, EXIT_OWN_FAILURE};

int refuse(const std::string& message) { return refuseCommandLine(PROGRAM, "veltrane_sim: " + message); }

// A file that an option names and that cannot be used: the reason alone,
// since the command line itself was right.
int refuseFile(const std::string& reason) {
    sayErrorLine("veltrane_sim: " + reason);
    return EXIT_OWN_FAILURE;
}

// The exit status to end with, or none to go on.
std::optional<int> parse(int argc, char** argv, Options& options) {
    const std::vector<KnownOption> knownOptions = {
        {"config", CONFIG, OptionValue::Required},
        {"names", NAMES, OptionValue::Required},
        {"boot", BOOT, OptionValue::Required},
        {"voltage", VOLTAGE, OptionValue::Required},
        {"absent", ABSENT, OptionValue::Required},
        {"trace", TRACE, OptionValue::None},
        {"state", STATE, OptionValue::Required},
        {"busy", BUSY, OptionValue::Required},
        {"fail-transfer", FAIL_TRANSFER, OptionValue::Required},
        {"short-transfer", SHORT_TRANSFER, OptionValue::Required},
        {"never-ready", NEVER_READY, OptionValue::None},
        {"power-cut", POWER_CUT, OptionValue::None},
        {"no-node", NO_NODE, OptionValue::None},
    };
    const auto onOption = [&](int key, const char* value) -> std::optional<int> {
        const std::string text = value ? value : "";
        int count = 0;
        switch (key) {
        case TRACE: options.trace = true; break;
        case CONFIG: options.configFile = text; break;
        case NAMES: options.namesFile = text; break;
        case BOOT: options.bootFile = text; break;
        case STATE: options.stateFile = text; break;
        case VOLTAGE: {
            char* end = nullptr;
            options.voltage = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end || !(std::fabs(options.voltage) <= MAX_INPUT_VOLTS))
                return refuse("--voltage needs a number of volts from " + volts(-MAX_INPUT_VOLTS) + " to " +
                              volts(MAX_INPUT_VOLTS) + ", what the converter can measure, such as 12 or 11.5");
            break;
        }
        case ABSENT:
            if (text != "pca9685" && text != "mcp3421") return refuse("--absent takes pca9685 or mcp3421");
            (text == "pca9685" ? options.absentPwm : options.absentAdc) = true;
            break;
        case BUSY: {
            uint16_t address = 0;
            if (!parseAddress(text, address))
                return refuse("--busy needs an I2C address from 0 to 0x7f, such as 0x40 or 104");
            options.busy.push_back(address);
            break;
        }
        case FAIL_TRANSFER:
        case SHORT_TRANSFER:
            if (!parseBoundedNumber(text.c_str(), 1, INT32_MAX, count))
                return refuse(std::string(key == FAIL_TRANSFER ? "--fail-transfer" : "--short-transfer") +
                              " needs a transfer number, 1 for the first");
            options.transferFaults.emplace_back(count, key == FAIL_TRANSFER ? sim::Fault::Error : sim::Fault::Short);
            break;
        case NEVER_READY: options.neverReady = true; break;
        case POWER_CUT: options.powerCut = true; break;
        case NO_NODE: options.noNode = true; break;
        }
        return std::nullopt;
    };
    if (const auto status = parseCommandLine(argc, argv, PROGRAM, knownOptions, onOption, options.command)) return status;
    if (options.command.empty()) return refuse("no command given");
    // Each run without a state file is a fresh box in a boot of its own already.
    if (options.powerCut && !options.stateFile) return refuse("--power-cut needs --state");
    return std::nullopt;
}

// The descriptors above 2 that our caller gave us: the command gets them
// too, and none of those the box opens. Without /proc, none.
std::vector<int> inheritedDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > STDERR_FILENO && fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

// Keeps standard descriptors that we were given closed from being taken by
// the box's own: closed on exec, so the command gets them closed too.
void holdClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

// The --state file, opened before the command runs so that a folder that
// is missing or not writable shows before anything happens on the box.
class StateFile {
public:
    explicit StateFile(const std::string& path)
        : path_(path), fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644)),
          error_(fd_.ok() ? "" : std::strerror(errno)) {}

    // The state into text: true, or false with why the file cannot hold
    // it (it could not be opened or made, is not a regular file or is too
    // large). The open above cannot block on a FIFO or a device.
    bool read(std::string& text, std::string& why) const {
        if (fd_.ok()) return readRegularFile(path_, STATE_MAX_BYTES, text, why);
        why = error_;
        return false;
    }
    bool replace(const std::string& text) const {
        if (::ftruncate(fd_.fd(), 0) != 0) return false;
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::pwrite(fd_.fd(), text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno != EINTR) return false;
            if (n > 0) done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    std::string path_;
    ScopedDescriptor fd_;
    std::string error_;
};

// The stops passed on to the command, blocked in this thread and in every
// thread started after it, and the command's end, which wakes the wait.
sigset_t heldStops() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : PASSED_STOPS) sigaddset(&set, sig);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits for the command, passing on each stop sent to us. One that the
// terminal sent (Ctrl-C, a hang-up) reached the command's process group,
// the command included, already: passing it on would deliver it twice.
int waitPassingStops(sim::Launch& command, const sigset_t& stops) {
    for (;;) {
        if (const auto status = command.ended()) return *status;
        siginfo_t info {};
        const timespec tick{1, 0};
        const int sig = sigtimedwait(&stops, &info, &tick);
        if (sig > 0 && sig != SIGCHLD && info.si_code != SI_KERNEL && command.pid() > 0)
            ::kill(command.pid(), sig);
    }
}

// The processes the command left running, which became ours as their
// subreaper, each as "1234 veltrane_port"; without /proc, none are named.
std::vector<std::string> processesLeft() {
    std::vector<std::string> left;
    const std::string parent = "PPid:\t" + std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        std::ifstream status(folder + "/status");
        bool ours = false;
        for (std::string line; !ours && std::getline(status, line);) ours = line == parent;
        if (!ours) continue;
        std::string name;
        std::getline(std::ifstream(folder + "/comm"), name);
        left.push_back(std::string(entry->d_name) + " " + safe::text(name));
    }
    if (proc) ::closedir(proc);
    return left;
}

// Once the command has ended, what it left running (the background part
// of veltrane_port -b, say) still uses the box: waits until every one of
// them has ended, passing each stop on to them. A terminal's stop reaches
// them too: they may run in a session of their own, out of its reach.
void waitForProcessesLeft(const sigset_t& stops) {
    bool said = false;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done > 0 || (done < 0 && errno == EINTR)) continue;
        if (done < 0) return;  // ECHILD: nothing is left
        if (!said) {
            std::string names;
            for (const auto& process : processesLeft()) names += (names.empty() ? "" : ", ") + process;
            sayErrorLine("veltrane_sim: the command has ended; the box stays until what it left running has ended too" +
                         (names.empty() ? std::string() : " (" + names + ")"));
            said = true;
        }
        siginfo_t info {};
        const timespec tick{1, 0};
        const int sig = sigtimedwait(&stops, &info, &tick);
        if (sig > 0 && sig != SIGCHLD)
            for (const auto& process : processesLeft()) ::kill(std::atoi(process.c_str()), sig);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> callerFds = inheritedDescriptors();
    holdClosedStandardDescriptors();
    Options options;
    if (const auto status = parse(argc, argv, options)) return *status;

    sim::LaunchOptions launch;
    launch.passFds = callerFds;
    if (options.configFile) {
        std::string config;
        // The rules of the box's own loader: a regular file of bounded size.
        std::string why;
        if (!readRegularFile(*options.configFile, PORT_CONFIG_MAX_BYTES, config, why))
            return refuseFile("cannot read --config " + safe::text(*options.configFile) + ": " + why);
        launch.config = config;
    }
    OutputNames reportNames;
    if (options.namesFile) {
        std::string names;
        std::string why;
        if (!readRegularFile(*options.namesFile, KEY_VALUE_FILE_MAX_BYTES, names, why))
            return refuseFile("cannot read --names " + safe::text(*options.namesFile) + ": " + why);
        launch.names = names;
        // The report names the outputs as veltrane_status would; a faulty
        // file leaves them unnamed there too, and the command says why.
        std::string reason;
        parseOutputNames(names, *options.namesFile, reportNames, reason);
    }
    if (options.bootFile) {
        std::string boot;
        std::string why;
        if (!readRegularFile(*options.bootFile, KEY_VALUE_FILE_MAX_BYTES, boot, why))
            return refuseFile("cannot read --boot " + safe::text(*options.bootFile) + ": " + why);
        launch.boot = boot;
    }
    std::optional<StateFile> stateFile;
    std::string state;
    if (options.stateFile) {
        stateFile.emplace(*options.stateFile);
        if (std::string why; !stateFile->read(state, why))
            return refuseFile("cannot use " + safe::text(*options.stateFile) + " for the box state: " + why);
    }

    // Stops for us are held from here, before the box starts its threads,
    // and passed on to the command once it runs.
    const sigset_t stops = heldStops();
    sim::SimulatedBox box(options.noNode ? sim::SimulatedBox::Node::Missing : sim::SimulatedBox::Node::Present);
    if (!box.error().empty()) {
        sayErrorLine("veltrane_sim: " + box.error());
        return EXIT_OWN_FAILURE;
    }
    sim::Bus& bus = box.bus();
    // An empty file starts a fresh box.
    if (!state.empty() && !sim::loadState(box, state)) {
        sayErrorLine("veltrane_sim: " + safe::text(*options.stateFile) + " holds no box state");
        return EXIT_OWN_FAILURE;
    }
    if (options.powerCut) {
        bus.withChips([](sim::Pca9685Chip& pwm, sim::Mcp3421Chip& adc) {
            pwm = sim::Pca9685Chip();
            adc = sim::Mcp3421Chip();
        });
        if (box.newBoot() != 0) {
            sayErrorLine("veltrane_sim: cannot make a new boot id for --power-cut");
            return EXIT_OWN_FAILURE;
        }
    }
    box.setInputVoltage(options.voltage);
    bus.setAbsent(sim::Chip::Pca9685, options.absentPwm);
    bus.setAbsent(sim::Chip::Mcp3421, options.absentAdc);
    for (const uint16_t address : options.busy) bus.refuseSelect(address, true);
    // Numbered from the first transfer of the command: the box has made none yet.
    for (const auto& [n, fault] : options.transferFaults) bus.failTransfer(n, fault);
    if (options.neverReady)
        bus.withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setNeverFinishes(true); });
    if (options.trace) {
        const auto start = sim::Transaction::Clock::now();
        bus.setTrace([start](const sim::Transaction& t) {
            const double ms = std::chrono::duration<double, std::milli>(t.time - start).count();
            char when[32];
            std::snprintf(when, sizeof when, "%9.3f", ms);
            sayErrorLine(std::string("veltrane_sim: ") + when + " ms  " + sim::describe(t));
        });
    }

    // Like system(3): a Ctrl-C is the command's to handle (it starts with
    // the default dispositions); we report afterwards.
    std::signal(SIGQUIT, SIG_IGN);
    // What the command leaves running becomes ours when it ends, so that
    // the box is not taken down under it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sim::Launch command(options.command, launch);
    if (!command.error().empty()) {
        sayErrorLine("veltrane_sim: " + command.error());
        return EXIT_NOT_STARTED;
    }
    const int status = waitPassingStops(command, stops);
    waitForProcessesLeft(stops);
    bus.setTrace(nullptr);

    std::string report = std::string("veltrane_sim: box state after the command") +
                         (options.noNode ? " (no /dev/i2c-1: nothing reached the chips)" : "") + "\n";
    const std::string described = sim::describeState(bus, reportNames);
    for (size_t start = 0, end; start < described.size(); start = end + 1) {
        end = described.find('\n', start);
        if (end == std::string::npos) end = described.size();
        report += "  " + described.substr(start, end - start) + "\n";
    }
    writeText(stderr, report);
    if (stateFile && !stateFile->replace(sim::saveState(box))) {
        sayErrorLine("veltrane_sim: cannot save the box state to " + safe::text(*options.stateFile) + ": " +
                     std::strerror(errno));
        return status ? status : EXIT_OWN_FAILURE;
    }
    return status;
}
