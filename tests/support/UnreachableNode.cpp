#include "UnreachableNode.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

UnreachableNode::UnreachableNode() {
    // umockdev's node is a link in the testbed to the terminal that serves it.
    const char* testbed = std::getenv("UMOCKDEV_DIR");
    if (!testbed) {
        error_ = "no testbed in UMOCKDEV_DIR";
        return;
    }
    char resolved[PATH_MAX];
    const std::string link = std::string(testbed) + "/dev/i2c-1";
    struct stat status {};
    if (!::realpath(link.c_str(), resolved) || ::stat(resolved, &status) != 0) {
        error_ = link + ": " + std::strerror(errno);
        return;
    }
    if (::chmod(resolved, 0) != 0) {
        error_ = std::string("chmod ") + resolved + ": " + std::strerror(errno);
        return;
    }
    node_ = resolved;
    mode_ = status.st_mode & 07777;
}

UnreachableNode::~UnreachableNode() {
    if (!node_.empty()) ::chmod(node_.c_str(), mode_);
}

std::vector<std::string> boundByFileModes(const std::string& program, const std::vector<std::string>& args,
                                          ModesHold hold) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        const std::string dropped = hold == ModesHold::Writes ? "-dac_override" : "-dac_override,-dac_read_search";
        argv = {"setpriv", "--inh-caps=" + dropped, "--bounding-set=" + dropped};
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
