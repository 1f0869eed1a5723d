// Replacing a file so that a reader sees the old content or the new one,
// never part of either: a temporary file in the same folder, written,
// synced, given its mode, then renamed over the target.
//
// Only a regular file is replaced, or a name where nothing is: a device,
// FIFO, socket or directory at the path is refused and left as it is. A
// symbolic link is followed, and the file it names is replaced in that
// file's own folder, so that the link keeps pointing at the new content.
#pragma once

#include <string>

// 0, or -1 with error set to one line naming the file and the reason; the
// temporary file is removed again on failure, and no stop signal cuts in
// between its creation and the rename. Temporary files of earlier runs for
// the same target that were left behind (older than a minute) are removed.
int writeFileAtomically(const std::string& path, const std::string& content, std::string& error);
