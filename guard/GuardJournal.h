// The guard's journal (common/GuardState.h), as its runs keep it: loaded
// at the start, saved before each switch and after it, and the note beside
// it that tells veltrane_status while the journal cannot be saved.
#pragma once

#include "common/GuardState.h"

#include <string>

class GuardJournal {
public:
    // dryRun: the journal is read but never written, nor set aside.
    GuardJournal(std::string path, std::string note, bool dryRun);

    // The journal the last run left, or a fresh one: 0, or -1 when a file
    // that cannot be read cannot be set aside either (the guard then
    // switches nothing, so that it never loses the record of what it shed).
    int load(GuardState& state);

    // Writes state when it differs from the file's: a steady supply
    // rewrites nothing. 0, or -1 after saying why.
    int save(const GuardState& state);

private:
    void writeNote(const std::string& line);

    std::string path_;
    std::string note_;
    bool noted_ = false;
    bool dryRun_;
    bool present_ = false;
    GuardState saved_;
};

// The kernel's id of this boot, or empty where it cannot be read.
std::string currentBootId();
