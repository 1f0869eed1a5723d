#include "RegularFile.h"

#include "ScopedDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string sizeLimit(size_t maxBytes) {
    if (maxBytes >= 1024 && maxBytes % 1024 == 0) return std::to_string(maxBytes / 1024) + " KiB";
    return std::to_string(maxBytes) + (maxBytes == 1 ? " byte" : " bytes");
}

bool refuse(const std::string& what, std::string& reason) {
    reason = what;
    return false;
}

}  // namespace

bool readRegularFile(const std::string& path, size_t maxBytes, std::string& text, std::string& reason, unsigned* mode) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const ScopedDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.ok() && errno == ENOENT) return refuse(MISSING_FILE, reason);
    if (!file.ok()) return refuse(std::string("cannot be opened: ") + std::strerror(errno), reason);
    struct stat status {};
    if (fstat(file.fd(), &status) != 0) return refuse(std::string("cannot be read: ") + std::strerror(errno), reason);
    if (!S_ISREG(status.st_mode))
        return refuse(std::string("not a regular file (") + fileKind(status.st_mode) + ")", reason);
    const std::string tooLarge = "too large (more than " + sizeLimit(maxBytes) + ")";
    if (status.st_size > static_cast<off_t>(maxBytes)) return refuse(tooLarge, reason);

    // One byte more than allowed tells a file that grew since fstat.
    std::string content(maxBytes + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = read(file.fd(), &content[got], content.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(std::string("cannot be read: ") + std::strerror(errno), reason);
        }
        got += static_cast<size_t>(n);
    }
    if (got > maxBytes) return refuse(tooLarge, reason);
    content.resize(got);
    text = std::move(content);
    if (mode != nullptr) *mode = status.st_mode & 07777u;
    return true;
}

StateFileRead readStateText(const std::string& path, size_t maxBytes, std::string& text, std::string& reason) {
    // Only nothing at all at the path is a fresh start: a link to nowhere is a fault.
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 && errno == ENOENT) return StateFileRead::Missing;
    std::string what;
    if (readRegularFile(path, maxBytes, text, what)) return StateFileRead::Read;
    reason = path + ": " + what;
    return StateFileRead::Faulty;
}

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}
