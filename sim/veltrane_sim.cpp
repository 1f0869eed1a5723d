// veltrane_sim: runs a command against the simulated box.
#include "BoxState.h"
#include "Launch.h"
#include "SimulatedBox.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exit statuses of veltrane_sim's own failures, as env(1) has them.
constexpr int EXIT_OWN_FAILURE = 125;
constexpr int EXIT_NOT_STARTED = 127;

const char* const USAGE =
    "Usage: veltrane_sim [options] -- COMMAND [ARGS...]\n"
    "Runs COMMAND against a simulated box on /dev/i2c-1: a PCA9685 at 0x40 and an\n"
    "MCP3421 at 0x68. Afterwards the box's state goes to standard error; the exit\n"
    "status is the command's.\n"
    "  --config FILE     the command sees FILE as /etc/veltrane.conf (without it:\n"
    "                    no such file)\n"
    "  --voltage VOLTS   the box's input supply voltage (default 12)\n"
    "  --absent CHIP     leave pca9685 or mcp3421 off the bus\n"
    "  --trace           print every transaction as it happens\n"
    "  --state FILE      load the box's registers from FILE unless it is missing or\n"
    "                    empty, save them there afterwards\n"
    "  --help            this text\n";

struct Options {
    std::optional<std::string> configFile;
    double voltage = 12.0;
    bool absentPwm = false;
    bool absentAdc = false;
    bool trace = false;
    std::optional<std::string> stateFile;
    std::vector<std::string> command;
};

int refuse(const std::string& message) {
    std::cerr << "veltrane_sim: " << message << "\n" << USAGE;
    return EXIT_OWN_FAILURE;
}

// Returns -1 to go on, or the exit status to end with.
int parse(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--help") {
            std::cout << USAGE;
            return 0;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--config") {
            if (!value(text)) return refuse("--config needs a file");
            options.configFile = text;
        } else if (arg == "--state") {
            if (!value(text)) return refuse("--state needs a file");
            options.stateFile = text;
        } else if (arg == "--voltage") {
            char* end = nullptr;
            if (value(text)) options.voltage = std::strtod(text.c_str(), &end);
            if (!end || end == text.c_str() || *end)
                return refuse("--voltage needs a number of volts, such as 12 or 11.5");
        } else if (arg == "--absent") {
            if (!value(text) || (text != "pca9685" && text != "mcp3421"))
                return refuse("--absent takes pca9685 or mcp3421");
            (text == "pca9685" ? options.absentPwm : options.absentAdc) = true;
        } else if (arg.rfind("-", 0) == 0) {
            return refuse("unknown option " + arg);
        } else {
            break;
        }
    }
    options.command.assign(argv + i, argv + argc);
    if (options.command.empty()) return refuse("no command given");
    return -1;
}

bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parse(argc, argv, options); status >= 0) return status;

    sim::LaunchOptions launch;
    if (options.configFile) {
        std::string config;
        if (!readFile(*options.configFile, config)) return refuse("cannot read --config " + *options.configFile);
        launch.config = config;
    }

    sim::SimulatedBox box;
    if (!box.error().empty()) {
        std::cerr << "veltrane_sim: " << box.error() << "\n";
        return EXIT_OWN_FAILURE;
    }
    sim::Bus& bus = box.bus();
    if (options.stateFile) {
        std::string state;
        // A missing or empty file starts a fresh box.
        if (readFile(*options.stateFile, state) && !state.empty() && !sim::loadState(bus, state)) {
            std::cerr << "veltrane_sim: " << *options.stateFile << " holds no box state\n";
            return EXIT_OWN_FAILURE;
        }
    }
    box.setInputVoltage(options.voltage);
    bus.setAbsent(sim::Chip::Pca9685, options.absentPwm);
    bus.setAbsent(sim::Chip::Mcp3421, options.absentAdc);
    if (options.trace) {
        const auto start = sim::Transaction::Clock::now();
        bus.setTrace([start](const sim::Transaction& t) {
            const double ms = std::chrono::duration<double, std::milli>(t.time - start).count();
            std::fprintf(stderr, "veltrane_sim: %9.3f ms  %s\n", ms, sim::describe(t).c_str());
        });
    }

    // Like system(3): a Ctrl-C is the command's to handle; we report afterwards.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    sim::Launch command(options.command, launch);
    if (!command.error().empty()) {
        std::cerr << "veltrane_sim: " << command.error() << "\n";
        return EXIT_NOT_STARTED;
    }
    const int status = command.wait();
    bus.setTrace(nullptr);

    std::cerr << "veltrane_sim: box state after the command\n";
    std::istringstream lines(sim::describeState(bus));
    for (std::string line; std::getline(lines, line);) std::cerr << "  " << line << "\n";
    if (options.stateFile) {
        std::ofstream out(*options.stateFile, std::ios::trunc);
        if (!(out << sim::saveState(bus)) || !out.flush()) {
            std::cerr << "veltrane_sim: cannot save the box state to " << *options.stateFile << "\n";
            return status ? status : EXIT_OWN_FAILURE;
        }
    }
    return status;
}
