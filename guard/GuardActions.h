// What one guard run does on the box, in the run's one bus session: the
// reading, the shed, the restore, and the line of a run that switches
// nothing. Each says on standard output what it did, as the guard's lines
// are its log, naming an output by the owner's names where it has one.
#pragma once

#include "GuardConfig.h"
#include "GuardDecision.h"
#include "GuardJournal.h"

#include "box/OutputRecord.h"
#include "bus/BusSession.h"
#include "common/GuardState.h"
#include "common/OutputNames.h"

#include <cstdint>
#include <string>

// One conversion, made as veltrane_voltage makes it: true with shown in
// hundredths of a volt as it is shown, or false with reason.
bool measureInput(BusSession& bus, int32_t& shown, std::string& reason);

// Switches the entries marked shedding off, each recorded as off once its
// switch is made. A fresh shed first records the listed outputs that are
// not off, with their counts, and those that a cycle, the watcher or the
// boot holds off, with the counts their holder would give back: the hold
// passes to the guard, in the outputs' record as well. A shed that an
// earlier run left unfinished
// (cut short, or undone by a reboot) keeps the counts recorded then. The
// journal is saved before the first switch: an output is never off without
// the counts to restore it from. 0, or -1 after saying why.
int shedOutputs(BusSession& bus, const GuardConfig& config, const OutputNames& names, const GuardState& loaded,
                GuardDecision& decision, int32_t shown, GuardJournal& journal, box::OutputRecord& record, bool dryRun);

// While the guard sheds, at a low reading: what it holds by intent, as the
// outputs' record tells. An entry its owner has switched since the shed
// began leaves the shed (said); a listed output that the boot, a cycle's
// end or the watcher switched on again, or that one of them holds off, is
// marked to be shed (with the counts its holder would give back). 0, or -1
// after saying why the outputs could not be read.
int reviewShed(BusSession& bus, const GuardConfig& config, const OutputNames& names, GuardState& state,
               box::OutputRecord& record);

// Gives the shed outputs their recorded counts back, in the reverse order.
// A fresh restore first decides which are still the guard's to give back
// (those the outputs' record says it holds; where the record does not match
// the chip, those it left as it switched them off, or part-way there) and records
// them as restoring; a run that finds such a record finishes it, whatever
// the reading, each channel written whole again unless it already holds
// its counts or someone has changed it since. 0, or -1 after saying why.
int restoreOutputs(BusSession& bus, const GuardConfig& config, const OutputNames& names, const GuardState& loaded,
                   GuardDecision& decision, int32_t shown, GuardJournal& journal, box::OutputRecord& record,
                   bool dryRun);

// The line of a run that switches nothing.
void sayKept(const GuardConfig& config, const GuardState& state, const GuardDecision& decision, int32_t shown);
