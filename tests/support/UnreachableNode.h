// The simulated box's node with its permissions taken away, as a node of
// group i2c is for a user outside that group. Root passes over file modes,
// so a command run as root loses the two capabilities that let it; the open
// is then refused by the kernel's own permission check on the node.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

class UnreachableNode {
public:
    // Works on the node of the box that exists in this process.
    UnreachableNode();
    ~UnreachableNode();
    UnreachableNode(const UnreachableNode&) = delete;
    UnreachableNode& operator=(const UnreachableNode&) = delete;

    // Empty when the node's mode was taken away; otherwise what failed.
    const std::string& error() const { return error_; }
    // The argv that runs program with args as one who may not open the node.
    std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) const;

private:
    std::string node_;
    mode_t mode_ = 0;
    std::string error_;
};
