// The relay end to end on loopback: curl asks the assembly's local server, the relay
// fetches from a scripted target or a real nginx, directly or through microsocks and
// danted, and the browser's reply is checked byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/RelayAssembly.h"
#include "relay/tests/RelayProgram.h"
#include "tests/support/NetAssert.h"

namespace {

using namespace std::chrono_literals;

const std::string kDefaultAgent = "Mozilla/5.0 (X11; FreeBSD i686) Firefox/3.6";

// An assembly on a free loopback port whose target is 127.0.0.1:ATargetPort.
class TRunningRelay {
 public:
  explicit TRunningRelay(std::int32_t ATargetPort) {
    Settings.SetEdit1Text("127.0.0.1");
    Settings.SetEdit2Text(std::to_string(ATargetPort));
    Relay.SetPort(0);
  }
  ~TRunningRelay() {
    try {
      Relay.Stop();
    } catch (...) {
    }
  }
  bool Start() {
    Relay.Start();
    return Relay.IsListening() && Relay.ListeningPort() > 0;
  }
  std::string URL(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(Relay.ListeningPort()) + APath;
  }

  TRelaySettingsStore Settings;
  TRelayAssembly Relay{Settings};
};

TTargetReply Page(const std::string& ABody, const std::string& AExtraHeaders = "") {
  return {"HTTP/1.1 200 OK\r\nServer: scripted/1\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(ABody.size()) + "\r\n" + AExtraHeaders + "\r\n" + ABody,
          false};
}

TEST(RelayEndToEnd, WorkedExampleReachesTheTargetAndComesBackInOrder) {
  TScriptedTarget target([](const std::string&, int) { return Page("hello"); });
  TRunningRelay relay(target.Port());
  ASSERT_TRUE(relay.Start());

  const TProgramRun run =
      RunCurl({"-i", "-H", "User-Agent:", "-H", "Accept: text/html", "-H", "Accept-Language: ru",
               "-H", "Accept-Encoding: gzip", relay.URL("/index.html")});
  ASSERT_TRUE(run.Ran);
  EXPECT_EQ(run.Output,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5\r\nServer: scripted/1\r\n\r\nhello");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "GET /index.html HTTP/1.1\r\nContent-Type: text/html\r\nHost: 127.0.0.1:" +
                             std::to_string(target.Port()) +
                             "\r\nAccept: text/html\r\nAccept-Encoding: gzip\r\n"
                             "Accept-Language: ru\r\nUser-Agent: " +
                             kDefaultAgent + "\r\n\r\n");
}

}  // namespace
