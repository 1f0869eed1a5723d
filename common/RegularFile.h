// Reading a file whole: a configuration, a password file, a state file.
// Only a regular file of a size the reader names is read, so that a FIFO,
// a device or a runaway file can neither block a program nor fill its
// memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// A regular file's text, up to maxBytes: "" on success, otherwise what kept
// it from being read ("missing", "not a regular file (a directory)", "too
// large (more than 64 KiB)", "cannot be opened: Permission denied"). Also
// for files that a configuration names, such as a password file; mode, when
// given, receives the permission bits of the file that was read.
std::string readRegularFile(const std::string& path, size_t maxBytes, std::string& text,
                            unsigned* mode = nullptr);

// How a program finds the state file that it or another of the box's
// programs rewrites as it goes.
enum class StateFileRead {
    Missing,  // never written: its program has not run (since the boot, for /run)
    Read,
    Faulty,   // reason names the file and what is wrong
};
// The text of a state file, up to maxBytes: Read, Missing where there is
// none, or Faulty with reason.
StateFileRead readStateText(const std::string& path, size_t maxBytes, std::string& text, std::string& reason);

// What a file that is not a regular one is, for a reason: "a directory",
// "a FIFO", "a character device" ...
const char* fileKind(mode_t mode);
