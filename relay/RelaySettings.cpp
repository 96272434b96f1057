#include "relay/RelaySettings.h"

#include <iostream>

#include "relay/StartFailure.h"

bool TRelaySettingsStore::CheckBox1Checked() const {
  std::scoped_lock lock(FLock);
  return FCheckBox1Checked;
}

std::string TRelaySettingsStore::Edit1Text() const {
  std::scoped_lock lock(FLock);
  return FEdit1Text;
}

std::string TRelaySettingsStore::Edit2Text() const {
  std::scoped_lock lock(FLock);
  return FEdit2Text;
}

std::string TRelaySettingsStore::Edit8Text() const {
  std::scoped_lock lock(FLock);
  return FEdit8Text;
}

std::string TRelaySettingsStore::Caption() const {
  std::scoped_lock lock(FLock);
  return FCaption;
}

void TRelaySettingsStore::ShowError(std::int32_t AErrorCode, const std::string& ACaption) {
  // FLock is not taken here, so the handler may block or read the settings without stalling other
  // threads or deadlocking. Reading OnShowError unlocked relies on its being set before the store
  // is shared.
  if (OnShowError) {
    OnShowError(AErrorCode, ACaption);
    return;
  }
  std::cerr << ACaption << ": " << SystemErrorText(AErrorCode) << std::endl;
}

void TRelaySettingsStore::SetCheckBox1Checked(bool AValue) {
  std::scoped_lock lock(FLock);
  FCheckBox1Checked = AValue;
}

void TRelaySettingsStore::SetEdit1Text(const std::string& AValue) {
  std::scoped_lock lock(FLock);
  FEdit1Text = AValue;
}

void TRelaySettingsStore::SetEdit2Text(const std::string& AValue) {
  std::scoped_lock lock(FLock);
  FEdit2Text = AValue;
}

void TRelaySettingsStore::SetEdit8Text(const std::string& AValue) {
  std::scoped_lock lock(FLock);
  FEdit8Text = AValue;
}

void TRelaySettingsStore::SetCaption(const std::string& AValue) {
  std::scoped_lock lock(FLock);
  FCaption = AValue;
}
