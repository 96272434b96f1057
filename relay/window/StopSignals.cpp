#include "relay/window/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe from the handlers to the event loop: [0] read, [1] written. Both ends stay open
// until the handlers are gone, so a handler never writes to a number that was reused.
int StopPipe[2] = {-1, -1};

void OnStopSignal(int ASignal) {
  const int savedErrno = errno;
  const unsigned char number = static_cast<unsigned char>(ASignal);
  // The pipe is non-blocking: when it is full, signals enough wait in it already.
  [[maybe_unused]] const ssize_t written = ::write(StopPipe[1], &number, 1);
  errno = savedErrno;
}

// The number of a signal waiting in the pipe, or 0 when none waits.
int TakeStopSignal() {
  unsigned char number = 0;
  int result = 0;
  while (::read(StopPipe[0], &number, 1) == 1) {
    if (result == 0) {
      result = number;
    }
  }
  return result;
}

}  // namespace

TStopSignals::TStopSignals() {
  if (::pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    StopPipe[0] = StopPipe[1] = -1;
    return;  // the signals keep what they did: the process then ends by them
  }
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &action, &FPrevious[i]);
  }
}

TStopSignals::~TStopSignals() {
  if (StopPipe[0] < 0) {
    return;
  }
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &FPrevious[i], nullptr);
  }
  const int waiting = TakeStopSignal();
  ::close(StopPipe[0]);
  ::close(StopPipe[1]);
  StopPipe[0] = StopPipe[1] = -1;
  if (waiting != 0 && !FTaken) {
    ::raise(waiting);
  }
}

void TStopSignals::ExitEventLoopOnSignal(QCoreApplication& AApplication) {
  if (StopPipe[0] < 0) {
    return;
  }
  auto* notifier = new QSocketNotifier(StopPipe[0], QSocketNotifier::Read, &AApplication);
  QObject::connect(notifier, &QSocketNotifier::activated, &AApplication, [this] {
    if (TakeStopSignal() != 0) {
      FTaken = true;
      // exit, not quit: quit asks every window to close first, and a window may refuse.
      QCoreApplication::exit(0);
    }
  });
}
