#include "RegularFile.h"

#include "ScopedDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

std::string sizeText(size_t bytes) {
    return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::string readRegularFile(int fd, size_t maxBytes, std::string& text) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISREG(status.st_mode)) return std::string("not a regular file (") + kindOf(status.st_mode) + ")";
    const std::string tooLarge = "too large (more than " + sizeText(maxBytes) + ")";
    if (status.st_size > static_cast<off_t>(maxBytes)) return tooLarge;

    // One byte more than allowed tells a file that grew since fstat.
    std::string content(maxBytes + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = read(fd, &content[got], content.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string("cannot be read: ") + std::strerror(errno);
        }
        got += static_cast<size_t>(n);
    }
    if (got > maxBytes) return tooLarge;
    content.resize(got);
    text = std::move(content);
    return "";
}

std::string readRegularFile(const std::string& path, size_t maxBytes, std::string& text) {
    const ScopedDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd() < 0) return errno == ENOENT ? "missing" : std::string("cannot be opened: ") + std::strerror(errno);
    return readRegularFile(file.fd(), maxBytes, text);
}
