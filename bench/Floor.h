// What the floor programs share: the controller's node and one channel
// write as bare C library calls. The floors are C++ sources only for the
// named constants of the wiring and the driver's headers; the benchmark
// builds them with cc, without exceptions or RTTI, and links them against
// the C library alone, as a C program would be.
#pragma once

#include "common/BoxWiring.h"
#include "pwm/PCA9685Registers.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bench {

// Open, select; -1 on failure. With locked, the node's exclusive lock is
// waited for in one blocking flock between the two.
inline int openAt(int address, bool locked = false) {
    const int fd = open(box::I2C_DEVICE, O_RDWR);
    if (fd < 0) return -1;
    if ((locked && flock(fd, LOCK_EX) != 0) || ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool writeRegister(int fd, uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = {reg, value};
    return write(fd, bytes, sizeof bytes) == 2;
}

// One channel's counts in four writes on fd.
inline bool writeChannel(int fd, uint8_t channel, uint16_t on, uint16_t off) {
    using namespace pca9685;
    const uint8_t base = channelBase(channel);
    return writeRegister(fd, static_cast<uint8_t>(base + LED_ON_L), static_cast<uint8_t>(on)) &&
           writeRegister(fd, static_cast<uint8_t>(base + LED_ON_H), static_cast<uint8_t>(on >> 8)) &&
           writeRegister(fd, static_cast<uint8_t>(base + LED_OFF_L), static_cast<uint8_t>(off)) &&
           writeRegister(fd, static_cast<uint8_t>(base + LED_OFF_H), static_cast<uint8_t>(off >> 8));
}

// One channel's counts: open, select, four writes, close.
inline bool setPWM(uint8_t channel, uint16_t on, uint16_t off, bool locked = false) {
    const int fd = openAt(box::PCA9685_ADDRESS, locked);
    if (fd < 0) return false;
    const bool ok = writeChannel(fd, channel, on, off);
    close(fd);
    return ok;
}

}  // namespace bench
