// The owner's one password: stored as a yescrypt hash (libcrypt), in a file
// that root writes and only root and the service's group may read.
#pragma once

#include <sys/types.h>

#include <string>

// At least this many characters: the box answers on the network.
constexpr size_t PASSWORD_MIN_LENGTH = 8;
constexpr size_t PASSWORD_MAX_LENGTH = 1024;

// A yescrypt hash of password with a fresh salt: "" or why it failed.
std::string hashPassword(const std::string& password, std::string& hash);
// Whether password matches hash, compared in constant time.
bool passwordMatches(const std::string& password, const std::string& hash);

// The stored hash: true with hash set, or false with reason, why none can
// be used ("missing", "cannot be opened: Permission denied", "holds no
// yescrypt hash"), which each caller puts after the file's name. stamp
// receives what tells a changed file (its inode and change time).
struct FileStamp {
    ino_t inode = 0;
    int64_t changed = 0;  // nanoseconds
    bool operator==(const FileStamp& other) const { return inode == other.inode && changed == other.changed; }
};
bool loadPasswordHash(const std::string& path, std::string& hash, FileStamp& stamp, std::string& reason);
// What the file is now; inode 0 when it is missing.
FileStamp stampOf(const std::string& path);

// --set-password: reads the password twice from the terminal on standard
// input (echo off), or one line where standard input is no terminal, then
// stores its hash at path: the exit status, its lines said.
int setPassword(const std::string& path);
