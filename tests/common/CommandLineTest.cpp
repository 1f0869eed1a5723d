// The one option parser, called as a program calls it: what reaches the
// program's handler, what is left as operands, and the one refusal line.
#include "common/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

enum Key { OUTPUT = 'o', QUIET = 'q', CHECK = 256 };

const std::vector<KnownOption> OPTIONS = {
    {"output", OUTPUT, OptionValue::Required},
    {"quiet", QUIET, OptionValue::None},
    {"check", CHECK, OptionValue::NextIfAny},
};

struct Parsed {
    std::optional<int> status;
    std::vector<std::string> seen;  // "key=value" as the handler got them
    std::vector<std::string> operands;
    std::string refusal;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "veltrane_test");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* refusals = open_memstream(&buffer, &size);
    const CommandLineProgram program{"veltrane_test", "Usage: veltrane_test [-q] [-o FILE]\n", refusals, -1};
    Parsed parsed;
    const auto onOption = [&](int key, const char* value) -> std::optional<int> {
        parsed.seen.push_back((key == CHECK ? std::string("check") : std::string(1, static_cast<char>(key))) + "=" +
                              (value ? value : "(none)"));
        return std::nullopt;
    };
    parsed.status = parseCommandLine(static_cast<int>(args.size()), argv.data(), program, OPTIONS, onOption,
                                     parsed.operands);
    std::fclose(refusals);
    parsed.refusal = buffer ? buffer : "";
    std::free(buffer);
    return parsed;
}

TEST(CommandLine, OptionsComeFirstAndEndAtTheFirstOperand) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> seen;
        std::vector<std::string> operands;
    } cases[] = {
        {{}, {}, {}},
        {{"-q", "-o", "f", "x"}, {"q=(none)", "o=f"}, {"x"}},
        {{"-qo", "f"}, {"q=(none)", "o=f"}, {}},
        {{"-of"}, {"o=f"}, {}},
        {{"--output=f", "--quiet"}, {"o=f", "q=(none)"}, {}},
        {{"--output", "-q"}, {"o=-q"}, {}},
        {{"3", "-q"}, {}, {"3", "-q"}},
        {{"--", "-50"}, {}, {"-50"}},
        {{"-q", "--", "--output"}, {"q=(none)"}, {"--output"}},
        {{"--check"}, {"check=(none)"}, {}},
        {{"--check", "-q"}, {"check=-q"}, {}},
        {{"--check", "f", "x"}, {"check=f"}, {"x"}},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_FALSE(parsed.status.has_value()) << what;
        EXPECT_EQ(parsed.seen, c.seen) << what;
        EXPECT_EQ(parsed.operands, c.operands) << what;
        EXPECT_EQ(parsed.refusal, "") << what;
    }
}

TEST(CommandLine, ARefusalIsOneLineAndTheProgramsStatus) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--bogus"}, "Unknown option \"--bogus\": try 'veltrane_test --help'"},
        {{"-x"}, "Unknown option \"-x\": try 'veltrane_test --help'"},
        {{"-qx"}, "Unknown option \"-x\": try 'veltrane_test --help'"},
        {{"--out=f"}, "Unknown option \"--out=f\": try 'veltrane_test --help'"},
        {{"--quie"}, "Unknown option \"--quie\": try 'veltrane_test --help'"},
        {{"--output"}, "Option \"--output\" needs a value: try 'veltrane_test --help'"},
        {{"-o"}, "Option \"-o\" needs a value: try 'veltrane_test --help'"},
        {{"--quiet=yes"}, "Unknown option \"--quiet=yes\": try 'veltrane_test --help'"},
        {{"--\x1b[2J"}, "Unknown option \"--\\x1b[2J\": try 'veltrane_test --help'"},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.status, -1) << c.line;
        EXPECT_EQ(parsed.refusal, c.line + "\n");
    }
}

TEST(CommandLine, TheProgramsOwnRefusalCarriesTheUsage) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* refusals = open_memstream(&buffer, &size);
    const CommandLineProgram program{"veltrane_test", "Usage: veltrane_test [-q]\n", refusals, -1};
    EXPECT_EQ(refuseCommandLine(program, "Unexpected argument \"x\""), -1);
    std::fclose(refusals);
    EXPECT_EQ(std::string(buffer), "Unexpected argument \"x\"\nUsage: veltrane_test [-q]\n");
    std::free(buffer);
}

}  // namespace
