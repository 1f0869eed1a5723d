// Replacing a file so that a reader sees the old content or the new one,
// never part of either: a temporary file in the same folder, written,
// synced, given its mode, then renamed over the target.
#pragma once

#include <string>

// 0, or -1 with error set to one line naming the file and the reason; the
// temporary file is removed again on failure.
int writeFileAtomically(const std::string& path, const std::string& content, std::string& error);
