#include "relay/cli/Headless.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/SysUtils.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/RelayRequestLog.h"
#include "relay/cli/PrivateBrowser.h"
#include "relay/cli/StartFailure.h"
#include "relay/handler/RelayHandler.h"

namespace {

// Blocks the stop signals (SIGINT, SIGTERM, and SIGHUP: the terminal went away), SIGUSR1
// (a new identity) and SIGCHLD (the private browser ended) on the calling thread (and so on every
// thread it starts from now on) and puts the old mask back at the end of the scope. They are taken
// by Wait, never by a handler.
class TBlockedStopSignals {
 public:
  TBlockedStopSignals() {
    sigemptyset(&FSignals);
    sigaddset(&FSignals, SIGINT);
    sigaddset(&FSignals, SIGTERM);
    sigaddset(&FSignals, SIGHUP);
    sigaddset(&FSignals, SIGUSR1);
    sigaddset(&FSignals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &FSignals, &FOldMask);
  }
  ~TBlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr); }
  TBlockedStopSignals(const TBlockedStopSignals&) = delete;
  TBlockedStopSignals& operator=(const TBlockedStopSignals&) = delete;

  // Waits for one of the signals and returns it.
  int Wait() const {
    int signal = 0;
    while (sigwait(&FSignals, &signal) != 0) {
    }
    return signal;
  }

 private:
  sigset_t FSignals;
  sigset_t FOldMask;
};

// The signal that interrupts a write of the log's output at the stop; its handler does
// nothing, so that the write returns.
int InterruptSignal() {
  return SIGRTMIN;
}

void IgnoreInterrupt(int /*ASignal*/) {}

// The headless output of the request log: the rows go through a bounded queue to a thread of
// its own, which writes them one line at a time, so the relay's threads never wait for the
// output. Rows that find the queue full are dropped, and a line says how many once the output
// takes lines again. The standard output is written through a descriptor of its own (a copy of
// it made at the start), any other stream through the stream (which must not block).
class TLogOutput {
 public:
  static constexpr std::size_t kQueuedRows = 1000;
  // How long a stop lets the output take what is queued, and then how long it tries to
  // interrupt a write that does not end, before the writer is left to itself.
  static constexpr std::chrono::milliseconds kDrainWait{200};
  static constexpr std::chrono::milliseconds kInterruptWait{500};

  explicit TLogOutput(std::ostream& AOut) : FState(std::make_shared<TState>()) {
    if (&AOut == &std::cout) {
      FState->File = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
      FState->Stream = &AOut;
    }
  }
  ~TLogOutput() { Stop(); }
  TLogOutput(const TLogOutput&) = delete;
  TLogOutput& operator=(const TLogOutput&) = delete;

  // Queues ARow's line; never waits. Any thread. A row of a request under way has no line.
  void Add(const TRelayLogRow& ARow) {
    if (ARow.Kind == TRelayLogKind::lkStarted) {
      return;
    }
    TRelayLogRow row = ARow;
    row.Heads.reset();  // the line does not show them
    FState->Queue.Push(std::move(row));
  }

  // Starts writing the queued rows and the rows to come.
  void Start() {
    struct sigaction action {};
    action.sa_handler = IgnoreInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a write that waits returns
    ::sigaction(InterruptSignal(), &action, nullptr);
    FThread = std::thread([state = FState] { Write(*state); });
  }

  // Writes what the output takes within kDrainWait, and stops the writer: the stop never
  // waits for an output that takes nothing.
  void Stop() {
    if (!FThread.joinable()) {
      return;
    }
    FState->Closing = true;
    FState->Queue.Close();
    std::unique_lock lock(FState->EndLock);
    if (!FState->Ended.wait_for(lock, kDrainWait, [this] { return FState->HasEnded; })) {
      FState->StopNow = true;
      // A signal may come just before the write begins: it is sent again until the writer ends.
      const auto deadline = std::chrono::steady_clock::now() + kInterruptWait;
      while (!FState->HasEnded && std::chrono::steady_clock::now() < deadline) {
        ::pthread_kill(FThread.native_handle(), InterruptSignal());
        FState->Ended.wait_for(lock, std::chrono::milliseconds(20),
                               [this] { return FState->HasEnded; });
      }
    }
    if (FState->HasEnded) {
      lock.unlock();
      FThread.join();
      if (FState->File >= 0) {
        ::close(FState->File);
        FState->File = -1;
      }
    } else {
      // It keeps what it uses (the state, the descriptor) until the process ends.
      lock.unlock();
      FThread.detach();
    }
  }

 private:
  struct TState {
    TRelayLogQueue Queue{kQueuedRows};
    int File = -1;                     // the copy of the standard output; -1: none
    std::ostream* Stream = nullptr;    // else this stream; nullptr: no output
    std::atomic<bool> Closing{false};  // no more rows come
    std::atomic<bool> StopNow{false};  // the writer ends without writing more
    std::mutex EndLock;
    std::condition_variable Ended;
    bool HasEnded = false;  // guarded by EndLock
  };

  static void Write(TState& AState) {
    while (!AState.StopNow) {
      std::optional<TRelayLogRow> row = AState.Queue.Pop(std::chrono::milliseconds(100));
      if (!row) {
        if (AState.Closing) {
          break;
        }
        continue;
      }
      WriteLine(AState, FormatRelayLogLine(*row) + "\n");
    }
    {
      std::scoped_lock lock(AState.EndLock);
      AState.HasEnded = true;
    }
    AState.Ended.notify_all();
  }

  // Writes ALine whole, unless the output fails (a reader that has gone: the line is lost)
  // or the stop interrupts it.
  static void WriteLine(TState& AState, const std::string& ALine) {
    if (AState.Stream != nullptr) {
      *AState.Stream << ALine << std::flush;
      AState.Stream->clear();
      return;
    }
    const char* data = ALine.data();
    std::size_t left = ALine.size();
    while (AState.File >= 0 && left > 0 && !AState.StopNow) {
      const ssize_t written = ::write(AState.File, data, left);
      if (written > 0) {
        data += written;
        left -= static_cast<std::size_t>(written);
      } else if (written < 0 && errno != EINTR) {
        return;
      }
    }
  }

  std::shared_ptr<TState> FState;
  std::thread FThread;
};

// The private browser of AOptions for the relay listening on APort: the relay as its proxy on
// the address it listens on (the loopback address when it listens on every one).
TPrivateBrowserTarget PrivateBrowserTargetOf(const TRelayOptions& AOptions, std::int32_t APort) {
  TPrivateBrowserTarget target;
  target.ProxyHost = AOptions.BindAddress == "0.0.0.0" ? "127.0.0.1" : AOptions.BindAddress;
  target.ProxyPort = APort;
  target.StartURL = "http://" + target.ProxyHost + ":" + std::to_string(APort) + "/";
  return target;
}

}  // namespace

int RunHeadless(const TRelayOptions& AOptions, std::ostream& AOut, std::ostream& AErr) {
  // A write to a pipe whose reader has gone (the standard output, a browser's connection)
  // fails with an error instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  TBlockedStopSignals signals;

  TRelaySettingsStore settings;
  settings.SetRelayMode(AOptions.RelayMode);
  settings.SetTargetHost(AOptions.TargetHost);
  settings.SetTargetPort(AOptions.TargetPort);
  settings.SetUserAgent(AOptions.UserAgent);
  settings.SetAcceptLanguageChoice(AOptions.AcceptLanguageChoice, AOptions.AcceptLanguage);
  settings.SetLinksConfined(AOptions.LinksConfined);
  settings.OnShowError = [&AErr](std::int32_t AErrorCode, const std::string& ACaption) {
    AErr << ACaption << ": " << SystemErrorText(AErrorCode) << std::endl;
  };

  // The rows' output; made before the assembly, which adds rows until it is gone.
  TLogOutput rows(AOut);
  try {
    TRelayAssembly assembly(settings);
    assembly.SetBindAddress(AOptions.BindAddress);
    assembly.SetPort(AOptions.Port);
    assembly.CAFile = AOptions.CAFile;
    assembly.MaxConnections = AOptions.MaxConnections;
    assembly.AllowedHosts = AOptions.AllowedHosts;
    assembly.RelayOriginMode = AOptions.RelayOriginMode;
    assembly.RelayOrigins = AOptions.RelayOrigins;
    assembly.SetClientCount(AOptions.Clients);
    assembly.SetMaxRequestBodySize(AOptions.MaxRequestBody);
    TRelaySocksSettings socks;
    socks.Version = AOptions.SocksVersion;
    socks.Host = AOptions.SocksHost;
    socks.Port = AOptions.SocksPort;
    socks.Authentication = !AOptions.SocksUser.empty();
    socks.Username = AOptions.SocksUser;
    socks.Password = AOptions.SocksPassword;
    socks.Isolate = AOptions.SocksIsolate;
    assembly.SetSocksSettings(socks);

    // No row goes out before the listening line: the rows wait in the queue until it is out.
    if (!AOptions.Quiet) {
      assembly.RequestLog().Subscribe([&rows](const TRelayLogRow& ARow) { rows.Add(ARow); });
    }
    try {
      assembly.Start();
    } catch (const ERelayAssemblyError&) {
      throw;
    } catch (...) {
      std::int32_t code = StartFailureCode(std::current_exception(), GetLastOSError());
      AErr << "ostrel: " << kActiveErrorCaption << ": " << StartFailureText(code, AOptions.Port)
           << std::endl;
      return esCannotListen;
    }
    // Nobody may read the standard output: a failed write leaves the stream failed and the
    // relay running.
    AOut << "ostrel: listening on " << AOptions.BindAddress << ":" << assembly.ListeningPort()
         << std::endl;
    AOut.clear();
    rows.Start();

    std::unique_ptr<TPrivateBrowser> browser;
    if (AOptions.Browser) {
      browser = std::make_unique<TPrivateBrowser>(
          *AOptions.Browser, PrivateBrowserTargetOf(AOptions, assembly.ListeningPort()));
      browser->Start();
      // On the standard error, beside the relay's other notices: the standard output is
      // the request log's.
      AErr << "ostrel: private browser started: " << browser->Program() << std::endl;
    }
    for (;;) {
      const int signal = signals.Wait();
      if (signal == SIGUSR1) {
        assembly.NewIdentity();
        // The browser's own stores go with the identity: a fresh profile.
        if (browser && browser->Running()) {
          browser->Restart();
        }
      } else if (signal == SIGCHLD) {
        if (browser && !browser->Running()) {
          browser.reset();
          AErr << "ostrel: the private browser ended" << std::endl;
        }
      } else {
        break;
      }
    }
    if (browser) {
      browser->Stop();
    }
    assembly.Stop();
    rows.Stop();
  } catch (const std::exception& E) {
    AErr << "ostrel: " << E.what() << std::endl;
    return esFailure;
  }
  return esCleanStop;
}
