// The simulated box: umockdev's device node "/dev/i2c-1" answering as the
// kernel's i2c-dev and the box's two chips would. Processes that run with
// umockdev's preload library and this process's UMOCKDEV_DIR see the node,
// this process included.
#pragma once

#include "Bus.h"
#include "common/BoxWiring.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace sim {

constexpr const char* PRELOAD_LIBRARY = "libumockdev-preload.so.0";

// Where a box whose testbed is in folder keeps its record and its boot id.
std::string recordFolderIn(const std::string& testbed);
std::string bootIdFileIn(const std::string& testbed);

class SimulatedBox {
public:
    enum class Node { Present, Missing };

    explicit SimulatedBox(Node node = Node::Present);
    ~SimulatedBox();
    SimulatedBox(const SimulatedBox&) = delete;
    SimulatedBox& operator=(const SimulatedBox&) = delete;

    // Empty when the box is up; otherwise what failed.
    const std::string& error() const { return error_; }
    Bus& bus() { return bus_; }

    void setInputVoltage(double volts);

    // The box's own place for the outputs' record, and the boot id its
    // commands see, in its testbed's folder: every command started against
    // the box (sim/Launch.h) finds them as the box's, none the machine's.
    std::string recordFolder() const;
    std::string bootIdFile() const;
    // A new boot id, as after a reboot. 0, or -1 when it cannot be written.
    int newBoot();

    // Bytes that reached the node behind the emulation's back, and were not
    // asked for before: what a program wrote to the node's descriptor through
    // the C library's buffered output, whose writes the preload does not see.
    // On a box each such write is an I2C write of that text.
    std::string strayBytes();

    // umockdev's callbacks.
    void connected(UMockdevIoctlClient* client);
    bool ioctl(UMockdevIoctlClient* client);
    bool read(UMockdevIoctlClient* client);
    bool write(UMockdevIoctlClient* client);

private:
    struct Descriptor {
        int number;
        uint16_t address;  // as set by I2C_SLAVE; 0 before that
    };
    Descriptor descriptor(UMockdevIoctlClient* client);
    void setAddress(UMockdevIoctlClient* client, uint16_t address);
    bool smbus(UMockdevIoctlClient* client, const Descriptor& d);
    // Makes a transfer, call(held), and completes the client's call with its
    // outcome: at once, or from a thread of its own when the bus holds it
    // back, so that umockdev's worker goes on serving the other clients.
    void transfer(UMockdevIoctlClient* client, uint16_t address, std::function<Outcome(bool held)> call);

    Bus bus_;
    std::string error_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string testbedFolder_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::mutex descriptorsMutex_;
    std::map<UMockdevIoctlClient*, Descriptor> descriptors_;
    int opened_ = 0;
    std::mutex heldMutex_;
    std::vector<std::thread> heldCalls_;
};

}  // namespace sim
