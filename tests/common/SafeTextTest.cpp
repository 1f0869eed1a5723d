// How outside text is shown in lines and in JSON.
#include "common/SafeText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

struct Case {
    const char* what;
    std::string raw;
    std::string line;  // as safe::text shows it
    bool utf8 = true;  // the raw text is UTF-8 throughout
};

const Case CASES[] = {
    {"plain", "veltrane_init", "veltrane_init"},
    {"UTF-8 kept", "m\xc3\xa9tro \xe2\x82\xac \xf0\x9f\x94\x8c", "m\xc3\xa9tro \xe2\x82\xac \xf0\x9f\x94\x8c"},
    {"terminal controls", "\x1b[2J\x1b[31mX\a", "\\x1b[2J\\x1b[31mX\\x07"},
    {"white space controls", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
    {"delete and NUL", std::string("\x7f\0z", 3), "\\x7f\\x00z"},
    {"backslash", "C:\\x", "C:\\\\x"},
    {"bytes that are not UTF-8", "\xff\xfe", "\\xff\\xfe", false},
    {"a lone continuation byte", "a\x80z", "a\\x80z", false},
    {"a sequence cut short", "\xe2\x82", "\\xe2\\x82", false},
    {"a sequence cut by a plain byte", "\xe2" "a", "\\xe2a", false},
    {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf", false},
    {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", false},
    {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", false},
    {"C1 control", "\xc2\x9b" "2J", "\\u009b2J"},
    {"byte-order mark", "\xef\xbb\xbf" "1", "\\ufeff1"},
    {"direction override", "abc\xe2\x80\xae" "fed", "abc\\u202efed"},
    {"zero-width space", "a\xe2\x80\x8b" "b", "a\\u200bb"},
};

TEST(SafeText, LinesShowControlsInvisiblesAndStrayBytesEscaped) {
    for (const auto& c : CASES) EXPECT_EQ(safe::text(c.raw), c.line) << c.what;
}

// Whatever the text holds, the JSON string parses and holds no raw control
// character; UTF-8 text comes back as it was, a stray byte as its escape.
TEST(SafeText, JsonStringsAlwaysParse) {
    for (const auto& c : CASES) {
        const std::string quoted = safe::json(c.raw);
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(quoted)) << c.what << ": " << quoted;
        const std::string back = parsed.get<std::string>();
        if (c.utf8) {
            EXPECT_EQ(back, c.raw) << c.what;
        }
        for (const char byte : quoted)
            EXPECT_GE(static_cast<unsigned char>(byte), 0x20) << c.what << ": a raw control in " << quoted;
    }
    EXPECT_EQ(safe::json("\xff\"\\"), "\"\\\\xff\\\"\\\\\"");
    EXPECT_EQ(nlohmann::json::parse(safe::json("\xff" "a")).get<std::string>(), "\\xffa");
}

TEST(SafeText, QuotesTextSafelyAndShort) {
    struct Quoting {
        std::string text;
        size_t maxBytes;
        std::string shown;
    };
    const Quoting cases[] = {
        {"ON", 40, "\"ON\""},
        {"say \"hi\"\\", 40, "\"say \\\"hi\\\"\\\\\""},
        {"a\tb\nc\rd\x1b[2J\x7f", 40, "\"a\\tb\\nc\\rd\\x1b[2J\\x7f\""},
        {"caf\xC3\xA9", 40, "\"caf\xC3\xA9\""},
        {"\xC3\x28 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82", 40,
         "\"\\xc3( \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xe2\\x82\""},
        {"0123456789", 4, "\"0123...\""},
        {"abc\xC3\xA9", 4, "\"abc...\""},
        {"", 4, "\"\""},
    };
    for (const Quoting& c : cases) EXPECT_EQ(quotedText(c.text, c.maxBytes), c.shown) << c.text;
}

}  // namespace
