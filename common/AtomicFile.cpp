#include "AtomicFile.h"

#include "RegularFile.h"
#include "SafeText.h"
#include "StopSignals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Readable by the collector, which runs as a user of its own.
constexpr mode_t FILE_MODE = 0644;
// The kernel's own limit on the links it follows for one path.
constexpr int MAX_LINKS = 40;
// mkostemp's six random characters, and the dot before them.
constexpr const char* RANDOM_PART = "XXXXXX";
constexpr size_t RANDOM_LENGTH = 6;
// A temporary file this old is no run's that still goes on.
constexpr time_t STALE_SECONDS = 60;

void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The path with its symbolic links followed to the file they name, which
// need not exist yet: 0, or an errno (ELOOP for too many links).
int followLinks(const std::string& path, std::string& target) {
    target = path;
    for (int links = 0; links <= MAX_LINKS; ++links) {
        struct stat status {};
        if (lstat(target.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(status.st_mode)) return 0;
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t length = readlink(target.c_str(), text.data(), text.size() - 1);
        if (length < 0) return errno;
        const std::string next(text.data(), static_cast<size_t>(length));
        std::string folder, name;
        splitPath(target, folder, name);
        target = next.front() == '/' || target.find('/') == std::string::npos ? next : folder + "/" + next;
    }
    return ELOOP;
}

// What is at the target keeps it from being replaced: empty when nothing is
// there or a regular file is.
std::string refusal(const std::string& target) {
    struct stat status {};
    if (lstat(target.c_str(), &status) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    if (S_ISREG(status.st_mode)) return "";
    return std::string("it is ") + fileKind(status.st_mode) + ", not a regular file; left as it is";
}

// ".NAME.", cut short where the temporary name would not fit the folder's
// limit: a target whose own name fits always gets a temporary file.
std::string temporaryPrefix(const std::string& folder, const std::string& name) {
    long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    const size_t room = static_cast<size_t>(limit) - 2 - RANDOM_LENGTH;
    return "." + name.substr(0, room) + ".";
}

// Temporary files of this target left by runs that were killed.
void removeStale(const std::string& folder, const std::string& prefix) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const time_t now = time(nullptr);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + RANDOM_LENGTH || name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat status {};
        if (fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode) && status.st_uid == geteuid() && now - status.st_mtime > STALE_SECONDS)
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

}  // namespace

int writeFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    const std::string shown = safe::text(path);
    std::string target;
    if (const int followed = followLinks(path, target); followed != 0) {
        error = "Cannot write " + shown + ": " + std::strerror(followed);
        return -1;
    }
    const std::string named = target == path ? shown : shown + " (" + safe::text(target) + ")";
    if (const std::string why = refusal(target); !why.empty()) {
        error = "Cannot write " + named + ": " + why;
        return -1;
    }
    std::string folder, name;
    splitPath(target, folder, name);
    // A leading dot and no ".prom" at the end: collectors that read a
    // folder's *.prom files pass the temporary file by.
    const std::string prefix = temporaryPrefix(folder, name);
    removeStale(folder, prefix);
    const std::string pattern = (folder == "/" ? "" : folder) + "/" + prefix + RANDOM_PART;
    std::vector<char> temporary(pattern.begin(), pattern.end());
    temporary.push_back('\0');

    const auto failed = [&] {
        error = "Cannot write " + named + ": " + std::strerror(errno);
        return false;
    };
    // From the temporary file's creation to the rename or its removal, so
    // that a stop leaves no temporary file behind.
    const StopSignalsHeld held;
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        failed();
        return -1;
    }
    bool ok = (writeAll(fd, content) && fchmod(fd, FILE_MODE) == 0 && fsync(fd) == 0) || failed();
    if (close(fd) != 0 && ok) ok = failed();
    // Something else may have come to the target meanwhile.
    if (ok) {
        if (const std::string why = refusal(target); !why.empty()) {
            error = "Cannot write " + named + ": " + why;
            ok = false;
        }
    }
    if (ok && rename(temporary.data(), target.c_str()) != 0) ok = failed();
    if (!ok) {
        unlink(temporary.data());
        return -1;
    }
    // The new name itself survives a power cut only once the folder is synced.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}
