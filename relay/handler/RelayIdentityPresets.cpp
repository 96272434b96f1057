#include "relay/handler/RelayIdentityPresets.h"

#include <array>

namespace {

// Chrome and Edge send the reduced form: the platform frozen at "Windows NT 10.0; Win64; x64"
// (Windows 11 too) and only the major version, the rest zeros.
constexpr std::array<TRelayIdentityPreset, 6> kPresets = {{
    {"Chrome 156 on Windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/156.0.0.0 Safari/537.36",
     "en-US,en;q=0.9"},
    {"Edge 156 on Windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/156.0.0.0 Safari/537.36 Edg/156.0.0.0",
     "en-US,en;q=0.9"},
    {"Firefox 158 on Windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:158.0) Gecko/20100101 Firefox/158.0",
     "en-US,en;q=0.5"},
    {"Firefox 153 ESR on Windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:153.0) Gecko/20100101 Firefox/153.0",
     "en-US,en;q=0.5"},
    {"Safari 27 on macOS",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/27.2 Safari/605.1.15",
     "en-US,en;q=0.9"},
    {"Firefox 3.6 on FreeBSD (the earlier default)", "Mozilla/5.0 (X11; FreeBSD i686) Firefox/3.6",
     "en-us,en;q=0.5"},
}};

}  // namespace

std::span<const TRelayIdentityPreset> RelayIdentityPresets() {
  return kPresets;
}

const TRelayIdentityPreset* FindIdentityPreset(std::string_view AUserAgent) {
  for (const TRelayIdentityPreset& preset : kPresets) {
    if (AUserAgent == preset.UserAgent) {
      return &preset;
    }
  }
  return nullptr;
}
