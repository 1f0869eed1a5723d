// The port configuration loader on small files.
#include "init/PortConfig.h"
#include "support/ScratchFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Loads a file with the given content, or no file at all, into a list that
// starts out holding one marker value; the reason comes without the path.
struct Loaded {
    bool loaded;
    std::vector<int32_t> values;
    std::string reason;
};
Loaded load(const std::optional<std::string>& content) {
    const ScratchFolder scratch;
    const std::string path = content ? scratch.file("veltrane.conf", *content) : scratch.path() + "/veltrane.conf";
    Loaded loaded{false, {42}, {}};
    loaded.loaded = loadPortConfigFrom(path, loaded.values, loaded.reason);
    if (loaded.reason.rfind(path + ": ", 0) == 0) loaded.reason.erase(0, path.size() + 2);
    return loaded;
}

TEST(PortConfig, ReadsTheFieldsOfTheJoinedLines) {
    struct Case {
        const char* what;
        std::string content;
        std::vector<int32_t> values;
    };
    const std::vector<int32_t> typical = {1, 0, 1, 0, 2048, 0};
    const Case cases[] = {
        {"one line", "1:0:1:0:2048:0", typical},
        {"one line with newline", "1:0:1:0:2048:0\n", typical},
        {"six lines ending in colons", "1:\n0:\n1:\n0:\n2048:\n0\n", typical},
        {"final colon", "1:0:1:0:2048:0:\n", typical},
        {"seven fields and more", "1:0:1:0:2048:0:7:-8", {1, 0, 1, 0, 2048, 0, 7, -8}},
        {"white space, signs, leading zeros", " +01:\t-1:002:0: 4095:-7", {1, -1, 2, 0, 4095, -7}},
        {"digits then other characters", "1.9:0:0:0x10:50%:0", {1, 0, 0, 0, 50, 0}},
        {"32-bit ends", "2147483647:-2147483648:0:0:0:0", {2147483647, -2147483648, 0, 0, 0, 0}},
        {"CRLF, lines ending in colons", "1:\r\n0:\r\n1:\r\n0:\r\n2048:\r\n0\r\n", typical},
        {"CRLF, one line with final colon", "1:0:1:0:2048:0:\r\n", typical},
        {"empty lines between", "1:0:\n\n1:0:\n2048:0\n", typical},
        {"comment lines", "# outputs at boot\n1:0:1:0:2048:0\n# the end\n", typical},
        {"comments after fields", "1:0: # ports 1, 2\n1:0: # ports 3, 4\n2048:0 # pwm\n", typical},
        {"comment without a line end", "1:0:1:0:2048:0#", typical},
        {"CRLF with comments", "# x\r\n1:0:1:0:\r\n2048:0 # y\r\n", typical},
        {"a commented-out line", "#1:1:1:1:1:1:\n1:0:1:0:2048:0\n", typical},
        {"colons in a comment", "1:0:1:0:2048:0 # was 1:1:1:1:1:1:1\n", typical},
        // A comment ends its line's last field: what follows on the next
        // line is no longer joined to it.
        {"a comment cuts a field", "1:0:1:0:20# twenty\n48:0\n", typical},
    };
    for (const auto& c : cases) {
        const Loaded loaded = load(c.content);
        EXPECT_TRUE(loaded.loaded) << c.what;
        EXPECT_THAT(loaded.values, ElementsAreArray(c.values)) << c.what;
        EXPECT_EQ(loaded.reason, "") << c.what;
    }
}

// The reason names the first bad field; the list holds the values read
// before it, or stays as it was when there are none.
TEST(PortConfig, RefusesTextsWithoutSixGoodFields) {
    struct Case {
        std::string text;
        std::string reason;
        std::vector<int32_t> valuesAfter;
    };
    const Case cases[] = {
        {"", "no fields (6 needed)", {42}},
        {"\n\n\n", "no fields (6 needed)", {42}},
        {"# only a comment\n", "no fields (6 needed)", {42}},
        {" \r\n", "no fields (6 needed)", {42}},  // white space alone is no field
        {"7", "only 1 field (6 needed)", {7}},
        {"1:0:1", "only 3 fields (6 needed)", {1, 0, 1}},
        // A line ending in a digit runs into the next line: 0 and 2048 become 02048.
        {"1:0:1:0\n2048:0\n", "only 5 fields (6 needed)", {1, 0, 1, 2048, 0}},
        {"1::0:1:0:2048:0", "field 2 \"\" is not a number", {1}},
        {":1:0:1:0:2048:0", "field 1 \"\" is not a number", {}},
        {"1:0:on:0:2048:0", "field 3 \"on\" is not a number", {1, 0}},
        {"1:0:1:-:2048:0", "field 4 \"-\" is not a number", {1, 0, 1}},
        {"1:0:1:0: :0", "field 5 \" \" is not a number", {1, 0, 1, 0}},
        {"1:0:1:0:2048:2147483648", "field 6 \"2147483648\" is out of range (-2147483648 to 2147483647)",
         {1, 0, 1, 0, 2048}},
        {"-2147483649:0:1:0:2048:0", "field 1 \"-2147483649\" is out of range (-2147483648 to 2147483647)", {}},
        {"1:0:1:0:2048:0::", "field 7 \"\" is not a number", {1, 0, 1, 0, 2048, 0}},
        {"1:0:1:0:2048:0::\r\n", "field 7 \"\" is not a number", {1, 0, 1, 0, 2048, 0}},
        // A carriage return between two colons is a field without digits.
        {"1:0:1:0:2048:0:\r\n:", "field 7 \"\\r\" is not a number", {1, 0, 1, 0, 2048, 0}},
        {"1:0:1:0:2048:0: :", "field 7 \" \" is not a number", {1, 0, 1, 0, 2048, 0}},
        {"1:0:1:0:2048:0:x:y", "field 7 \"x\" is not a number", {1, 0, 1, 0, 2048, 0}},
        {"1:0:1:0:2048:" + std::string(50, 'x'), "field 6 \"" + std::string(40, 'x') + "...\" is not a number",
         {1, 0, 1, 0, 2048}},
        // A long field is cut where a character ends, never inside one.
        {"1:0:1:0:2048:" + std::string(39, 'x') + "\xC3\xA9", "field 6 \"" + std::string(39, 'x') + "...\" is not a number",
         {1, 0, 1, 0, 2048}},
        {std::string("1:0:\0:0:0:0", 11), "field 3 \"\\x00\" is not a number", {1, 0}},
        // Marks and bytes that show nothing on a terminal are shown escaped.
        {"\xef\xbb\xbf" "1:0:1:0:2048:0\n", "field 1 \"\\ufeff1\" is not a number", {}},
        {"1:0:1:0:2048:\xff\xfe" "0", "field 6 \"\\xff\\xfe0\" is not a number", {1, 0, 1, 0, 2048}},
        {"1:0:\x1b[2J:0:0:0", "field 3 \"\\x1b[2J\" is not a number", {1, 0}},
        {"1:0:\"\\:0:0:0", "field 3 \"\\\"\\\\\" is not a number", {1, 0}},
    };
    for (const auto& c : cases) {
        const Loaded loaded = load(c.text);
        EXPECT_FALSE(loaded.loaded) << c.reason;
        EXPECT_EQ(loaded.reason, c.reason);
        EXPECT_THAT(loaded.values, ElementsAreArray(c.valuesAfter)) << c.reason;

        std::vector<int32_t> values;
        std::string reason;
        EXPECT_FALSE(parsePortConfig(c.text, values, reason)) << c.reason;
        EXPECT_EQ(reason, c.reason) << "parsed from the text";
    }
    const Loaded missing = load(std::nullopt);
    EXPECT_FALSE(missing.loaded);
    EXPECT_EQ(missing.reason, "missing");
    EXPECT_THAT(missing.values, ElementsAre(42));

    std::vector<int32_t> values;
    std::string reason = "untouched";
    EXPECT_TRUE(parsePortConfig("1:0:1:0:2048:0:\r\n", values, reason));
    EXPECT_THAT(values, ElementsAre(1, 0, 1, 0, 2048, 0));
    EXPECT_EQ(reason, "untouched");
}

// Loads path in a child process that a guard ends after 30 s, and whose
// memory is capped, so that a read that blocks or never ends fails the test
// instead of holding up the suite.
struct Guarded {
    bool finished = false;
    bool loaded = false;
    std::string reason;
};
Guarded loadGuarded(const std::string& path) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::alarm(30);
#if !defined(__SANITIZE_ADDRESS__)  // a sanitizer's shadow memory needs more address space
        const rlimit memory = {rlim_t{1} << 30, rlim_t{1} << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        std::vector<int32_t> values;
        std::string reason;
        const std::string answer = std::string(loadPortConfigFrom(path, values, reason) ? "1" : "0") + "\n" + reason;
        const bool written = ::write(pipeFds[1], answer.data(), answer.size()) == ssize_t(answer.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {};
    Guarded guarded;
    guarded.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const size_t newline = answer.find('\n');
    if (!guarded.finished || newline == std::string::npos) return guarded;
    guarded.loaded = answer.substr(0, newline) == "1";
    guarded.reason = answer.substr(newline + 1);
    return guarded;
}

class PortConfigFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(scratch.path(), ""); }
    std::string file(const std::string& name, const std::string& text) { return scratch.file(name, text); }
    ScratchFolder scratch;
    const std::string& folder = scratch.path();
};

// Each of these would block, or read without end, if the file were simply
// opened and read.
TEST_F(PortConfigFiles, ReadsOnlyRegularFiles) {
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = folder + "/zero";
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "not a regular file (a FIFO)"},
        {zero, "not a regular file (a character device)"},
        {folder, "not a regular file (a directory)"},
        {folder + "/none", "missing"},
    };
    for (const auto& [path, what] : cases) {
        const Guarded loaded = loadGuarded(path);
        EXPECT_TRUE(loaded.finished) << what << ": the read did not end";
        EXPECT_FALSE(loaded.loaded) << what;
        EXPECT_EQ(loaded.reason, path + ": " + what);
    }
    // A link to a regular file is read as the file.
    const std::string link = folder + "/link";
    ASSERT_EQ(::symlink(file("real", "1:1:1:1:0:0").c_str(), link.c_str()), 0);
    const Guarded linked = loadGuarded(link);
    EXPECT_TRUE(linked.loaded) << linked.reason;
}

TEST_F(PortConfigFiles, AcceptsUpTo64KiB) {
    // Six fields padded with white space to the limit, and one byte more.
    const std::string fields = "1:0:1:0:2048:0";
    const std::string limit = fields + std::string(PORT_CONFIG_MAX_BYTES - fields.size(), '\n');
    ASSERT_EQ(limit.size(), 65536u);
    std::vector<int32_t> values;
    std::string reason;
    EXPECT_TRUE(loadPortConfigFrom(file("limit", limit), values, reason)) << reason;
    EXPECT_THAT(values, ElementsAre(1, 0, 1, 0, 2048, 0));

    const std::string over = file("over", limit + "\n");
    values = {42};
    EXPECT_FALSE(loadPortConfigFrom(over, values, reason));
    EXPECT_EQ(reason, over + ": too large (more than 64 KiB)");
    EXPECT_THAT(values, ElementsAre(42));
}

TEST(SplitString, CutsAtEachDelimiter) {
    std::vector<std::string> tokens = {"untouched"};
    EXPECT_FALSE(splitString("", tokens, ':'));
    EXPECT_THAT(tokens, ElementsAre("untouched"));
    EXPECT_TRUE(splitString("a::b:", tokens, ':'));
    EXPECT_THAT(tokens, ElementsAre("a", "", "b"));
    EXPECT_TRUE(splitString(":", tokens, ':'));
    EXPECT_THAT(tokens, ElementsAre(""));
    EXPECT_TRUE(splitString("x", tokens, ':'));
    EXPECT_THAT(tokens, ElementsAre("x"));
}

}  // namespace
