#ifndef RELAY_CONFINE_RELAYPAGESCRIPT_H
#define RELAY_CONFINE_RELAYPAGESCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

// The script that goes first into every HTML page served under an origin name. The link
// rewriter puts the relayed origins' URLs that a page writes onto their names; a URL that a
// script builds at run time it never sees. The script maps those onto the names as they are
// used: the URLs given to fetch, XMLHttpRequest, WebSocket, EventSource,
// navigator.sendBeacon, window.open, Worker and SharedWorker, a form's action when it is
// sent, and the URL-carrying properties (src, href, action, srcset, poster, data) and
// setAttribute of elements. Any other URL, and everything else, is left alone. A script that
// assigns an absolute URL to location (or location.href) cannot be hooked: the browser then
// leaves the relay for the site, and the relay's policy does not stop a navigation.
//
// It names an origin as TRelayOriginNames does, for the origins that the relay relays:
// every origin whose host is one of ASites or below one ("site.test" covers
// "static.site.test"), whose host is one of AHosts (on any port and scheme), or that is one
// of AOrigins ("https://cdn.example:8443"); or every origin when AAll. A host too long for
// a name keeps its URL.
struct TRelayPageScriptValues {
  std::string Identity;              // the identity label
  std::int32_t Port = 80;            // the relay's port
  std::vector<std::string> Sites;    // registrable domains, lower case
  std::vector<std::string> Hosts;    // hosts that are a site of their own, lower case
  std::vector<std::string> Origins;  // listed origins, as TRelayOrigin::Text writes them
  bool All = false;
  bool Secure = false;  // the page's origin is https: the scheme of a "//host/..." URL
};

// The script element to insert: "<script>...</script>", the values in it as JSON.
std::string RelayPageScript(const TRelayPageScriptValues& AValues);

#endif  // RELAY_CONFINE_RELAYPAGESCRIPT_H
