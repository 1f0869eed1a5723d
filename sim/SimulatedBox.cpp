#include "SimulatedBox.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <vector>

namespace sim {

namespace {

// As the kernel describes an i2c-dev node: character device 89, minor the bus.
constexpr const char* BUS_DESCRIPTION =
    "P: /devices/i2c-1\nN: i2c-1\nE: SUBSYSTEM=i2c-dev\nE: DEVNAME=/dev/i2c-1\nE: MAJOR=89\nE: MINOR=1\n";

// umockdev hands each callback the box as user data.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer box) {
    return static_cast<SimulatedBox*>(box)->ioctl(client);
}
gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer box) {
    return static_cast<SimulatedBox*>(box)->read(client);
}
gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer box) {
    return static_cast<SimulatedBox*>(box)->write(client);
}
void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer box) {
    static_cast<SimulatedBox*>(box)->connected(client);
}

void complete(UMockdevIoctlClient* client, Outcome out) {
    umockdev_ioctl_client_complete(client, out.result, out.error);
}

// The caller's memory behind a pointer argument; null when it cannot be fetched.
struct Resolved {
    UMockdevIoctlData* data = nullptr;
    Resolved(UMockdevIoctlData* parent, size_t offset, size_t length) {
        data = umockdev_ioctl_data_resolve(parent, offset, length, nullptr);
    }
    ~Resolved() {
        if (data) g_object_unref(data);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
};

}  // namespace

std::string recordFolderIn(const std::string& testbed) { return testbed + "/veltrane-outputs"; }
std::string bootIdFileIn(const std::string& testbed) { return testbed + "/veltrane-boot-id"; }

SimulatedBox::SimulatedBox(Node node) {
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    testbedFolder_ = root;
    g_free(root);
    if (::mkdir(recordFolder().c_str(), 0775) != 0 || newBoot() != 0) {
        error_ = "cannot make the box's record place in " + testbedFolder_ + ": " + std::strerror(errno);
        return;
    }
    if (node == Node::Missing) return;
    if (node == Node::Missing) return;
    GError* gerror = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, BUS_DESCRIPTION, &gerror)) {
        error_ = std::string("cannot add the I2C bus to the testbed: ") + gerror->message;
        g_error_free(gerror);
        return;
    }
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(onRead), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(onWrite), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(onConnected), this);
    if (!umockdev_testbed_attach_ioctl(testbed_, box::I2C_DEVICE, handler_, &gerror)) {
        error_ = std::string("cannot serve ") + box::I2C_DEVICE + ": " + gerror->message;
        g_error_free(gerror);
    }
}

SimulatedBox::~SimulatedBox() {
    bus_.releaseHeld();
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        for (auto& call : heldCalls_) call.join();
    }
    if (handler_) {
        umockdev_testbed_detach_ioctl(testbed_, box::I2C_DEVICE, nullptr);
        g_signal_handlers_disconnect_by_data(handler_, this);
        g_object_unref(handler_);
    }
    g_object_unref(testbed_);
}

std::string SimulatedBox::recordFolder() const { return recordFolderIn(testbedFolder_); }
std::string SimulatedBox::bootIdFile() const { return bootIdFileIn(testbedFolder_); }

int SimulatedBox::newBoot() {
    // The kernel makes a new random id at each read of this file.
    std::ifstream uuid("/proc/sys/kernel/random/uuid");
    std::string id;
    if (!std::getline(uuid, id) || id.empty()) return -1;
    std::ofstream out(bootIdFile(), std::ios::trunc);
    out << id << '\n';
    out.close();
    return out ? 0 : -1;
}

void SimulatedBox::setInputVoltage(double volts) {
    bus_.withChips([volts](Pca9685Chip&, Mcp3421Chip& adc) { adc.setInputVoltage(volts / box::INPUT_DIVIDER); });
}

std::string SimulatedBox::strayBytes() {
    std::string bytes;
    if (!handler_) return bytes;
    // The node is a pseudo-terminal; its other end is the testbed's.
    pollfd master{umockdev_testbed_get_dev_fd(testbed_, box::I2C_DEVICE), POLLIN, 0};
    if (master.fd < 0) return bytes;
    char buffer[256];
    while (::poll(&master, 1, 0) > 0 && (master.revents & POLLIN)) {
        const ssize_t n = ::read(master.fd, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

void SimulatedBox::connected(UMockdevIoctlClient* client) {
    int number;
    {
        // A new kernel descriptor has no address selected, even when umockdev
        // reuses the client object of a closed one.
        std::lock_guard<std::mutex> lock(descriptorsMutex_);
        number = ++opened_;
        descriptors_[client] = {number, 0};
    }
    bus_.open(number);
}

SimulatedBox::Descriptor SimulatedBox::descriptor(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(descriptorsMutex_);
    return descriptors_[client];
}

void SimulatedBox::setAddress(UMockdevIoctlClient* client, uint16_t address) {
    std::lock_guard<std::mutex> lock(descriptorsMutex_);
    descriptors_[client].address = address;
}

void SimulatedBox::transfer(UMockdevIoctlClient* client, uint16_t address, std::function<Outcome(bool)> call) {
    if (!bus_.arrivesHeld(address)) {
        complete(client, call(false));
        return;
    }
    // The client's call, and the memory it resolved, stay valid until it is completed.
    g_object_ref(client);
    std::lock_guard<std::mutex> lock(heldMutex_);
    heldCalls_.emplace_back([client, call = std::move(call)] {
        complete(client, call(true));
        g_object_unref(client);
    });
}

bool SimulatedBox::read(UMockdevIoctlClient* client) {
    const Descriptor d = descriptor(client);
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    transfer(client, d.address, [this, d, buffer](bool held) {
        std::vector<uint8_t> bytes(static_cast<size_t>(buffer->data_len));
        const Outcome out = bus_.read(d.number, d.address, bytes.data(), bytes.size(), held);
        if (out.result > 0) umockdev_ioctl_data_update(buffer, 0, bytes.data(), static_cast<gint>(out.result));
        return out;
    });
    return true;
}

bool SimulatedBox::write(UMockdevIoctlClient* client) {
    const Descriptor d = descriptor(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::vector<uint8_t> bytes(arg->data, arg->data + arg->data_len);
    transfer(client, d.address, [this, d, bytes](bool held) {
        return bus_.write(d.number, d.address, bytes.data(), bytes.size(), held);
    });
    return true;
}

bool SimulatedBox::ioctl(UMockdevIoctlClient* client) {
    const Descriptor d = descriptor(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        unsigned long address = 0;
        std::memcpy(&address, arg->data, std::min(sizeof address, static_cast<size_t>(arg->data_len)));
        const Outcome out = bus_.select(d.number, address, request == I2C_SLAVE_FORCE);
        if (out.result == 0) setAddress(client, static_cast<uint16_t>(address));
        complete(client, out);
        return true;
    }
    case I2C_FUNCS: {
        Resolved funcs(arg, 0, sizeof(unsigned long));
        if (!funcs.data) {
            complete(client, {-1, EFAULT});
            return true;
        }
        unsigned long functionality = 0;
        const Outcome out = bus_.funcs(d.number, functionality);
        umockdev_ioctl_data_update(funcs.data, 0, reinterpret_cast<guint8*>(&functionality), sizeof functionality);
        complete(client, out);
        return true;
    }
    case I2C_SMBUS:
        return smbus(client, d);
    default:
        complete(client, bus_.otherIoctl(d.number, request));
        return true;
    }
}

bool SimulatedBox::smbus(UMockdevIoctlClient* client, const Descriptor& d) {
    Resolved args(umockdev_ioctl_client_get_arg(client), 0, sizeof(i2c_smbus_ioctl_data));
    if (!args.data) {
        complete(client, {-1, EFAULT});
        return true;
    }
    i2c_smbus_ioctl_data call;
    std::memcpy(&call, args.data->data, sizeof call);
    // Byte and word transfers use the first two bytes of the caller's i2c_smbus_data.
    const bool carriesData = call.data && call.size != I2C_SMBUS_QUICK &&
                             !(call.size == I2C_SMBUS_BYTE && call.read_write == I2C_SMBUS_WRITE);
    const size_t dataLength = call.size == I2C_SMBUS_WORD_DATA ? 2 : 1;
    std::shared_ptr<Resolved> data;
    if (carriesData) {
        data = std::make_shared<Resolved>(args.data, offsetof(i2c_smbus_ioctl_data, data), dataLength);
        if (!data->data) {
            complete(client, {-1, EFAULT});
            return true;
        }
    }
    transfer(client, d.address, [this, d, call, data, dataLength](bool held) {
        uint8_t bytes[2] = {};
        if (data) std::memcpy(bytes, data->data->data, dataLength);
        const Outcome out = bus_.smbus(d.number, d.address, call.read_write, call.command, call.size,
                                       call.data ? bytes : nullptr, held);
        if (data && out.result == 0 && call.read_write == I2C_SMBUS_READ)
            umockdev_ioctl_data_update(data->data, 0, bytes, static_cast<gint>(dataLength));
        return out;
    });
    return true;
}

}  // namespace sim
