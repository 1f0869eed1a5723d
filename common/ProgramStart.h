// What every program of the box does before anything else.
#pragma once

// Startup scripts and daemons may start a program with descriptors 0-2
// closed: they are opened on /dev/null, so that the bus node can never
// become standard output and receive the program's text. SIGPIPE is
// ignored: a reader that goes away fails the writes to standard output and
// leaves the bus work whole. 0, or -1 when /dev/null cannot be opened.
int startProgram();
