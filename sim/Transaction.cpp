#include "Transaction.h"

#include <linux/i2c.h>

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

std::string hex(unsigned value, int width = 2) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

std::string bytesText(const std::vector<uint8_t>& bytes) {
    std::string text = "[";
    for (size_t i = 0; i < bytes.size(); ++i) text += (i ? " " : "") + hex(bytes[i]);
    return text + "]";
}

const char* smbusSize(uint32_t size) {
    switch (size) {
    case I2C_SMBUS_QUICK: return "quick";
    case I2C_SMBUS_BYTE: return "byte";
    case I2C_SMBUS_BYTE_DATA: return "byte data";
    case I2C_SMBUS_WORD_DATA: return "word data";
    default: return "unsupported";
    }
}

}  // namespace

std::string describe(const Transaction& t) {
    std::string at = " 0x" + hex(t.address);
    std::string text;
    switch (t.kind) {
    case Transaction::Kind::Open: text = "open"; break;
    case Transaction::Kind::Select: text = "select" + at; break;
    case Transaction::Kind::Write: text = "write" + at + " " + bytesText(t.bytes); break;
    case Transaction::Kind::Read: text = "read" + at + " " + bytesText(t.bytes); break;
    case Transaction::Kind::Funcs: text = "funcs"; break;
    case Transaction::Kind::Ioctl: text = "ioctl 0x" + hex(static_cast<unsigned>(t.request), 4); break;
    case Transaction::Kind::SMBus:
        text = std::string("smbus") + at + (t.readWrite == I2C_SMBUS_READ ? " read " : " write ") +
               smbusSize(t.size);
        if (t.size != I2C_SMBUS_QUICK) text += " cmd 0x" + hex(t.command);
        if (!t.bytes.empty()) text += " " + bytesText(t.bytes);
        break;
    }
    if (t.kind != Transaction::Kind::Open) text += " = " + std::to_string(t.result);
    if (t.error) text += std::string(" (") + std::strerror(t.error) + ")";
    return text;
}

std::vector<std::string> describe(const std::vector<Transaction>& log) {
    std::vector<std::string> lines;
    for (const auto& t : log) lines.push_back(describe(t));
    return lines;
}

}  // namespace sim
