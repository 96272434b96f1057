#ifndef RELAY_HANDLER_TESTS_RELAYTESTDOUBLES_H
#define RELAY_HANDLER_TESTS_RELAYTESTDOUBLES_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http/client/NetHTTP.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "relay/clients/tests/RelayClientDoubles.h"
#include "relay/handler/RelayHandler.h"
#include "relay/handler/RelaySettings.h"

// The settings store with a hook on each text read, run before the value is returned, so
// a test can see when the handler reads a setting or make the read fail.
class TObservedSettings : public TRelaySettingsStore {
 public:
  std::string TargetHost() const override {
    return Observed(OnReadTargetHost, TRelaySettingsStore::TargetHost());
  }
  std::string TargetPort() const override {
    return Observed(OnReadTargetPort, TRelaySettingsStore::TargetPort());
  }
  std::string UserAgent() const override {
    return Observed(OnReadUserAgent, TRelaySettingsStore::UserAgent());
  }

  // Set before the settings are shared between threads.
  std::function<void()> OnReadTargetHost, OnReadTargetPort, OnReadUserAgent;

 private:
  static std::string Observed(const std::function<void()>& AHook, std::string AValue) {
    if (AHook) {
      AHook();
    }
    return AValue;
  }
};

#endif  // RELAY_HANDLER_TESTS_RELAYTESTDOUBLES_H
