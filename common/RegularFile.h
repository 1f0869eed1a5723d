// Reading a file whole: a configuration, a password file, a state file.
// Only a regular file of a size the reader names is read, so that a FIFO,
// a device or a runaway file can neither block a program nor fill its
// memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// What readRegularFile says of a path with nothing at it (or a link to
// nothing): a reader of a file that may be missing takes it as none.
constexpr const char* MISSING_FILE = "missing";

// A regular file's text, up to maxBytes: true, or false with reason, what
// kept it from being read (MISSING_FILE, "not a regular file (a
// directory)", "too large (more than 64 KiB)", "cannot be opened:
// Permission denied"), which each caller puts after the file's name in its
// own words. Also for files that a configuration names, such as a password
// file; mode, when given, receives the permission bits of the file read.
bool readRegularFile(const std::string& path, size_t maxBytes, std::string& text, std::string& reason,
                     unsigned* mode = nullptr);

// How a program finds the state file that it or another of the box's
// programs rewrites as it goes. Three ways, where a loader has true or
// false: a missing state file is a fresh start, with nothing to say, and a
// faulty one a fault to say, which one bool cannot tell apart.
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
