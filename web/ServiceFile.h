// The files that root writes for the service: the password hash and the
// certificate's key, readable by root and the service's group alone.
#pragma once

#include <sys/types.h>

#include <string>

constexpr mode_t SERVICE_SECRET_MODE = 0640;
constexpr mode_t SERVICE_PUBLIC_MODE = 0644;

// Writes content to path atomically (a temporary file beside it, synced,
// renamed over it) with mode, and with group group where it exists and
// the caller is root: "" or why not.
std::string writeServiceFile(const std::string& path, const std::string& content, mode_t mode, const char* group);
