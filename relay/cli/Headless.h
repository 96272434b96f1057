#ifndef RELAY_CLI_HEADLESS_H
#define RELAY_CLI_HEADLESS_H

#include <ostream>

#include "relay/cli/RelayOptions.h"

// Runs the relay without a window, as AOptions say, until the process gets SIGINT, SIGTERM or
// SIGHUP, and returns the exit status (TExitStatus; a clean stop on each of the three); SIGUSR1
// gives the relay a new identity (TRelayAssembly::NewIdentity) and it goes on. Once the server
// listens it writes one line with "listening", the address and the port to AOut and flushes
// it; after it, unless AOptions.Quiet, one line per row of the request log
// (FormatRelayLogLine) of a finished request or an event, each whole, written by a thread of
// its own from a bounded queue: the relay never waits for the output. Rows that an output which
// takes nothing (a reader that stopped reading, a paused terminal) leaves no room for are
// dropped, and once it takes lines again a row of kind "log" says "N rows dropped". A stop
// waits a moment for the queued lines, then interrupts the write (with SIGRTMIN, whose handler
// does nothing) and leaves the writer behind. The standard output is written through a copy of
// its descriptor; any other AOut through the stream, which must not block. A write that fails
// (nobody reads the output) never ends the relay: SIGPIPE is ignored process-wide from the
// start. Failures go to AErr: "Error in
// netHTTPServer1.Active: " and the system's text when the server cannot listen (status 3), the
// failure's message otherwise (status 1). Error boxes of the relay become lines on AErr and never
// wait.
//
// Call it on the main thread before any other thread is started: it blocks the stop signals
// for every thread the relay starts, and waits for them on the calling thread.
int RunHeadless(const TRelayOptions& AOptions, std::ostream& AOut, std::ostream& AErr);

#endif  // RELAY_CLI_HEADLESS_H
