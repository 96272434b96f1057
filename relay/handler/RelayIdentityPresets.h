#ifndef RELAY_HANDLER_RELAYIDENTITYPRESETS_H
#define RELAY_HANDLER_RELAYIDENTITYPRESETS_H

#include <span>
#include <string_view>

// A browser identity the relay can present to the target: the User-Agent and the
// Accept-Language that browser sends as it comes, so that the relay's user looks like one
// of the many who use it rather than one of the few who send something else.
struct TRelayIdentityPreset {
  const char* Name;            // shown in the window's list, e.g. "Firefox 153 ESR on Windows"
  const char* UserAgent;       // that browser's User-Agent, as it sends it today
  const char* AcceptLanguage;  // the Accept-Language that browser sends by default (en-US)
};

// The presets, the default (the most common current browser identity) first, and the
// program's earlier default (Firefox 3.6 on FreeBSD) kept as one entry.
std::span<const TRelayIdentityPreset> RelayIdentityPresets();

// The preset whose UserAgent is AUserAgent, or nullptr.
const TRelayIdentityPreset* FindIdentityPreset(std::string_view AUserAgent);

#endif  // RELAY_HANDLER_RELAYIDENTITYPRESETS_H
