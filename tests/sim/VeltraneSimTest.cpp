// veltrane_sim, run as its users run it.
#include "support/BoxFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// These runs make their own box inside veltrane_sim; this process's box only
// gives the fixture its environment.
class VeltraneSimTest : public BoxFixture {
protected:
    ProgramRun sim(std::vector<std::string> args) {
        args.insert(args.begin(), simProgram());
        return runCommand(args);
    }
    std::string tempFile(const std::string& text) {
        char path[] = "/tmp/veltrane-sim-test-XXXXXX";
        const int fd = ::mkstemp(path);
        ::close(fd);
        std::ofstream(path) << text;
        temps.push_back(path);
        return path;
    }
    void TearDown() override {
        for (const auto& t : temps) std::remove(t.c_str());
        for (const auto& f : folders) ::rmdir(f.c_str());
    }
    std::vector<std::string> temps;
    std::vector<std::string> folders;
};

TEST_F(VeltraneSimTest, RunsI2cdetectAgainstTheBox) {
    const ProgramRun run = sim({"--", "i2cdetect", "-y", "-r", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("40: 40 -- -- --"));
    EXPECT_THAT(run.out, HasSubstr("60: -- -- -- -- -- -- -- -- 68"));
    // The report goes to standard error only.
    EXPECT_THAT(run.out, Not(HasSubstr("port 1")));
    EXPECT_THAT(run.err, HasSubstr("port 1: off"));
}

TEST_F(VeltraneSimTest, TracesTransfersAndReportsTheOutputs) {
    const ProgramRun run = sim({"--trace", "--", "sh", "-c", "i2cset -y 1 0x40 0x09 0x00; i2cset -y 1 0x40 0x09 0x08"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("smbus 0x40 write byte data cmd 0x09 [00] = 0"));
    EXPECT_THAT(run.err, HasSubstr("smbus 0x40 write byte data cmd 0x09 [08] = 0"));
    EXPECT_THAT(run.err, HasSubstr("port 1: 50 %\n"));
    EXPECT_THAT(run.err, HasSubstr("port 2: off\n"));
    EXPECT_THAT(run.err, HasSubstr("PWM frequency: 196.9 Hz\n"));
    EXPECT_THAT(run.err, HasSubstr("controller: sleeping\n"));
}

TEST_F(VeltraneSimTest, ExitStatusIsTheCommands) {
    EXPECT_EQ(sim({"--", "sh", "-c", "exit 3"}).status, 3);
    const ProgramRun missing = sim({"--", "/nonexistent/command"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_THAT(missing.err, HasSubstr("/nonexistent/command: No such file or directory"));
}

std::optional<std::string> machineConfig() {
    std::ifstream in("/etc/veltrane.conf");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(VeltraneSimTest, ConfigIsSeenOnlyByTheCommand) {
    const auto before = machineConfig();  // a machine with the package installed has one
    const std::string config = tempFile("0:0:0:0:0:0\n");
    const ProgramRun run = sim({"--config", config, "--", "cat", "/etc/veltrane.conf"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0:0:0:0:0:0\n");
    EXPECT_EQ(sim({"--", "test", "-e", "/etc/veltrane.conf"}).status, 1);
    EXPECT_EQ(machineConfig(), before) << "the machine's /etc was touched";
}

// As root, the tests can also be an ordinary user, who gets the private
// /etc through a user namespace of its own.
TEST_F(VeltraneSimTest, OrdinaryUserGetsThePrivateConfigToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const std::string config = tempFile("1:1:1:1:0:0\n");
    ::chmod(config.c_str(), 0644);
    // The build tree may be out of an ordinary user's reach: run a copy.
    char folder[] = "/tmp/veltrane-sim-bin-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::chmod(folder, 0755);
    const std::string simCopy = std::string(folder) + "/veltrane_sim";
    std::filesystem::copy_file(simProgram(), simCopy);
    temps.push_back(simCopy);
    folders.push_back(folder);

    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> args = asNobody;
    for (const std::string& a : {simCopy, std::string("--config"), config, std::string("--"), std::string("sh"),
                                 std::string("-c"), std::string("id -u; cat /etc/veltrane.conf")})
        args.push_back(a);
    const ProgramRun run = runCommand(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "65534\n1:1:1:1:0:0\n");

    // Where no namespace can be made, it says so and runs nothing.
    args = asNobody;
    for (const std::string& a : {std::string("unshare"), std::string("--user"), simCopy, std::string("--config"),
                                 config, std::string("--"), std::string("true")})
        args.push_back(a);
    const ProgramRun refused = runCommand(args);
    EXPECT_EQ(refused.status, 127);
    EXPECT_THAT(refused.err, HasSubstr("cannot give the command a private /etc (unshare user and mount namespace"));
}

TEST_F(VeltraneSimTest, StateFileCarriesTheBoxBetweenRuns) {
    const std::string state = tempFile("");  // an empty file starts a fresh box
    ASSERT_EQ(sim({"--state", state, "--", "true"}).status, 0);
    std::remove(state.c_str());  // and so does a missing one
    ASSERT_EQ(sim({"--state", state, "--", "i2cset", "-y", "1", "0x40", "0x06", "0x42"}).status, 0);
    const ProgramRun run = sim({"--state", state, "--", "i2cget", "-y", "1", "0x40", "0x06"});
    EXPECT_EQ(run.out, "0x42\n");
    EXPECT_EQ(sim({"--state", tempFile("nonsense"), "--", "true"}).status, 125);
}

TEST_F(VeltraneSimTest, AbsentChipIsOffTheBus) {
    const ProgramRun run = sim({"--absent", "pca9685", "--", "i2cdetect", "-y", "-r", "1"});
    EXPECT_THAT(run.out, HasSubstr("40: -- --"));
    EXPECT_THAT(run.out, HasSubstr("68"));
}

TEST_F(VeltraneSimTest, RefusesBadOptionsWithUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--absent", "pca9999", "--", "true"}, {"--voltage", "twelve", "--", "true"}, {"--bogus"}, {}}) {
        const ProgramRun run = sim(args);
        EXPECT_EQ(run.status, 125);
        EXPECT_THAT(run.err, HasSubstr("Usage: veltrane_sim"));
    }
}

}  // namespace
