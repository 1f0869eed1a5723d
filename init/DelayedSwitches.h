// veltrane_init --delays: the switches that the boot's run left for later.
//
// At boot veltrane_init switches each output that /etc/veltrane-boot.conf
// delays off, and records the boot's hold on it in the outputs' record:
// the counts to give it and when, on the boot clock. This finds those
// holds, waits for each in the order of their times, and makes the switch
// in a bus session of its own, once the record still says it is the
// boot's to make: an owner's switch meanwhile ended the hold, the guard
// may have taken it over. The holds are the schedule, so a run that is
// killed leaves them for the next, which makes those still due.
#pragma once

// 0 once every due switch is made or dropped, -1 when one could not be
// made (it stays due for the next run).
int makeDelayedSwitches();
