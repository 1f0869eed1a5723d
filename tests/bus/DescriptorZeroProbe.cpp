// Opens a bus session on descriptor 0 and makes one conversion: exit status
// 0 when the node got descriptor 0 and the conversion worked on it, 1 when
// the session did not open or the node got another descriptor, 2 when the
// conversion failed. A process of its own, so that no other thread can take
// descriptor 0 first.
#include "bus/BusSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

int main(int, char** argv) {
    close(0);
    BusSession bus;
    struct stat descriptor {};
    struct stat node {};
    if (bus.open() != 0 || fstat(0, &descriptor) != 0 || stat(argv[1], &node) != 0 ||
        descriptor.st_dev != node.st_dev || descriptor.st_ino != node.st_ino)
        return 1;
    int32_t code = 0;
    return bus.measureInput(code) == 0 ? 0 : 2;
}
