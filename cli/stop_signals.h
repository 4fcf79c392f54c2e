#pragma once
// Ctrl-C, a closed terminal and a plain kill, noted by a handler and taken by the main thread
// through a pipe.
namespace kestrimor {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (those not ignored when started).
void CatchStopSignals();
bool StopRequested();
// Readable once a stop was asked for; -1 when the handlers could not be set up.
int StopSignalFd();
// Empties the pipe after a wake-up.
void DrainStopSignals();

}  // namespace kestrimor
