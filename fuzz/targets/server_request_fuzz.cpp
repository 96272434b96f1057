// The server's request loop over one browser connection in memory: request lines, heads
// against their caps, the framing decisions, bodies, form parameters, cookies and Basic
// credentials. The first byte picks the settings and how the bytes are cut into receives;
// the rest is what the browser sends, followed by its close. Whatever it sends, the server
// must not fail outside its own exceptions, and what it sends back must be a sequence of
// well-formed replies (status line, whole header lines, bodies as long as announced).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/support/FuzzWire.h"
#include "http/cookies/NetCookie.h"
#include "http/server/NetCustomHTTPServer.h"
#include "platform/Classes.h"

namespace {

const std::size_t kSplits[] = {0, 1, 2, 7, 64};

struct TFuzzServer {
  TNetCustomHTTPServer Server;
  // A peer thread that never runs: the request loop runs on the fuzzer's thread with it.
  TNetPeerThread* Thread = new TNetPeerThread(true);
  std::vector<std::string> Methods;
  std::int32_t ReplyKind = 0;

  TFuzzServer() {
    Server.OnCommandGet = [this](TNetPeerThread*, TNetHTTPRequestInfo* ARequest,
                                 TNetHTTPResponseInfo* AResponse) {
      Answer(*ARequest, *AResponse);
    };
  }

  void Answer(TNetHTTPRequestInfo& ARequest, TNetHTTPResponseInfo& AResponse) {
    Methods.push_back(ARequest.Command);
    // Everything the request loop decoded is read, as a handler would.
    std::string seen = ARequest.RequestPath + ARequest.QueryText + ARequest.AuthUserName +
                       ARequest.AuthUserPassword + ARequest.Host + ARequest.FormText;
    for (std::int32_t i = 0; i < ARequest.ParamList().Count(); ++i) {
      seen += ARequest.ParamList()[i];
    }
    for (std::int32_t i = 0; i < ARequest.Cookies()->Count(); ++i) {
      if (const TNetCookieRFC2109* cookie = ARequest.Cookies()->CookieAt(i)) {
        seen += cookie->ClientCookieText();
      }
    }
    switch (ReplyKind) {
      case 0:
        break;  // untouched
      case 1:
        AResponse.ContentType = "text/plain";
        AResponse.BodyText = seen;
        break;
      case 2: {
        AResponse.SetContentLength(static_cast<std::int64_t>(seen.size()));
        AResponse.SetOwnedBodyStream(std::make_unique<TStringStream>(seen));
        break;
      }
      case 3:
        AResponse.SetStatusCode(ARequest.AuthPresent ? 403 : 401);
        AResponse.Realm = "fuzz";
        break;
      default:
        throw std::runtime_error("handler failure");
    }
  }
};

TFuzzServer& Fixture() {
  static TFuzzServer* fixture = new TFuzzServer();  // lives for the whole run
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2) {
    return 0;
  }
  const std::uint8_t settings = Data[0];
  const std::uint8_t shape = Data[1];
  const std::string bytes(reinterpret_cast<const char*>(Data + 2), Size - 2);

  TFuzzServer& fixture = Fixture();
  TNetCustomHTTPServer& server = fixture.Server;
  server.KeepAlive = (settings & 1) != 0;
  server.ParseParams = (settings & 2) != 0;
  server.MaxRequestBodySize = (settings & 4) != 0 ? 16 : 0;
  server.MaxHeaderLines = (settings & 8) != 0 ? 4 : 100;
  server.MaxHeaderBytes = (settings & 16) != 0 ? 64 : 65536;
  fixture.ReplyKind = (settings >> 5) % 5;
  fixture.Methods.clear();

  TMemoryIOHandler handler;
  Script(handler, bytes, kSplits[shape % std::size(kSplits)], true);
  {
    auto connection = std::make_unique<TNetTCPServerConnection>(&server);
    connection->MaxLineLength = (shape & 8) != 0 ? 40 : 16384;
    connection->SetIOHandler(&handler);
    fixture.Thread->SetAcceptedConnection(std::move(connection));
  }
  try {
    server.ServePeer(fixture.Thread);
  } catch (const std::exception&) {
    // The server's own report of a request it could not serve; the thread reports it.
  }
  fixture.Thread->SetAcceptedConnection(nullptr);
  CheckReplies(handler.AllSent(), fixture.Methods);
  return 0;
}
