#include "CommandLine.h"

#include "OutputLine.h"
#include "SafeText.h"
#include "common/Version.h"

#include <getopt.h>

#include <cstring>

namespace {

constexpr int HELP = 'h';
constexpr int VERSION = -2;  // no program's key

// The program's name and the project's version, such as "veltrane_port 0.1.0".
void printVersion(const char* program) { sayLine(std::string(program) + " " + VELTRANE_VERSION); }

int refuseOption(const CommandLineProgram& program, const std::string& what) {
    writeLine(program.refusals, what + ": try '" + program.name + " --help'");
    return program.refusalStatus;
}

// "--out" would otherwise stand for "--output": a typo in a boot script
// must not become another option.
// Whether word is a dash and then a letter that is none of the short options.
bool dashOperand(const char* word, const std::string& letters) {
    return word[0] == '-' && word[1] != '\0' && word[1] != '-' && letters.find(word[1]) == std::string::npos;
}

bool spelledOut(const char* typed, const char* name) {
    const char* end = std::strchr(typed, '=');
    const size_t length = end ? static_cast<size_t>(end - typed) : std::strlen(typed);
    return length == std::strlen(name) + 2 && std::strncmp(typed + 2, name, length - 2) == 0;
}

}  // namespace

std::optional<int> parseCommandLine(int argc, char** argv, const CommandLineProgram& program,
                                    const std::vector<KnownOption>& options, const OptionHandler& onOption,
                                    std::vector<std::string>& operands) {
    std::vector<option> table;
    std::string letters = "h";
    std::string shortOptions = "+:h";  // "+": options end at the first operand
    for (const auto& entry : options) {
        table.push_back({entry.name, entry.value == OptionValue::Required ? required_argument : no_argument, nullptr,
                         entry.key});
        if (entry.key <= 0xff) {
            letters += static_cast<char>(entry.key);
            shortOptions += static_cast<char>(entry.key);
            if (entry.value == OptionValue::Required) shortOptions += ':';
        }
    }
    table.push_back({"help", no_argument, nullptr, HELP});
    table.push_back({"version", no_argument, nullptr, VERSION});
    table.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    optind = 0;  // glibc: start afresh, as for a new program
    for (;;) {
        const int at = optind == 0 ? 1 : optind;
        // Part way through a word of several letters ("-bh"), at is still
        // that word, whose first letter is a known one.
        if (program.dashOperands && at < argc && dashOperand(argv[at], letters)) {
            optind = at;
            break;
        }
        int index = -1;
        const int key = getopt_long(argc, argv, shortOptions.c_str(), table.data(), &index);
        if (key == -1) break;
        std::string typed = at < argc ? argv[at] : "";
        // An unknown letter in "-xv" is named alone.
        if (key == '?' && optopt > 0 && optopt <= 0xff && typed.rfind("--", 0) != 0)
            typed = std::string("-") + static_cast<char>(optopt);
        if (key == '?') return refuseOption(program, "Unknown option \"" + safe::text(typed) + "\"");
        if (key == ':') return refuseOption(program, "Option \"" + safe::text(typed) + "\" needs a value");
        if (index >= 0 && !spelledOut(typed.c_str(), table[static_cast<size_t>(index)].name))
            return refuseOption(program, "Unknown option \"" + safe::text(typed) + "\"");
        if (key == HELP) {
            writeText(stdout, program.usage);
            return 0;
        }
        if (key == VERSION) {
            printVersion(program.name);
            return 0;
        }
        const char* value = optarg;
        for (const auto& entry : options)
            if (entry.key == key && entry.value == OptionValue::NextIfAny) value = optind < argc ? argv[optind++] : nullptr;
        if (const auto status = onOption(key, value)) return status;
    }
    operands.assign(argv + optind, argv + argc);
    return std::nullopt;
}

int refuseCommandLine(const CommandLineProgram& program, const std::string& reason) {
    writeLine(program.refusals, reason);
    writeText(program.refusals, program.usage);
    return program.refusalStatus;
}
