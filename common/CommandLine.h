// The one option parser of the box's programs, on getopt_long: --help (or
// -h) and --version for every program, the program's own options, and one
// line for an option nobody knows, such as
// Unknown option "--bogus": try 'veltrane_status --help'
// Options come first: they end at the first operand or at "--", so that
// what follows (a command to run, a negative percentage) is never taken
// for an option. Long options must be spelled out in full.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class OptionValue {
    None,       // --no-voltage
    Required,   // --output FILE or --output=FILE
    NextIfAny,  // --check [FILE]: the next argument, whatever it looks like, if there is one
};

struct KnownOption {
    const char* name;  // the long name without its dashes
    int key;           // the short option's letter, or a value above 255 for a long-only option
    OptionValue value;
};

struct CommandLineProgram {
    const char* name;   // as in "try 'veltrane_status --help'"
    const char* usage;  // the --help text, ending with a newline
    // Where a refusal goes: standard output for programs that print all
    // their lines there, standard error for those whose output is a format.
    std::FILE* refusals;
    int refusalStatus;  // the exit status after a refusal: -1 (255) for the box's programs
    // Whether a word of a dash and no short option of the program's ("-1",
    // "-x") is the first operand rather than an unknown option: for a
    // program whose operands may start with a dash, such as a port number
    // typed out of range, which its own refusal then names.
    bool dashOperands = false;
};

// What onOption says of an option: go on, or end with an exit status.
using OptionHandler = std::function<std::optional<int>(int key, const char* value)>;

// Parses argv. --help and --version print and end the program with 0; an
// unknown option, or one without its value, is refused with one line.
// Returns the exit status to end with, or none to go on with the operands:
// its answer is whether the program ends, not whether something failed,
// so it is no loader's true or false.
std::optional<int> parseCommandLine(int argc, char** argv, const CommandLineProgram& program,
                                    const std::vector<KnownOption>& options, const OptionHandler& onOption,
                                    std::vector<std::string>& operands);

// The program's own refusal of what it was given: the reason, then the
// usage text, on the program's refusal stream. Returns refusalStatus.
int refuseCommandLine(const CommandLineProgram& program, const std::string& reason);
