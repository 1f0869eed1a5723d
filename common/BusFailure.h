// Why a call on an i2c-dev node failed, kept by the bus session and the
// chips' drivers so that a program can tell its owner in one line. None of
// them prints anything.
#pragma once

#include <string>

struct BusFailure {
    enum class Step {
        None,
        Open,    // open of the node
        Lock,    // the advisory lock that serialises the box's programs
        Select,  // I2C_SLAVE
        Write,   // a plain write, or the register pointer of a register read
        Read,    // a plain read
        Start,   // the SMBus Send Byte that starts a conversion
        Poll,    // the converter gave no new result in time
    };

    Step step = Step::None;
    int error = 0;          // errno of the failed call; 0 for a short transfer or a wait that ran out
    std::string device;     // the node, such as /dev/i2c-1
    int address = 0;        // 7-bit slave address
    int reg = -1;           // register of a controller transfer; -1 where there is none
    long moved = 0;         // bytes a short transfer moved, of
    long wanted = 0;        // the bytes asked for
    std::string holder;     // Lock: the program that holds it, where known
    const char* chip = "device";  // what the owner calls the chip: "controller", "converter"

    bool failed() const { return step != Step::None; }
};

// A failure of one step on a chip's node; the caller adds the register and
// byte counts where it has them.
BusFailure busFailure(BusFailure::Step step, int error, const std::string& device, int address, const char* chip);

// One line naming what failed and the system's reason, with a hint where
// the reason has a usual cause on a box, such as
// "Cannot open /dev/i2c-1: No such file or directory (is i2c-dev loaded?)".
std::string describeBusFailure(const BusFailure& failure);
