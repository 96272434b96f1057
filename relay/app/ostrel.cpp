// The program: the settings window, or the relay without a window (--headless, or when
// there is no display or no window was built).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ProcessLimits.h"
#include "relay/cli/Headless.h"
#include "relay/cli/RelayOptions.h"

#ifdef OSTREL_WITH_WINDOW
#include <QApplication>

#include "relay/window/RelayWindow.h"
#include "relay/window/StopSignals.h"
#include "relay/window/WindowLanguage.h"
#endif

namespace {

// Opens /dev/null on each standard descriptor that was closed when the program started: a
// socket of the relay would otherwise take its number, and a message meant for the output
// would go to the listener or to a browser.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is this one, as the ones below it are open.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return true;
    }
  }
  return false;
}

#ifdef OSTREL_WITH_WINDOW
// Runs the window until it is closed. Returns -1, having opened nothing, when the window
// toolkit reaches no display after all.
int RunWindow(int argc, char** argv, const TRelayOptions& AOptions) {
  // Qt ends the process when its platform cannot start; with the offscreen platform as the
  // last choice it always starts, and the program goes headless instead.
  // A platform that the user chose is used as it is.
  const bool fallback = std::getenv("QT_QPA_PLATFORM") == nullptr;
  if (fallback) {
    setenv("QT_QPA_PLATFORM",
           std::getenv("WAYLAND_DISPLAY") != nullptr ? "wayland;xcb;offscreen" : "xcb;offscreen",
           1);
  }
  int result = -1;
  // SIGINT, SIGTERM and SIGHUP end the event loop: the window stops the relay, and exit 0.
  TStopSignals stopSignals;
  {
    QApplication application(argc, argv);
    if (fallback && QGuiApplication::platformName() == QStringLiteral("offscreen")) {
      return -1;
    }
    QApplication::setApplicationName(QStringLiteral("ostrel"));
    QApplication::setDesktopFileName(QStringLiteral("ostrel"));
    InstallWindowLanguage(ChooseWindowLanguage(ReadWindowLanguage(AOptions.Language), std::getenv));
    stopSignals.ExitEventLoopOnSignal(application);
    TRelayWindow window(AOptions);
    RelayWindow = &window;
    window.show();
    result = QApplication::exec();
  }
  return result;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  // Every browser connection takes a descriptor: the cap on connections sits well below
  // this limit (see TRelayAssembly::MaxConnections).
  RaiseOpenFileLimit();
  // Output that nobody reads any more (a closed pipe) makes a write fail, never the program.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  TRelayOptions options;
  try {
    options = ParseRelayOptions(args, std::getenv(kSocksPasswordVariable));
  } catch (const EUsageError& E) {
    std::cerr << "ostrel: " << E.what() << "\n\n" << RelayUsage();
    return esUsage;
  }
  if (options.Action == TRelayOptions::TAction::aHelp) {
    std::cout << RelayUsage();
    return esCleanStop;
  }
  if (options.Action == TRelayOptions::TAction::aVersion) {
    std::cout << "ostrel " << kOstrelVersion << std::endl;
    return esCleanStop;
  }
  if (!options.Headless) {
#ifdef OSTREL_WITH_WINDOW
    if (HasDisplay()) {
      int result = RunWindow(argc, argv, options);
      if (result >= 0) {
        return result;
      }
      std::cerr << "ostrel: cannot open the display; running headless" << std::endl;
    } else {
      std::cerr << "ostrel: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); running "
                   "headless"
                << std::endl;
    }
#else
    std::cerr << "ostrel: built without the window; running headless" << std::endl;
#endif
  }
  return RunHeadless(options, std::cout, std::cerr);
}
