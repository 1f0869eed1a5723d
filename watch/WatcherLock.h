// One watcher a box: two would each take the other's cycle for an owner's
// switch, and share one state file. The first holds a lock on a file
// beside its state for as long as it runs, with its pid in it.
#pragma once

#include "common/ScopedDescriptor.h"

#include <string>

// statePath with ".lock" added.
std::string watcherLockPath(const std::string& statePath);

// Takes the lock beside statePath into held: 0; 1 while another watcher
// holds it; -1 when the file cannot be made (a missing or read-only folder).
// reason says why, for the two last.
int lockWatcher(const std::string& statePath, ScopedDescriptor& held, std::string& reason);
