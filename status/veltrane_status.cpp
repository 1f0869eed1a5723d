// veltrane_status: reads the box back (the six outputs, the PWM frequency,
// whether the controller sleeps, the input voltage) and shows it for
// people, for scripts as JSON, for Prometheus, or as /etc/veltrane.conf.
// It writes no controller register.
#include "AtomicFile.h"
#include "BoxStatus.h"
#include "StatusFormats.h"

#include "common/ProgramStart.h"
#include "common/StandardOptions.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

namespace {

using status::Format;

const char* const USAGE =
    "Usage: veltrane_status [--json | --prometheus | --as-config] [--no-voltage] [--output FILE]\n"
    "Shows the box's outputs, the PWM frequency, whether the controller sleeps and\n"
    "the input voltage. It writes nothing to the controller.\n"
    "  --json         one JSON object\n"
    "  --prometheus   the Prometheus text format, for node-exporter's textfile collector\n"
    "  --as-config    the outputs as one line of /etc/veltrane.conf (measures no voltage)\n"
    "  --no-voltage   skip the input voltage (its measurement takes about 0.3 s)\n"
    "  --output FILE  replace FILE with the output at once (mode 0644), not standard output\n"
    "  --help, -h     this text\n"
    "  --version      the program's version\n";

struct Options {
    Format format = Format::Table;
    std::string formatOption;
    bool voltage = true;
    std::optional<std::string> output;
};

int refuse(const std::string& reason) {
    std::cerr << reason << "\n" << USAGE << std::flush;
    return -1;
}

// An exit status to end with, or none to go on. Nothing here touches the
// bus. Refusals go to standard error: standard output may be a parser's, a
// collector's file or /etc/veltrane.conf through tee.
std::optional<int> parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::optional<Format> format;
        if (isHelpOption(argv[i])) {
            std::cout << USAGE << std::flush;
            return 0;
        } else if (isVersionOption(argv[i])) {
            printVersion("veltrane_status");
            return 0;
        } else if (arg == "--json") {
            format = Format::Json;
        } else if (arg == "--prometheus") {
            format = Format::Prometheus;
        } else if (arg == "--as-config") {
            format = Format::Config;
        } else if (arg == "--no-voltage") {
            options.voltage = false;
        } else if (arg == "--output") {
            if (i + 1 >= argc || !*argv[i + 1]) return refuse("--output needs a file");
            if (options.output) return refuse("A second --output \"" + std::string(argv[i + 1]) + "\": give one file");
            options.output = argv[++i];
        } else if (arg.rfind("-", 0) == 0) {
            return refuse("Unknown option \"" + arg + "\"");
        } else {
            return refuse("Unexpected argument \"" + arg + "\": veltrane_status takes options only");
        }
        if (!format) continue;
        if (!options.formatOption.empty() && *format != options.format)
            return refuse("A second format \"" + arg + "\" after \"" + options.formatOption + "\": give one");
        options.format = *format;
        options.formatOption = arg;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    Options options;
    if (const auto exitStatus = parse(argc, argv, options)) return *exitStatus;

    const status::BoxStatus box = status::readBox(options.voltage && options.format != Format::Config);
    const std::string text = status::format(options.format, box);
    // The table holds its failure lines; readers of the other formats get
    // the format alone on standard output.
    if (options.format != Format::Table)
        for (const auto& line : box.failures) std::cerr << line << std::endl;
    const std::string refusal = options.format == Format::Config ? status::configRefusal(box) : "";
    if (!refusal.empty()) {
        std::cerr << refusal << std::endl;
        return -1;
    }

    if (!text.empty()) {
        std::string error;
        if (options.output) {
            if (writeFileAtomically(*options.output, text, error) != 0) {
                std::cerr << error << std::endl;
                return -1;
            }
        } else if (!(std::cout << text << std::flush)) {
            // SIGPIPE is ignored: a reader that went away shows as EPIPE here.
            std::cerr << "Cannot write to standard output: " << std::strerror(errno) << std::endl;
            return -1;
        }
    }
    return box.failures.empty() ? 0 : -1;
}
