#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Readable by the collector, which runs as a user of its own.
constexpr mode_t FILE_MODE = 0644;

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

}  // namespace

int writeFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    std::string folder, name;
    splitPath(path, folder, name);
    // A leading dot and no ".prom" at the end: collectors that read a
    // folder's *.prom files pass the temporary file by.
    const std::string pattern = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
    std::vector<char> temporary(pattern.begin(), pattern.end());
    temporary.push_back('\0');

    const auto failed = [&] {
        error = "Cannot write " + path + ": " + std::strerror(errno);
        return false;
    };
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        failed();
        return -1;
    }
    bool ok = (writeAll(fd, content) && fchmod(fd, FILE_MODE) == 0 && fsync(fd) == 0) || failed();
    if (close(fd) != 0 && ok) ok = failed();
    if (ok && rename(temporary.data(), path.c_str()) != 0) ok = failed();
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
