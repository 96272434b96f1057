#include "relay/handler/RelaySettings.h"

#include <iostream>
#include <utility>

#include "relay/handler/RelayErrorText.h"

bool TRelaySettingsStore::RelayMode() const {
  std::scoped_lock lock(FLock);
  return FRelayMode;
}

std::string TRelaySettingsStore::TargetHost() const {
  std::scoped_lock lock(FLock);
  return FTargetHost;
}

std::string TRelaySettingsStore::TargetPort() const {
  std::scoped_lock lock(FLock);
  return FTargetPort;
}

std::string TRelaySettingsStore::UserAgent() const {
  std::scoped_lock lock(FLock);
  return FUserAgent;
}

std::string TRelaySettingsStore::Caption() const {
  std::scoped_lock lock(FLock);
  return FCaption;
}

void TRelaySettingsStore::ShowError(std::int32_t AErrorCode, const std::string& ACaption) {
  if (OnShowError) {
    OnShowError(AErrorCode, ACaption);
    return;
  }
  std::cerr << ACaption << ": " << SystemErrorText(AErrorCode) << std::endl;
}

bool TRelaySettingsStore::LinksConfined() const {
  std::scoped_lock lock(FLock);
  return FLinksConfined;
}

void TRelaySettingsStore::SetLinksConfined(bool AValue) {
  std::scoped_lock lock(FLock);
  FLinksConfined = AValue;
}

void TRelaySettingsStore::SetRelayMode(bool AValue) {
  std::scoped_lock lock(FLock);
  FRelayMode = AValue;
}

void TRelaySettingsStore::SetTargetHost(const std::string& AValue) {
  std::scoped_lock lock(FLock);
  FTargetHost = AValue;
}

void TRelaySettingsStore::SetTargetPort(const std::string& AValue) {
  std::scoped_lock lock(FLock);
  FTargetPort = AValue;
}

void TRelaySettingsStore::SetUserAgent(const std::string& AValue) {
  std::scoped_lock lock(FLock);
  FUserAgent = AValue;
}

void TRelaySettingsStore::SetCaption(const std::string& AValue) {
  std::scoped_lock lock(FLock);
  FCaption = AValue;
}

std::optional<std::string> TRelaySettingsStore::AcceptLanguage() const {
  std::scoped_lock lock(FLock);
  return FAcceptLanguage;
}

void TRelaySettingsStore::SetAcceptLanguage(std::optional<std::string> AValue) {
  std::scoped_lock lock(FLock);
  FAcceptLanguage = std::move(AValue);
}
