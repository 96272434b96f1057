#ifndef RELAY_WINDOW_STOPSIGNALS_H
#define RELAY_WINDOW_STOPSIGNALS_H

#include <csignal>

class QCoreApplication;

// The stop signals of the window's process (SIGINT, SIGTERM, and SIGHUP: the terminal went
// away) turned into an end of Qt's event loop, so that the window stops the relay as it
// does when it is closed and the process exits 0, as the headless relay does. A handler
// only writes the signal's number into a pipe of the process; the event loop reads it.
//
// Made before the application object, so that a signal that comes while the toolkit starts
// waits in the pipe until the loop runs. One object at a time; main thread only.
class TStopSignals {
 public:
  // Catches the stop signals from now on.
  TStopSignals();
  // Puts the handlers that were there before back. A signal that came and that no event
  // loop took is raised again then, and so does what it would have done without this object.
  ~TStopSignals();

  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // From now on the next stop signal ends AApplication's event loop with exit code 0. The
  // reader of the pipe belongs to AApplication, which must go before this object.
  void ExitEventLoopOnSignal(QCoreApplication& AApplication);

 private:
  struct sigaction FPrevious[3] = {};
  bool FTaken = false;  // an event loop took a signal
};

#endif  // RELAY_WINDOW_STOPSIGNALS_H
