// The key = value reader on small texts and files.
#include "common/KeyValueFile.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

std::string listed(const std::vector<KeyValue>& entries) {
    std::string text;
    for (const KeyValue& entry : entries)
        text += std::to_string(entry.line) + " [" + entry.key + "]=[" + entry.value + "];";
    return text;
}

TEST(KeyValueFile, ReadsTheSettingsWithTheirLines) {
    struct Case {
        const char* what;
        std::string text;
        std::string settings;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"comments and blank lines only", "# a comment\n\n   \t\n#host = x\n", ""},
        {"one setting", "host = example.org\n", "1 [host]=[example.org];"},
        {"no final newline, no blanks", "host=example.org", "1 [host]=[example.org];"},
        {"blanks around key and value kept out", " \thost \t=\t box 1 \t\n", "1 [host]=[box 1];"},
        {"comment after the value", "port = 1883 # the usual\n", "1 [port]=[1883];"},
        {"a # anywhere starts the comment", "base_topic = a/#/b\n", "1 [base_topic]=[a/];"},
        {"empty value", "username =\n", "1 [username]=[];"},
        {"only the first = splits", "a = b = c\n", "1 [a]=[b = c];"},
        {"line numbers count every line", "\n# x\nhost = h\n\nport = 1\n", "3 [host]=[h];5 [port]=[1];"},
        {"Windows line ends", "host = h\r\nport = 1\r\n", "1 [host]=[h];2 [port]=[1];"},
        {"byte-order mark", "\xEF\xBB\xBFhost = h\n", "1 [host]=[h];"},
        {"key characters", "tls_ca-file.x9 = v\n", "1 [tls_ca-file.x9]=[v];"},
        {"UTF-8 in a value", "name = Gew\xC3\xA4" "chshaus\n", "1 [name]=[Gew\xC3\xA4" "chshaus];"},
    };
    for (const Case& c : cases) {
        std::vector<KeyValue> entries{{99, "stale", "stale"}};
        std::string reason;
        EXPECT_TRUE(parseKeyValues(c.text, "f.conf", entries, reason)) << c.what << ": " << reason;
        EXPECT_EQ(listed(entries), c.settings) << c.what;
    }
}

// For files whose values may hold a "#", such as a URL with its fragment.
TEST(KeyValueFile, AHashAfterABlankStartsTheCommentWhereValuesMayHoldOne) {
    struct Case {
        std::string text;
        std::string settings;
    };
    const Case cases[] = {
        {"url = http://h/a#b\n", "1 [url]=[http://h/a#b];"},
        {"url = http://h/a#b # the camera\n", "1 [url]=[http://h/a#b];"},
        {"url = x\t# after a tab\n", "1 [url]=[x];"},
        {"# a whole line\n  # indented\nport1 = a#b\n", "3 [port1]=[a#b];"},
    };
    for (const Case& c : cases) {
        std::vector<KeyValue> entries;
        std::string reason;
        EXPECT_TRUE(parseKeyValues(c.text, "f.conf", entries, reason, Comments::AfterBlank)) << c.text << reason;
        EXPECT_EQ(listed(entries), c.settings) << c.text;
    }
}

TEST(KeyValueFile, RefusesALineWithFileAndLineNumber) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"host = h\nport\n", "f.conf:2: no \"=\" in \"port\""},
        {"  = 5\n", "f.conf:1: no key before \"=\""},
        {"host name = h\n", "f.conf:1: key \"host name\" is not a name (letters, digits, \"_\", \"-\" and \".\")"},
        {"h\xC3\xA4 = 1\n", "f.conf:1: key \"h\xC3\xA4\" is not a name (letters, digits, \"_\", \"-\" and \".\")"},
        {"host = a\x01z\n", "f.conf:1: the value of host holds a control character: \"a\\x01z\""},
        {"host = a\rb\n", "f.conf:1: the value of host holds a control character: \"a\\rb\""},
        {"host = caf\xE9\n", "f.conf:1: the value of host is not UTF-8: \"caf\\xe9\""},
        {"host = a\n\nport = 1\nhost = b\n", "f.conf:4: host is given twice (first on line 1)"},
    };
    for (const Case& c : cases) {
        std::vector<KeyValue> entries{{99, "stale", "stale"}};
        std::string reason;
        EXPECT_FALSE(parseKeyValues(c.text, "f.conf", entries, reason)) << c.text;
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(listed(entries), "99 [stale]=[stale];") << "untouched on failure";
    }
}

TEST(KeyValueFile, ReadsOnlyASmallRegularFile) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string fifo = folder.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {folder.path() + "/absent.conf", folder.path() + "/absent.conf: missing"},
        {folder.path(), folder.path() + ": not a regular file (a directory)"},
        {fifo, fifo + ": not a regular file (a FIFO)"},
        {folder.file("big.conf", std::string(KEY_VALUE_FILE_MAX_BYTES + 1, '#')),
         folder.path() + "/big.conf: too large (more than 64 KiB)"},
        {folder.file("bad.conf", "host = h\nport\n"), folder.path() + "/bad.conf:2: no \"=\" in \"port\""},
    };
    for (const Case& c : cases) {
        std::vector<KeyValue> entries;
        std::string reason;
        EXPECT_FALSE(readKeyValueFile(c.path, entries, reason)) << c.path;
        EXPECT_EQ(reason, c.reason);
    }

    std::vector<KeyValue> entries;
    std::string reason;
    const std::string full = folder.file("full.conf", std::string(KEY_VALUE_FILE_MAX_BYTES - 9, '#') + "\nhost = h");
    ASSERT_TRUE(readKeyValueFile(full, entries, reason)) << reason;
    EXPECT_EQ(listed(entries), "2 [host]=[h];");
}

TEST(KeyValueFile, ReadsARegularFileWithItsMode) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("secret", "s3cret\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::string text;
    std::string reason;
    unsigned mode = 0;
    EXPECT_TRUE(readRegularFile(path, 16, text, reason, &mode)) << reason;
    EXPECT_EQ(text, "s3cret\n");
    EXPECT_EQ(mode, 0640u);
    EXPECT_FALSE(readRegularFile(path, 6, text, reason));
    EXPECT_EQ(reason, "too large (more than 6 bytes)");
}

}  // namespace
