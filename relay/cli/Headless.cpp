#include "relay/cli/Headless.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <mutex>

#include "platform/SysUtils.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/assembly/RelayRequestLog.h"
#include "relay/cli/StartFailure.h"
#include "relay/handler/RelayHandler.h"

namespace {

// Blocks the stop signals (SIGINT, SIGTERM, and SIGHUP: the terminal went away) and SIGUSR1
// (a new identity) on the calling thread (and so on every thread it starts from now on) and
// puts the old mask back at the end of the scope. They are taken by Wait, never by a handler.
class TBlockedStopSignals {
 public:
  TBlockedStopSignals() {
    sigemptyset(&FSignals);
    sigaddset(&FSignals, SIGINT);
    sigaddset(&FSignals, SIGTERM);
    sigaddset(&FSignals, SIGHUP);
    sigaddset(&FSignals, SIGUSR1);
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
  settings.SetAcceptLanguage(AOptions.AcceptLanguage);
  settings.SetLinksConfined(AOptions.LinksConfined);
  settings.OnShowError = [&AErr](std::int32_t AErrorCode, const std::string& ACaption) {
    AErr << ACaption << ": " << SystemErrorText(AErrorCode) << std::endl;
  };

  // Guards AOut for the rows of the log; made before the assembly, which adds rows until it
  // is gone.
  std::mutex outputLock;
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

    // The rows go out one whole line at a time, and none before the listening line: the
    // output is held from before the start until that line is out. (The log calls its
    // listeners under its own lock, which is taken first, so the subscription comes before
    // the output is held.)
    if (!AOptions.Quiet) {
      assembly.RequestLog().Subscribe([&AOut, &outputLock](const TRelayLogRow& ARow) {
        std::scoped_lock lock(outputLock);
        AOut << FormatRelayLogLine(ARow) << std::endl;
        AOut.clear();
      });
    }
    std::unique_lock heldOutput(outputLock);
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
    heldOutput.unlock();

    while (signals.Wait() == SIGUSR1) {
      assembly.NewIdentity();
    }
    assembly.Stop();
  } catch (const std::exception& E) {
    AErr << "ostrel: " << E.what() << std::endl;
    return esFailure;
  }
  return esCleanStop;
}
