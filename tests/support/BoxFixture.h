// A fresh simulated box for each test, and the means to run programs against
// it and read what crossed the bus. The test binary itself runs under
// umockdev's preload, so it can open the box's node too.
#pragma once

#include "sim/Launch.h"
#include "sim/SimulatedBox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a command against the box that exists in this process; config and
// names are what it sees as /etc/veltrane.conf and /etc/veltrane-names.conf.
ProgramRun runCommand(const std::vector<std::string>& argv, std::optional<std::string> config = std::nullopt,
                      std::optional<std::string> names = std::nullopt);
// The same with the files and the system log of options; its descriptors
// for standard output and error are the run's own.
ProgramRun runCommand(const std::vector<std::string>& argv, sim::LaunchOptions options);

// Full path of one of the box's programs; VELTRANE_TEST_PROGRAM_DIR
// points the tests at another build of them (the AArch64 one, say).
std::string program(const std::string& name);
// veltrane_sim of this build: it always runs on the build machine.
std::string simProgram();
// Whether a program is built for the machine the tests run on; one built
// for another runs under qemu-user.
bool runsNatively(const std::string& path);
// Whether a signal sent to the program reaches it as that signal. qemu-user
// keeps the first real-time signal for itself and renumbers the others,
// and takes a SIGSEGV for a fault of its own translated code.
bool reachesAsSent(const std::string& path, int signal);

// unshare's argv for command in the namespaces of options ("--net", say),
// for an ordinary user in a user namespace of its own where it is root.
// Root makes them without one: root in a user namespace has no rights over
// the files of users outside it, and could not enter a checkout in another
// user's home of mode 0700.
std::vector<std::string> unshared(const std::vector<std::string>& options, const std::vector<std::string>& command);

// The lines of a text.
std::vector<std::string> lines(const std::string& text);
// a, then b.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b);
// A file's whole content; empty when it cannot be read.
std::string readFile(const std::string& path);

class BoxFixture : public ::testing::Test {
protected:
    explicit BoxFixture(sim::SimulatedBox::Node node = sim::SimulatedBox::Node::Present) : box(node) {}
    void SetUp() override { ASSERT_EQ(box.error(), ""); }

    // Every call that has reached the node, once all earlier opens have been
    // seen: a probe of our own is answered after them. Probes are left out.
    std::vector<sim::Transaction> settledLog();
    // Only the calls of one kind.
    std::vector<sim::Transaction> settledLog(sim::Transaction::Kind kind);
    // The same, described one line a call.
    std::vector<std::string> settledBus() { return sim::describe(settledLog()); }
    // Only writes, reads and SMBus calls.
    std::vector<sim::Transaction> transferLog();
    // The same, described.
    std::vector<std::string> transfers() { return sim::describe(transferLog()); }

    // veltrane_port with its arguments; names is its names file.
    ProgramRun port(std::vector<std::string> args, std::optional<std::string> names = std::nullopt);

    // One channel of the controller, as the chip drives it.
    sim::ChannelState channel(uint8_t n);
    // The controller's registers as they stand.
    sim::Pca9685Chip::Registers registers();
    // A channel's ON and OFF counts, flags included, set in the registers
    // without a transfer.
    void setCounts(uint8_t channel, uint16_t on, uint16_t off);
    // The converter's answer: still converting at its first polls reads,
    // and the box's input set so that the code is exactly code at a
    // resolution (3 is 18 bits) and gain code.
    void conversionPolls(int polls);
    void inputCode(int32_t code, int resolution = 3, int gain = 0);
    // Both chips as they come out of power-on: the controller asleep with
    // every output off, the converter seeing 12 V and still converting at
    // its first conversionPolls reads. The log starts afresh.
    void powerOn(int conversionPolls = 2);

    sim::SimulatedBox box;
};

// A box whose device node does not exist, as without i2c-dev.
class MissingNodeFixture : public BoxFixture {
protected:
    MissingNodeFixture() : BoxFixture(sim::SimulatedBox::Node::Missing) {}
};

// The one process this one has started and not yet waited for; -1, and
// a failure of the test, where there is none or more than one.
pid_t onlyChild();

// Counts this process's open descriptors of the box's device node.
int openDescriptors();
