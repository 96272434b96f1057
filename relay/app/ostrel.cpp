// The program: the settings window, or the relay without a window (--headless, or when
// there is no display or no window was built).

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "relay/Headless.h"
#include "relay/RelayOptions.h"

#ifdef OSTREL_WITH_WINDOW
#include <QApplication>

#include "relay/window/main.h"
#endif

namespace {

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
  {
    QApplication application(argc, argv);
    if (fallback && QGuiApplication::platformName() == QStringLiteral("offscreen")) {
      return -1;
    }
    QApplication::setApplicationName(QStringLiteral("ostrel"));
    QApplication::setDesktopFileName(QStringLiteral("ostrel"));
    TVelmar window(AOptions);
    Velmar = &window;
    window.show();
    result = QApplication::exec();
  }
  return result;
}
#endif

}  // namespace

int main(int argc, char** argv) {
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
