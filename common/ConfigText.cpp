#include "ConfigText.h"

#include "ScopedDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t SHOWN_PIECE_BYTES = 40;

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

}  // namespace

std::string readConfigText(const std::string& path, std::string& text) {
    const ScopedDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd() < 0) return errno == ENOENT ? CONFIG_TEXT_MISSING : std::string("cannot be opened: ") + std::strerror(errno);
    struct stat status {};
    if (fstat(file.fd(), &status) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISREG(status.st_mode)) return std::string("not a regular file (") + kindOf(status.st_mode) + ")";
    const std::string tooLarge = "too large (more than " + std::to_string(CONFIG_TEXT_MAX_BYTES / 1024) + " KiB)";
    if (status.st_size > static_cast<off_t>(CONFIG_TEXT_MAX_BYTES)) return tooLarge;

    // One byte more than allowed tells a file that grew since fstat.
    std::string content(CONFIG_TEXT_MAX_BYTES + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = read(file.fd(), &content[got], content.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string("cannot be read: ") + std::strerror(errno);
        }
        got += static_cast<size_t>(n);
    }
    if (got > CONFIG_TEXT_MAX_BYTES) return tooLarge;
    content.resize(got);
    text = std::move(content);
    return "";
}

std::string quotedPiece(const std::string& piece) {
    std::string shown = "\"";
    for (size_t i = 0; i < piece.size() && i < SHOWN_PIECE_BYTES; ++i) {
        const auto byte = static_cast<unsigned char>(piece[i]);
        if (byte == '"' || byte == '\\') {
            shown += '\\';
            shown += static_cast<char>(byte);
        } else if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    if (piece.size() > SHOWN_PIECE_BYTES) shown += "...";
    return shown + "\"";
}
