// Runs that file modes hold back, and the simulated box's node with its
// permissions taken away, as a node of group i2c is for a user outside that
// group. Root passes over file modes, so a command run as root loses the
// capabilities that let it (for writes, or for reads and searches too); an
// open is then refused by the kernel's own permission check.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// What file modes hold back from a run as root.
enum class ModesHold {
    ReadsAndWrites,
    // Writes only: the run still reads and searches everything, and so
    // reaches its libraries and files wherever the checkout is, even in
    // another user's home of mode 0700.
    Writes,
};

// The argv that runs program with args so that file modes hold for it.
std::vector<std::string> boundByFileModes(const std::string& program, const std::vector<std::string>& args,
                                          ModesHold hold = ModesHold::ReadsAndWrites);

class UnreachableNode {
public:
    // Takes away the mode of the node of the box that exists in this
    // process; the destructor gives it back.
    UnreachableNode();
    ~UnreachableNode();
    UnreachableNode(const UnreachableNode&) = delete;
    UnreachableNode& operator=(const UnreachableNode&) = delete;

    // Empty when the node's mode was taken away; otherwise what failed.
    const std::string& error() const { return error_; }

private:
    std::string node_;
    mode_t mode_ = 0;
    std::string error_;
};
