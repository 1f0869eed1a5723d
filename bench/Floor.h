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
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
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

struct RecordedSwitch {
    const char* key;
    uint16_t on;
    uint16_t off;
};

// The same update of the outputs' record as a run's switches make, with the
// bus lock held: the record and the boot id read, each switched output's
// line replaced (the others kept), a temporary file written, given its mode
// and renamed over the record, once for all of them. No parsing beyond
// finding the lines.
inline bool recordSwitches(const RecordedSwitch* switches, size_t count, const char* by) {
    char path[256];
    char temporary[256];
    snprintf(path, sizeof path, "%s/%s", box::OUTPUT_RECORD_FOLDER, box::OUTPUT_RECORD_FILE);
    snprintf(temporary, sizeof temporary, "%s/.record.new", box::OUTPUT_RECORD_FOLDER);
    static char old[8192];
    ssize_t length = 0;
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        length = read(in, old, sizeof old - 1);
        close(in);
    }
    old[length > 0 ? length : 0] = 0;
    char boot[64] = "";
    const int id = open(box::BOOT_ID_PATH, O_RDONLY | O_CLOEXEC);
    if (id >= 0) {
        const ssize_t n = read(id, boot, sizeof boot - 1);
        boot[n > 0 ? n - 1 : 0] = 0;
        close(id);
    }
    timespec uptime{};
    clock_gettime(CLOCK_BOOTTIME, &uptime);
    const time_t now = time(nullptr);
    tm parts{};
    gmtime_r(&now, &parts);
    char at[32];
    strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &parts);
    static char text[8192 + 2048];
    int used = 0;
    for (size_t i = 0; i < count; ++i)
        used += snprintf(text + used, sizeof text - static_cast<size_t>(used), "%s = counts=%u:%u by=%s at=%s boot=%s\n",
                         switches[i].key, switches[i].on, switches[i].off, by, at, boot);
    for (char* line = old; *line;) {
        char* end = strchr(line, '\n');
        const int size = static_cast<int>(end ? end - line + 1 : static_cast<long>(strlen(line)));
        bool switched = false;
        for (size_t i = 0; i < count; ++i) {
            const size_t keyLength = strlen(switches[i].key);
            switched |= strncmp(line, switches[i].key, keyLength) == 0 && line[keyLength] == ' ';
        }
        if (!switched) used += snprintf(text + used, sizeof text - static_cast<size_t>(used), "%.*s", size, line);
        line += size;
    }
    const int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (out < 0) return false;
    const bool written = fchmod(out, 0664) == 0 && write(out, text, static_cast<size_t>(used)) == used;
    return close(out) == 0 && written && rename(temporary, path) == 0;
}

// One switch's update.
inline bool recordSwitch(const char* key, uint16_t on, uint16_t off, const char* by) {
    const RecordedSwitch one{key, on, off};
    return recordSwitches(&one, 1, by);
}

}  // namespace bench
