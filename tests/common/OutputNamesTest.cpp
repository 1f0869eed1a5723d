// The names file's loader on small texts and files.
#include "common/OutputNames.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Each output's name, in the order of the outputs ("" for none).
std::vector<std::string> namesOf(const OutputNames& names) {
    std::vector<std::string> result;
    for (const auto& output : box::OUTPUTS) result.push_back(names.nameOf(output));
    return result;
}

TEST(OutputNames, ReadsTheLinesOfAFile) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"empty", "", {"", "", "", "", "", ""}},
        {"only comments and blank lines", "# port3 = router\n\n   \n\t# x\n", {"", "", "", "", "", ""}},
        {"every output", "port1 = mount\nport2=camera\nport3 =router\nport4= heater\npwm1 = dew-a\npwm2 = dew_b\n",
         {"mount", "camera", "router", "heater", "dew-a", "dew_b"}},
        {"white space, tabs, a comment after the name", "  port3\t=\trouter   # the network\n",
         {"", "", "router", "", "", ""}},
        {"Windows line ends and no final newline", "port1 = a1\r\nport4 = b2\r\n\r\npwm2 = c3",
         {"a1", "", "", "b2", "", "c3"}},
        {"a byte-order mark before the first line", "\xEF\xBB\xBFport2 = camera\n", {"", "camera", "", "", "", ""}},
        {"the longest name", "port1 = " + std::string(32, 'x') + "\n", {std::string(32, 'x'), "", "", "", "", ""}},
        {"words that only contain command words", "port1 = online\nport2 = port5\nport3 = cycles\n",
         {"online", "port5", "cycles", "", "", ""}},
    };
    for (const auto& c : cases) {
        OutputNames names;
        std::string reason;
        EXPECT_TRUE(parseOutputNames(c.text, "names.conf", names, reason)) << c.what << ": " << reason;
        EXPECT_EQ(namesOf(names), c.names) << c.what;
    }
}

TEST(OutputNames, RefusesTheWholeFileForOneFault) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const std::string nameRule = " is not a name (a lower-case letter, then lower-case letters, digits, - or _, at most 32)";
    const Case cases[] = {
        // what every key = value file refuses
        {"port1 router\n", "names.conf:1: no \"=\" in \"port1 router\""},
        {"= router\n", "names.conf:1: no key before \"=\""},
        {"port 1 = router\n", "names.conf:1: key \"port 1\" is not a name (letters, digits, \"_\", \"-\" and \".\")"},
        {"port1 = a\x01\n", "names.conf:1: the value of port1 holds a control character: \"a\\x01\""},
        {"# names\nport1 = cam\n\nport1 = cam\n", "names.conf:4: port1 is given twice (first on line 2)"},
        {"port1 = a\nport3 = b\nport2 = c\nport4 = zz\n# x\nport2 = d\n",
         "names.conf:6: port2 is given twice (first on line 3)"},
        // what the names file refuses
        {"port5 = router\n", "names.conf:1: \"port5\" is not an output (port1 to port4, pwm1 or pwm2)"},
        {"Port1 = router\n", "names.conf:1: \"Port1\" is not an output (port1 to port4, pwm1 or pwm2)"},
        {"port1 =\n", "names.conf:1: \"\"" + nameRule},
        {"port1 = Router\n", "names.conf:1: \"Router\"" + nameRule},
        {"port1 = 3d\n", "names.conf:1: \"3d\"" + nameRule},
        {"port1 = -a\n", "names.conf:1: \"-a\"" + nameRule},
        {"port1 = my router\n", "names.conf:1: \"my router\"" + nameRule},
        {"port1 = a=b\n", "names.conf:1: \"a=b\"" + nameRule},
        {"port1 = caf\xC3\xA9\n", "names.conf:1: \"caf\xC3\xA9\"" + nameRule},
        {"port1 = " + std::string(33, 'x') + "\n", "names.conf:1: \"" + std::string(33, 'x') + "\"" + nameRule},
        {"port1 = on\n", "names.conf:1: \"on\" is a word of veltrane_port's command line, not a name"},
        {"port1 = off\n", "names.conf:1: \"off\" is a word of veltrane_port's command line, not a name"},
        {"port1 = cycle\n", "names.conf:1: \"cycle\" is a word of veltrane_port's command line, not a name"},
        {"port1 = pwm1\n", "names.conf:1: \"pwm1\" is a word of veltrane_port's command line, not a name"},
        {"pwm1 = pwm2\n", "names.conf:1: \"pwm2\" is a word of veltrane_port's command line, not a name"},
        {"port2 = port1\n", "names.conf:1: \"port1\" is a word of veltrane_port's command line, not a name"},
        {"pwm1 = port4\n", "names.conf:1: \"port4\" is a word of veltrane_port's command line, not a name"},
        {"port1 = cam\r\nport2 = mount\r\nport3 = cam\r\n",
         "names.conf:3: \"cam\" is the name of port1 already (line 1)"},
    };
    for (const auto& c : cases) {
        OutputNames names;
        names.name(box::OUTPUTS[0], "kept");
        std::string reason;
        EXPECT_FALSE(parseOutputNames(c.text, "names.conf", names, reason)) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
        EXPECT_EQ(names.nameOf(box::OUTPUTS[0]), "kept") << "a faulty file changes no name: " << c.text;
    }
}

TEST(OutputNames, FindsOutputsByName) {
    OutputNames names;
    std::string reason;
    ASSERT_TRUE(parseOutputNames("port3 = router\npwm1 = fan\n", "names.conf", names, reason));
    ASSERT_NE(names.find("router"), nullptr);
    EXPECT_STREQ(names.find("router")->key, "port3");
    EXPECT_EQ(names.find("router")->channel, 2);
    EXPECT_STREQ(names.find("fan")->key, "pwm1");
    for (const char* unknown : {"Router", "route", "routers", "", "port3", "3"})
        EXPECT_EQ(names.find(unknown), nullptr) << unknown;
    EXPECT_TRUE(names.any());
    EXPECT_EQ(names.list(), "router, fan");
    EXPECT_FALSE(OutputNames().any());
}

TEST(OutputNames, LoadsFromAFileAndNamesItInEveryFault) {
    ScratchFolder folder;
    ASSERT_NE(folder.path(), "");
    struct Case {
        std::string path;
        bool loaded;
        std::string reason;
    };
    const std::string good = folder.file("good.conf", "port3 = router\n");
    const std::string bad = folder.file("bad.conf", "# names\nport3 = router\nport9 = x\n");
    const std::string big = folder.file("big.conf", std::string(64 * 1024 + 1, '#'));
    const std::string unreadable = folder.file("unreadable.conf", "port3 = router\n");
    ::chmod(unreadable.c_str(), 0);
    const Case cases[] = {
        {good, true, ""},
        {folder.path() + "/missing.conf", true, ""},
        {bad, false, bad + ":3: \"port9\" is not an output (port1 to port4, pwm1 or pwm2)"},
        {folder.path(), false, folder.path() + ": not a regular file (a directory)"},
        {big, false, big + ": too large (more than 64 KiB)"},
        // root reads it all the same
        {unreadable, ::geteuid() == 0,
         ::geteuid() == 0 ? "" : unreadable + ": cannot be opened: Permission denied"},
    };
    for (const auto& c : cases) {
        OutputNames names;
        std::string reason;
        EXPECT_EQ(loadOutputNamesFrom(c.path, names, reason), c.loaded) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }
    OutputNames names;
    std::string reason;
    ASSERT_TRUE(loadOutputNamesFrom(good, names, reason));
    ASSERT_NE(names.find("router"), nullptr);
    EXPECT_STREQ(names.find("router")->key, "port3");
}

}  // namespace
