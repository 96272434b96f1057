#include "relay/handler/RelaySettings.h"

#include <iostream>
#include <utility>

#include "relay/handler/RelayErrorText.h"
#include "relay/handler/RelayIdentityPresets.h"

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

TAcceptLanguageChoice TRelaySettingsStore::AcceptLanguageChoice() const {
  std::scoped_lock lock(FLock);
  return FAcceptLanguageChoice;
}

void TRelaySettingsStore::SetAcceptLanguage(std::optional<std::string> AValue) {
  std::scoped_lock lock(FLock);
  FAcceptLanguageChoice = AValue ? TAcceptLanguageChoice::alSet : TAcceptLanguageChoice::alPreset;
  FAcceptLanguage = std::move(AValue);
}

void TRelaySettingsStore::SetAcceptLanguageChoice(TAcceptLanguageChoice AChoice,
                                                  std::optional<std::string> AText) {
  std::scoped_lock lock(FLock);
  FAcceptLanguageChoice = AChoice;
  FAcceptLanguage = AChoice == TAcceptLanguageChoice::alSet ? std::move(AText) : std::nullopt;
}

TAcceptLanguageInForce AcceptLanguageInForce(const TRelaySettings& ASettings) {
  TAcceptLanguageInForce result;
  switch (ASettings.AcceptLanguageChoice()) {
    case TAcceptLanguageChoice::alSet:
      // A choice of alSet without a text sends the browser's, as no text was ever set.
      if (std::optional<std::string> text = ASettings.AcceptLanguage()) {
        result.Value = std::move(text);
        result.Source = TAcceptLanguageChoice::alSet;
      }
      break;
    case TAcceptLanguageChoice::alPreset:
      if (const TRelayIdentityPreset* preset = FindIdentityPreset(ASettings.UserAgent())) {
        result.Value = preset->AcceptLanguage;
        result.Source = TAcceptLanguageChoice::alPreset;
      }
      break;
    case TAcceptLanguageChoice::alBrowser:
      break;
  }
  return result;
}

const char* AcceptLanguageSourceText(TAcceptLanguageChoice ASource) {
  switch (ASource) {
    case TAcceptLanguageChoice::alSet:
      return "set";
    case TAcceptLanguageChoice::alPreset:
      return "the preset's";
    case TAcceptLanguageChoice::alBrowser:
      break;
  }
  return "the browser's";
}
