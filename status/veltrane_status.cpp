// veltrane_status: reads the box back (the six outputs, the PWM frequency,
// whether the controller sleeps, the input voltage) and shows it for
// people, for scripts as JSON, for Prometheus, or as /etc/veltrane.conf.
// It writes no controller register.
#include "StatusFormats.h"

#include "common/AtomicFile.h"
#include "common/CommandLine.h"
#include "common/OutputNames.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using status::Format;

const char* const USAGE =
    "Usage: veltrane_status [--json | --prometheus | --as-config] [--no-voltage] [--output FILE]\n"
    "                       [--guard-state FILE] [--guard-note FILE] [--watch-state FILE]\n"
    "Shows the box's outputs, the PWM frequency, whether the controller sleeps and\n"
    "the input voltage. It writes nothing to the controller.\n"
    "  --json         one JSON object\n"
    "  --prometheus   the Prometheus text format, for node-exporter's textfile collector\n"
    "  --as-config    the outputs as one line of /etc/veltrane.conf (measures no voltage)\n"
    "  --no-voltage   skip the input voltage (its measurement takes about 0.3 s)\n"
    "  --output FILE  replace FILE with the output at once (mode 0644), not standard output\n"
    "  --guard-state FILE  the battery guard's state (default /var/lib/veltrane/guard.state)\n"
    "  --guard-note FILE   the guard's note that it cannot save its state\n"
    "                      (default /run/veltrane/guard.unsaved)\n"
    "  --watch-state FILE  the port watcher's state (default /run/veltrane/watch.state)\n"
    "  --help, -h     this text\n"
    "  --version      the program's version\n";

const CommandLineProgram PROGRAM = {"veltrane_status", USAGE, stderr, -1};

enum OptionKey { JSON = 0x100, PROMETHEUS, AS_CONFIG, NO_VOLTAGE, OUTPUT, GUARD_STATE, GUARD_NOTE, WATCH_STATE };

struct Options {
    Format format = Format::Table;
    std::string formatOption;
    bool voltage = true;
    std::optional<std::string> output;
    std::string guardState = box::GUARD_STATE_PATH;
    std::string guardNote = box::GUARD_NOTE_PATH;
    std::string watchState = box::WATCH_STATE_PATH;
};

// An exit status to end with, or none to go on. Nothing here touches the
// bus. Refusals go to standard error: standard output may be a parser's, a
// collector's file or /etc/veltrane.conf through tee.
std::optional<int> parse(int argc, char** argv, Options& options) {
    const std::vector<KnownOption> knownOptions = {
        {"json", JSON, OptionValue::None},
        {"prometheus", PROMETHEUS, OptionValue::None},
        {"as-config", AS_CONFIG, OptionValue::None},
        {"no-voltage", NO_VOLTAGE, OptionValue::None},
        {"output", OUTPUT, OptionValue::Required},
        {"guard-state", GUARD_STATE, OptionValue::Required},
        {"guard-note", GUARD_NOTE, OptionValue::Required},
        {"watch-state", WATCH_STATE, OptionValue::Required},
    };
    const auto onOption = [&](int key, const char* value) -> std::optional<int> {
        static const std::pair<int, std::pair<Format, const char*>> FORMATS[] = {
            {JSON, {Format::Json, "--json"}},
            {PROMETHEUS, {Format::Prometheus, "--prometheus"}},
            {AS_CONFIG, {Format::Config, "--as-config"}},
        };
        if (key == NO_VOLTAGE) {
            options.voltage = false;
        } else if (key == OUTPUT) {
            if (!*value) return refuseCommandLine(PROGRAM, "--output needs a file");
            if (options.output)
                return refuseCommandLine(PROGRAM, "A second --output \"" + safe::text(value) + "\": give one file");
            options.output = value;
        } else if (key == GUARD_STATE) {
            options.guardState = value;
        } else if (key == GUARD_NOTE) {
            options.guardNote = value;
        } else if (key == WATCH_STATE) {
            options.watchState = value;
        }
        for (const auto& [formatKey, format] : FORMATS) {
            if (key != formatKey) continue;
            if (!options.formatOption.empty() && format.first != options.format)
                return refuseCommandLine(PROGRAM, std::string("A second format \"") + format.second + "\" after \"" +
                                                      options.formatOption + "\": give one");
            options.format = format.first;
            options.formatOption = format.second;
        }
        return std::nullopt;
    };
    std::vector<std::string> operands;
    if (const auto status = parseCommandLine(argc, argv, PROGRAM, knownOptions, onOption, operands)) return status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unexpected argument \"" + safe::text(operands.front()) +
                                              "\": veltrane_status takes options only");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    Options options;
    if (const auto exitStatus = parse(argc, argv, options)) return *exitStatus;

    // The outputs' record is read in the same session: who switched each
    // output and who holds it, as far as the chip still bears it out.
    box::OutputRecord record;
    box::BoxStatus box = box::readBox(options.voltage && options.format != Format::Config, &record);
    // The configuration line has no place for the guard or the watcher.
    if (options.format != Format::Config) {
        box::readGuard(box, options.guardState, options.guardNote);
        box::readWatch(box, options.watchState);
    }
    // A faulty names file leaves the outputs unnamed and fails the run, but
    // the box is still shown. The configuration line has no names to show.
    std::string namesFault;
    if (options.format != Format::Config && !loadOutputNames(box.names, namesFault))
        box.failures.push_back(namesFault);
    const std::string text = status::format(options.format, box);
    // The table holds its failure lines; readers of the other formats get
    // the format alone on standard output.
    if (options.format != Format::Table)
        for (const auto& line : box.failures) sayErrorLine(line);
    const std::string refusal = options.format == Format::Config ? status::configRefusal(box) : "";
    if (!refusal.empty()) {
        sayErrorLine(refusal);
        return -1;
    }

    if (!text.empty()) {
        std::string error;
        if (options.output) {
            if (writeFileAtomically(*options.output, text, error) != 0) {
                sayErrorLine(error);
                return -1;
            }
        } else if (!writeText(stdout, text)) {
            // SIGPIPE is ignored: a reader that went away shows as EPIPE here.
            sayErrorLine(std::string("Cannot write to standard output: ") + std::strerror(errno));
            return -1;
        }
    }
    return box.failures.empty() ? 0 : -1;
}
