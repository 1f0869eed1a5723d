#include "ServiceFile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string writeServiceFile(const std::string& path, const std::string& content, mode_t mode, const char* group) {
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    // Made for the owner alone: the content is never readable by others, not even for a moment.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errnoText("cannot write " + temporary);
    const struct group* entry = getgrnam(group);
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // Only root can hand the file to the service's group.
    if (ok && entry != nullptr && geteuid() == 0) ok = fchown(fd, 0, entry->gr_gid) == 0;
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    const std::string failure = ok ? "" : errnoText("cannot write " + temporary);
    close(fd);
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return "";
    const std::string reason = ok ? errnoText("cannot replace " + path) : failure;
    unlink(temporary.c_str());
    return reason;
}
