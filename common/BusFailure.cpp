#include "BusFailure.h"

#include "BusLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string hex(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value) & 0xFFu);
    return text;
}

std::string atRegister(const BusFailure& f) { return f.reg < 0 ? "" : " at register " + hex(f.reg); }

// An unacknowledged address: i2c-dev adapters report it as one of these.
bool noAnswer(int error) { return error == ENXIO || error == EREMOTEIO || error == EIO; }

std::string openHint(int error) {
    if (error == ENOENT) return " (is i2c-dev loaded?)";
    if (error == EACCES || error == EPERM) return " (add the user to group i2c)";
    return "";
}

const char* transferName(BusFailure::Step step) {
    switch (step) {
    case BusFailure::Step::Read: return "read";
    case BusFailure::Step::Start: return "start a conversion";
    default: return "write";
    }
}

}  // namespace

BusFailure busFailure(BusFailure::Step step, int error, const std::string& device, int address, const char* chip) {
    BusFailure failure;
    failure.step = step;
    failure.error = error;
    failure.device = device;
    failure.address = address;
    failure.chip = chip;
    return failure;
}

std::string describeBusFailure(const BusFailure& f) {
    const std::string address = hex(f.address);
    switch (f.step) {
    case BusFailure::Step::None: return "";
    case BusFailure::Step::Open:
        return "Cannot open " + f.device + ": " + std::strerror(f.error) + openHint(f.error);
    case BusFailure::Step::Lock:
        if (f.error != 0) return "Cannot lock " + f.device + ": " + std::strerror(f.error);
        // The holder is looked for once the wait is over: it may have let go
        // since, and others may have had the lock in between.
        return "Cannot lock " + f.device + ": could not get the lock within " +
               std::to_string(BUS_LOCK_WAIT.count()) + " s" +
               (f.holder.empty() ? " (is another veltrane program hanging?)" : "; last seen held by " + f.holder);
    case BusFailure::Step::Select:
        return "Cannot select address " + address + ": " + std::strerror(f.error) +
               (f.error == EBUSY ? " (a kernel driver owns it)" : "");
    case BusFailure::Step::Poll:
        return "No result from " + address + " within 1 s (is the " + f.chip + " working?)";
    case BusFailure::Step::Write:
    case BusFailure::Step::Read:
    case BusFailure::Step::Start: break;
    }
    if (f.error == 0) {
        const char* what = f.step == BusFailure::Step::Read ? "read from " : "write to ";
        return "Short " + std::string(what) + address + atRegister(f) + " (" + std::to_string(f.moved) + " of " +
               std::to_string(f.wanted) + " bytes)";
    }
    if (noAnswer(f.error))
        return "No answer from " + address + atRegister(f) + " (is the " + f.chip + " connected?)";
    return std::string("Cannot ") + transferName(f.step) + " " + address + atRegister(f) + ": " +
           std::strerror(f.error);
}
