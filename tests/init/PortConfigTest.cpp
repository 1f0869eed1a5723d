// The port configuration loader on small files.
#include "init/PortConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Loads a file with the given content, or no file at all, into a list that
// starts out holding one marker value.
struct Loaded {
    int result;
    std::vector<int32_t> values;
};
Loaded load(const std::optional<std::string>& content) {
    char path[] = "/tmp/veltrane-conf-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    if (content)
        std::ofstream(path, std::ios::binary) << *content;
    else
        std::remove(path);
    Loaded loaded{-1, {42}};
    loaded.result = loadPortConfigFrom(path, loaded.values);
    std::remove(path);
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
    };
    for (const auto& c : cases) {
        const Loaded loaded = load(c.content);
        EXPECT_EQ(loaded.result, 0) << c.what;
        EXPECT_THAT(loaded.values, ElementsAreArray(c.values)) << c.what;
    }
}

TEST(PortConfig, NoTextLeavesTheListAsItWas) {
    for (const auto& content : std::vector<std::optional<std::string>>{std::nullopt, "", "\n\n\n"}) {
        const Loaded loaded = load(content);
        EXPECT_EQ(loaded.result, 2);
        EXPECT_THAT(loaded.values, ElementsAre(42));
    }
}

TEST(PortConfig, TooFewFieldsLeaveTheValuesRead) {
    // A line ending in a digit runs into the next line: 0 and 2048 become 02048.
    Loaded loaded = load("1:0:1:0\n2048:0\n");
    EXPECT_EQ(loaded.result, 2);
    EXPECT_THAT(loaded.values, ElementsAre(1, 0, 1, 2048, 0));
    loaded = load("1:0:1");
    EXPECT_EQ(loaded.result, 2);
    EXPECT_THAT(loaded.values, ElementsAre(1, 0, 1));
    loaded = load(" \r\n");  // white space alone is no field
    EXPECT_EQ(loaded.result, 2);
}

TEST(PortConfig, RefusesFieldsThatAreNoDecimalInteger) {
    struct Case {
        const char* what;
        std::string content;
        std::vector<int32_t> valuesBefore;
    };
    const Case cases[] = {
        {"empty field", "1::0:1:0:2048:0", {1}},
        {"leading colon", ":1:0:1:0:2048:0", {}},
        {"letters", "1:0:on:0:2048:0", {1, 0}},
        {"sign alone", "1:0:1:-:2048:0", {1, 0, 1}},
        {"white space between colons", "1:0:1:0: :0", {1, 0, 1, 0}},
        {"beyond 32 bits", "1:0:1:0:2048:2147483648", {1, 0, 1, 0, 2048}},
        {"below 32 bits", "-2147483649:0:1:0:2048:0", {}},
    };
    for (const auto& c : cases) {
        const Loaded loaded = load(c.content);
        EXPECT_EQ(loaded.result, 2) << c.what;
        EXPECT_THAT(loaded.values, ElementsAreArray(c.valuesBefore)) << c.what;
    }
}

TEST(SplitString, CutsAtEachDelimiter) {
    std::vector<std::string> tokens = {"untouched"};
    EXPECT_EQ(splitString("", tokens, ':'), 2);
    EXPECT_THAT(tokens, ElementsAre("untouched"));
    EXPECT_EQ(splitString("a::b:", tokens, ':'), 0);
    EXPECT_THAT(tokens, ElementsAre("a", "", "b"));
    EXPECT_EQ(splitString(":", tokens, ':'), 0);
    EXPECT_THAT(tokens, ElementsAre(""));
    EXPECT_EQ(splitString("x", tokens, ':'), 0);
    EXPECT_THAT(tokens, ElementsAre("x"));
}

}  // namespace
