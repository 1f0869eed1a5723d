// Opens the converter on descriptor 0 and makes one conversion: exit status
// 0 when the open returned 0 and the conversion worked on it, 1 when the
// open returned another descriptor, 2 when the conversion failed. A process
// of its own, so that no other thread can take descriptor 0 first.
#include "voltage/MCP3421.h"

#include <unistd.h>

#include <cstdint>

int main(int, char** argv) {
    close(0);
    const int fd = openI2CDevice(argv[1], 0x68);
    if (fd != 0) return 1;
    int32_t code = 0;
    return readMCP3421(fd, 0, 3, 0, code) == 0 ? 0 : 2;
}
