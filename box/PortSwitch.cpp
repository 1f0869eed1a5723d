#include "PortSwitch.h"

#include "bus/BusSession.h"
#include "common/BoxWiring.h"

#include <syslog.h>

namespace box {

int cycleSwitch(int32_t port, bool on, const SwitchReport& say) {
    BusSession bus;
    const uint8_t channel = powerPortChannel(port);
    if (bus.open() == 0 && (on ? bus.setOn(channel) : bus.setOff(channel)) == 0) return 0;
    say(describeBusFailure(bus.getLastFailure()), LOG_ERR);
    if (on) say("Power port " + std::to_string(port) + " is left off", LOG_ERR);
    return -1;
}

}  // namespace box
