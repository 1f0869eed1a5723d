// veltrane_init's counterpart: one descriptor that holds the bus lock for
// the whole run, the same transactions and settling waits, the
// configuration read with fscanf, the six switches' record update, and no
// output.
#include "Floor.h"
#include "init/PortConfig.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

using namespace pca9685;

namespace {

constexpr long SETTLE_NANOSECONDS = 10000000;  // the driver's wait after a mode or prescale change
constexpr double FREQUENCY_HZ = 1000.0;
constexpr int OUTPUTS = static_cast<int>(box::OUTPUTS.size());
constexpr int LOWEST_PWM_LEVEL = 2;
constexpr int HIGHEST_PWM_LEVEL = PWM_STEPS - 2;

void settle() {
    timespec remaining{0, SETTLE_NANOSECONDS};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

bool writeAndSettle(int fd, uint8_t reg, uint8_t value) {
    const bool ok = bench::writeRegister(fd, reg, value);
    settle();
    return ok;
}

bool restart(int fd) { return writeAndSettle(fd, MODE1, MODE1_RESTART) && writeAndSettle(fd, MODE2, MODE2_OUTDRV); }

bool setFrequency(int fd) {
    const auto prescale = static_cast<uint8_t>(OSCILLATOR_HZ / (FREQUENCY_HZ * PWM_STEPS) - 0.5);
    return writeAndSettle(fd, MODE1, MODE1_SLEEP) && writeAndSettle(fd, PRE_SCALE, prescale) &&
           writeAndSettle(fd, MODE1, MODE1_RESTART) && writeAndSettle(fd, MODE2, MODE2_OUTDRV);
}

bool readConfig(int (&values)[OUTPUTS]) {
    FILE* file = fopen(box::PORT_CONFIG_PATH, "r");
    if (!file) return false;
    const int got = fscanf(file, "%d:%d:%d:%d:%d:%d", &values[0], &values[1], &values[2], &values[3], &values[4],
                           &values[5]);
    fclose(file);
    return got == OUTPUTS;
}

// A PWM output's counts for its level, as veltrane_init gives them.
bench::RecordedSwitch levelSwitch(const char* key, int level) {
    if (level < LOWEST_PWM_LEVEL) return {key, 0, LED_FULL};
    if (level > HIGHEST_PWM_LEVEL) return {key, LED_FULL, 0};
    return {key, 0, static_cast<uint16_t>(level)};
}

}  // namespace

int main() {
    const int fd = bench::openAt(box::PCA9685_ADDRESS, true);
    if (fd < 0) return 1;
    int values[OUTPUTS];
    if (!restart(fd) || !setFrequency(fd) || !readConfig(values)) {
        close(fd);
        return 1;
    }
    bench::RecordedSwitch switches[OUTPUTS];
    for (int i = 0; i < OUTPUTS; ++i) {
        const box::Output& output = box::OUTPUTS[static_cast<size_t>(i)];
        const int value = values[output.channel];
        if (output.kind == box::OutputKind::Pwm) switches[i] = levelSwitch(output.key, value);
        else switches[i] = value == 1 ? bench::RecordedSwitch{output.key, LED_FULL, 0}
                                      : bench::RecordedSwitch{output.key, 0, LED_FULL};
    }
    bool ok = true;
    for (int i = 0; i < OUTPUTS; ++i)
        ok &= bench::writeChannel(fd, box::OUTPUTS[static_cast<size_t>(i)].channel, switches[i].on, switches[i].off);
    // The six switches' record, replaced once as veltrane_init does.
    ok &= bench::recordSwitches(switches, OUTPUTS, "boot");
    close(fd);
    return ok ? 0 : 1;
}
