#include "relay/handler/RelayWebSocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/messages/NetHTTPHeaderInfo.h"

namespace {

// Which requests become WebSockets: browsers word their Connection header differently
// ("Upgrade" alone, or among other tokens), and nothing else may take the path.
TEST(RelayWebSocketRequest, AnUpgradeIsAGetThatAsksForAWebSocket) {
  struct TCase {
    const char* Name;
    const char* Method;
    std::vector<std::string> Lines;
    bool Upgrade;
  };
  const TCase cases[] = {
      {"the usual words", "GET", {"Upgrade: websocket", "Connection: Upgrade"}, true},
      {"among other tokens",
       "GET",
       {"Connection: keep-alive, Upgrade", "Upgrade: websocket"},
       true},
      {"any letter case", "GET", {"upgrade: WebSocket", "connection: UPGRADE"}, true},
      {"over two Connection lines",
       "GET",
       {"Connection: keep-alive", "Connection: upgrade", "Upgrade: websocket"},
       true},
      {"another protocol", "GET", {"Upgrade: h2c", "Connection: Upgrade, HTTP2-Settings"}, false},
      {"no Connection token", "GET", {"Upgrade: websocket", "Connection: keep-alive"}, false},
      {"a token that only begins so", "GET", {"Upgrade: websocket", "Connection: upgraded"}, false},
      {"no Upgrade", "GET", {"Connection: Upgrade"}, false},
      {"a POST", "POST", {"Upgrade: websocket", "Connection: Upgrade"}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TNetHTTPRequestInfo request;
    request.Command = c.Method;
    for (const std::string& line : c.Lines) {
      request.HeaderLines().Add(line);
    }
    EXPECT_EQ(IsWebSocketUpgrade(request), c.Upgrade);
  }
}

}  // namespace
