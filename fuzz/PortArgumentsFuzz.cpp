// veltrane_port's arguments after its options against their rules as the
// README and the man page give them, written out here on their own. The
// options are the shared command line's; each input is tried with and
// without --background.
// - fewer than two arguments: the usage text;
// - exactly "pwm1" or "pwm2", or a name of them from the names file, then
//   "cycle" (refused: power ports only) or a percentage: optional white space, an
//   optional sign, decimal digits within the 32-bit range, optionally a
//   fraction (a point and digits, cut off), optionally "%", nothing else;
//   the level is the percentage times 1024 / 25, truncated toward zero and
//   kept within the 32-bit range;
// - otherwise a power port: optional white space, an optional "+", decimal
//   digits and nothing after them, of the value 1 to 4, or a name of one
//   from the names file (below); then on or off in any letter case, or
//   exactly "cycle" and optionally seconds: 1 to 3600 in the form of a port
//   number, or with a "-" (5 when not given);
// - --background with anything but a cycle is refused;
// - anything else is refused with a line naming the argument (control
//   characters, invisible ones and bytes that are not UTF-8 escaped), and nothing
//   opens the bus node (NoBusAccess.cpp, linked in, stops any open of it).
// The input is the arguments after the program's name, separated by NUL
// bytes. The names file names port 3 "router" and pwm1 "fan".
#include "common/SafeText.h"
#include "port/PortArguments.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using Action = PortCommand::Action;

// Past any 32-bit value, so that longer digit strings stay out of range.
constexpr int64_t SATURATED = int64_t{1} << 40;

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(const std::string& text, const std::string& word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != word[i]) return false;
    return true;
}

// Reads digits at text[i]: false when there are none.
bool digits(const std::string& text, size_t& i, int64_t& value) {
    const size_t first = i;
    for (value = 0; i < text.size() && isDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > SATURATED) value = SATURATED;
    }
    return i > first;
}

bool inInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

size_t skipWhiteSpace(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    return i;
}

bool percentage(const std::string& text, int32_t& percent) {
    size_t i = skipWhiteSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    if (!digits(text, i, value)) return false;
    if (i < text.size() && text[i] == '.') {
        int64_t fraction = 0;
        if (!digits(text, ++i, fraction)) return false;
    }
    if (i < text.size() && text[i] == '%') ++i;
    if (negative) value = -value;
    if (i != text.size() || !inInt32(value)) return false;
    percent = static_cast<int32_t>(value);
    return true;
}

bool portNumber(const std::string& text, int32_t& port) {
    size_t i = skipWhiteSpace(text);
    if (i < text.size() && text[i] == '+') ++i;
    int64_t value = 0;
    if (!digits(text, i, value) || i != text.size() || value < 1 || value > 4) return false;
    port = static_cast<int32_t>(value);
    return true;
}

bool cycleSeconds(const std::string& text, int32_t& seconds) {
    size_t i = skipWhiteSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    if (!digits(text, i, value) || i != text.size() || negative || value < 1 || value > 3600) return false;
    seconds = static_cast<int32_t>(value);
    return true;
}

const char* const NAMES_FILE = "port3 = router\npwm1 = fan\n";

int32_t level(int32_t percent) {
    const int64_t scaled = int64_t{percent} * 1024 / 25;
    if (scaled > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (scaled < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(scaled);
}

PortCommand refusal(const std::string& start) {
    PortCommand command;
    command.action = Action::Refuse;
    command.refusal = start;
    return command;
}

PortCommand pwm(const std::string& output, const std::string& value) {
    if (value == "cycle") return refusal("Cannot cycle " + output + ":");
    PortCommand command;
    if (!percentage(value, command.percent))
        return refusal("Invalid percentage \"" + safe::text(value) + "\" for " + output + ":");
    command.action = Action::SetPwm;
    command.channel = output == "pwm1" ? 4 : 5;
    command.level = level(command.percent);
    command.line = "Setting PCA9685 port " + output + "(" + std::to_string(command.channel + 1) + ") PWM to " +
                   std::to_string(command.percent) + "% (" + std::to_string(command.level) + ")";
    return command;
}

PortCommand powerPort(int32_t port, const std::vector<std::string>& args) {
    const std::string& value = args[1];
    PortCommand command;
    command.port = port;
    command.channel = static_cast<uint8_t>(port - 1);
    if (value == "cycle") {
        command.seconds = 5;
        if (args.size() > 2 && !cycleSeconds(args[2], command.seconds))
            return refusal("Invalid time \"" + safe::text(args[2]) + "\" for the cycle of power port " +
                           std::to_string(port) + ":");
        command.action = Action::CyclePort;
        return command;
    }
    command.on = sameIgnoringCase(value, "on");
    if (!command.on && !sameIgnoringCase(value, "off"))
        return refusal("Invalid state \"" + safe::text(value) + "\" for power port " + std::to_string(port) + ":");
    command.action = Action::SwitchPort;
    command.line = "Setting PCA9685 power port " + std::to_string(port) + " state to " + value;
    return command;
}

// Whether the port is typed as a number, which never depends on the names.
bool numberForm(const std::string& text) {
    size_t i = skipWhiteSpace(text);
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    return i < text.size() && isDigit(text[i]);
}

// What the rules make of the arguments; refusal holds how the line starts.
PortCommand expected(const std::vector<std::string>& args, bool background) {
    PortCommand command;
    if (args.size() < 2) return command;
    const std::string& output = args[0];
    int32_t port = 0;
    if (output == "pwm1" || output == "pwm2" || output == "fan")
        command = pwm(output == "fan" ? "pwm1" : output, args[1]);
    else if (output == "router")
        command = powerPort(3, args);
    else if (numberForm(output) && portNumber(output, port))
        command = powerPort(port, args);
    else
        return refusal("Unknown port \"" + safe::text(output) + "\":");
    if (background && command.action == Action::CyclePort) command.background = true;
    else if (background && command.action != Action::Refuse) return refusal("--background goes with cycle only");
    return command;
}

// A port, a value and the seconds of a cycle.
constexpr size_t MAX_ARGUMENTS = 3;

// The names file, written once for the whole run and removed at its end.
class NamesFile {
public:
    NamesFile() {
        char name[] = "/tmp/veltrane-fuzz-names-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, NAMES_FILE, std::strlen(NAMES_FILE)) < 0) std::abort();
        close(fd);
        path = name;
    }
    ~NamesFile() { unlink(path.c_str()); }
    std::string path;
};

[[noreturn]] void mismatch(const std::vector<std::string>& args, const char* what) {
    std::fprintf(stderr, "oracle mismatch (%s) for the arguments:", what);
    for (const auto& arg : args) std::fprintf(stderr, " \"%s\"", arg.c_str());
    std::fprintf(stderr, "\n");
    std::abort();
}

void compare(const std::vector<std::string>& args, const PortCommand& actual, const PortCommand& want) {
    if (actual.action != want.action) mismatch(args, "action");
    switch (want.action) {
    case Action::Refuse:
        if (actual.refusal.rfind(want.refusal, 0) != 0) mismatch(args, "refusal line");
        break;
    case Action::SetPwm:
        if (actual.channel != want.channel || actual.percent != want.percent || actual.level != want.level)
            mismatch(args, "channel, percentage or level");
        if (actual.line != want.line) mismatch(args, "line");
        break;
    case Action::SwitchPort:
        if (actual.channel != want.channel || actual.port != want.port || actual.on != want.on)
            mismatch(args, "channel or state");
        if (actual.line != want.line) mismatch(args, "line");
        break;
    case Action::CyclePort:
        if (actual.channel != want.channel || actual.port != want.port || actual.seconds != want.seconds ||
            actual.background != want.background)
            mismatch(args, "port, time or background");
        break;
    case Action::Usage: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    if (size > 0) args.emplace_back();
    for (size_t i = 0; i < size && args.size() <= MAX_ARGUMENTS; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    if (args.size() > MAX_ARGUMENTS) args.pop_back();

    static const NamesFile names;
    for (const bool background : {false, true}) {
        const PortCommand actual = parsePortOperands(args, background, names.path);
        const PortCommand want = expected(args, background);
        compare(args, actual, want);
    }
    return 0;
}
