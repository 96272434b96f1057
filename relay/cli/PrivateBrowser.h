#ifndef RELAY_CLI_PRIVATEBROWSER_H
#define RELAY_CLI_PRIVATEBROWSER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/MemoryFolder.h"

// A private browser sealed onto the relay: an installed browser started with a new, empty
// profile in a folder held in memory (removed when the browser ends or is stopped), the relay
// as its only proxy for every scheme (loopback addresses included), no name look-ups of its
// own, WebRTC kept off the network, and prefetching, preconnecting, background, update and
// first-run networking off. It opens the relay's address.
enum class TPrivateBrowserKind { pbChromium, pbFirefox };

// The kind named AName ("chromium" or "firefox", any letter case); none for another name.
std::optional<TPrivateBrowserKind> PrivateBrowserKindOf(std::string_view AName);
// "chromium" or "firefox".
const char* PrivateBrowserKindName(TPrivateBrowserKind AKind);
// The program of AKind: the first of its usual program names found on PATH.
std::optional<std::string> FindPrivateBrowserProgram(TPrivateBrowserKind AKind);
// The kind of the first browser installed, Chromium before Firefox; none when neither is.
std::optional<TPrivateBrowserKind> FirstInstalledPrivateBrowser();

// How one private browser starts: the program's arguments, what its environment changes, and
// the files written into its folder before it starts.
struct TPrivateBrowserPlan {
  std::vector<std::string> Arguments;                      // [0] is the program
  std::vector<std::string> Environment;                    // "NAME=value", over this process's own
  std::vector<std::pair<std::string, std::string>> Files;  // path inside the folder → text
};

// Where the browser goes and what it opens.
struct TPrivateBrowserTarget {
  std::string ProxyHost = "127.0.0.1";  // the relay's listening address (a loopback one)
  std::int32_t ProxyPort = 0;
  std::string StartURL;                     // the relay's address, as the user opens it
  std::vector<std::string> ExtraArguments;  // put before the start URL (tests: headless)
};

// The plan for AKind's program AProgram with its folder AFolder. AAsRoot adds what the
// browser needs to start as root (Chromium's sandbox cannot run then).
TPrivateBrowserPlan PrivateBrowserPlan(TPrivateBrowserKind AKind, const std::string& AProgram,
                                       const std::string& AFolder,
                                       const TPrivateBrowserTarget& ATarget, bool AAsRoot);

// One private browser at a time: Start makes a new folder and profile and starts the browser;
// Restart ends it (its folder removed) and starts a new one; Stop ends it.
//
// Not thread safe: one thread owns it.
class TPrivateBrowser {
 public:
  // Raises EOSError when the program of AKind is not installed.
  TPrivateBrowser(TPrivateBrowserKind AKind, TPrivateBrowserTarget ATarget);
  ~TPrivateBrowser();
  TPrivateBrowser(const TPrivateBrowser&) = delete;
  TPrivateBrowser& operator=(const TPrivateBrowser&) = delete;

  // Raises EOSError when no memory-backed folder can be made or the browser cannot start.
  void Start();
  void Restart();
  void Stop();
  // Whether the browser still runs; once it ended its folder is removed.
  bool Running();
  // The folder of the browser running now; empty when none runs.
  std::string Folder() const;
  TPrivateBrowserKind Kind() const { return FKind; }
  const std::string& Program() const { return FProgram; }

 private:
  TPrivateBrowserKind FKind;
  std::string FProgram;
  TPrivateBrowserTarget FTarget;
  std::unique_ptr<TMemoryFolder> FFolder;
  std::unique_ptr<TChildProcess> FProcess;
};

#endif  // RELAY_CLI_PRIVATEBROWSER_H
