// The client's reading of a target's answers: status lines, interim answers, heads,
// bodies by Content-Length, in chunks or up to the close, and the decisions that follow
// (redirects, 401 and 407 with Basic credentials, kept or new connections). The first
// byte picks the client's settings, the second how the bytes are cut into receives; the
// rest is what the target sends, one connection after another, cut at "\n##\n". Every
// failure must be one of the client's exceptions, and every request the client sends on
// the way must be well formed.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/support/FuzzWire.h"
#include "http/client/NetHTTP.h"

namespace {

const std::size_t kSplits[] = {0, 1, 3, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2) {
    return 0;
  }
  const std::uint8_t settings = Data[0];
  const std::uint8_t shape = Data[1];
  const std::string bytes(reinterpret_cast<const char*>(Data + 2), Size - 2);

  TFuzzTarget target;
  for (std::string& connection : SplitOn(bytes, "\n##\n")) {
    target.Connections.push_back(std::move(connection));
  }
  target.Split = kSplits[shape % std::size(kSplits)];

  const bool viaProxy = (settings & 4) != 0;
  {
    TNetHTTP client;
    client.SetIOHandler(&target);
    client.MaxLineAction = TNetMaxLineAction::maException;
    client.HandleRedirects = (settings & 1) != 0;
    client.RedirectMaximum = 4;
    client.ProtocolVersion =
        (settings & 2) != 0 ? TNetHTTPProtocolVersion::pv1_0 : TNetHTTPProtocolVersion::pv1_1;
    if (viaProxy) {
      client.ProxyParams().SetProxyServer("proxy.example");
      client.ProxyParams().SetProxyPort(3128);
      client.ProxyParams().ProxyUsername = "puser";
      client.ProxyParams().ProxyPassword = "ppass";
      client.ProxyParams().BasicAuthentication = (settings & 8) != 0;
    }
    if ((settings & 16) != 0) {
      client.Request().Username = "user";
      client.Request().Password = "pass";
    }
    client.Request().BasicAuthentication = (settings & 32) != 0;
    if ((settings & 64) != 0) {
      client.OnAuthorization = [](TObject*, TNetAuthentication* AAuthentication, bool& VHandled) {
        AAuthentication->SetAuthUser("asked");
        AAuthentication->SetAuthPassword("secret");
        VHandled = true;
      };
    }
    // Two requests, so that a kept connection carries the second.
    for (int round = 0; round < 2; ++round) {
      try {
        const std::string body = client.GetString("http://target.example/start?x=1");
        (void)body;
      } catch (const std::exception&) {
        // A refused, broken or malformed answer: the client reports it this way.
      }
      const TNetHTTPResponse& response = client.Response();
      (void)response.ContentLength();
      (void)response.Location;
    }
    client.SetIOHandler(nullptr);
  }
  CheckRequests(target.AllSent(), viaProxy);
  return 0;
}
