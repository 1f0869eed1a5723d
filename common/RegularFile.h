// Reading a small file that someone else may have put anything at: only a
// regular file is read, up to a bound, and the open cannot block on a FIFO
// or a device.
#pragma once

#include <cstddef>
#include <string>

// The file's content into text: an empty result, or what keeps it from
// being read, such as "missing", "not a regular file (a FIFO)" or
// "too large (more than 64 KiB)"; text is untouched then.
std::string readRegularFile(const std::string& path, size_t maxBytes, std::string& text);

// The same for a descriptor already open; it is read from where it stands.
std::string readRegularFile(int fd, size_t maxBytes, std::string& text);
