// The relay's pair of requests: a browser request comes in through the server and the
// relay handler, and the request that the relay's client sends to the target goes out. The
// first byte picks how the bytes are cut into receives; the rest is what the browser sends,
// then (after "\n##\n", when there is one) what the target answers, else a short page.
// Whatever the browser sends, the target request must be well formed (one request line
// whose target begins with "/", whole header lines, none folded or beginning with a blank,
// no CR, LF or NUL inside a line), and the browser must get well-formed replies (the last
// one cut short only when the server broke it off with a reset).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/FuzzWire.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "relay/assembly/RelayAssembly.h"
#include "relay/handler/RelaySettings.h"

namespace {

const std::size_t kSplits[] = {0, 1, 5, 64};

struct TFuzzRelay {
  TRelaySettingsStore Settings;
  std::unique_ptr<TRelayAssembly> Assembly;
  TFuzzTarget Target;
  // A peer thread that never runs: the request loop runs on the fuzzer's thread with it.
  TNetPeerThread* Thread = new TNetPeerThread(true);
  std::vector<std::string> Methods;
  // Set when the server ends a reply whose head is out with a reset (a target that breaks
  // off its body): a socket's peer sees the break, this transport in memory only the close.
  bool Aborted = false;

  TFuzzRelay() {
    Settings.SetRelayMode(true);
    Settings.SetTargetHost("target.example");
    Settings.SetTargetPort("80");
    Settings.OnShowError = [](std::int32_t, const std::string&) {};
    Assembly = std::make_unique<TRelayAssembly>(Settings);
    // The relay as it is assembled, with its client's transport in memory.
    Assembly->Client().SetIOHandler(&Target);
    TNetHTTPServer& server = Assembly->Server();
    TNetHTTPGetEvent relay = server.OnCommandGet;
    server.OnCommandGet = [this, relay](TNetPeerThread* AThread, TNetHTTPRequestInfo* ARequest,
                                        TNetHTTPResponseInfo* AResponse) {
      Methods.push_back(ARequest->Command);
      try {
        relay(AThread, ARequest, AResponse);
      } catch (...) {
        Aborted = Aborted || AResponse->HeaderWritten;
        throw;
      }
      Aborted = Aborted || AResponse->ReplyAborted();
    };
  }
};

TFuzzRelay& Fixture() {
  static TFuzzRelay* fixture = new TFuzzRelay();  // lives for the whole run
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 1) {
    return 0;
  }
  const std::size_t split = kSplits[Data[0] % std::size(kSplits)];
  const std::string bytes(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const std::size_t cut = bytes.find("\n##\n");
  const std::string browser = bytes.substr(0, cut);
  const std::string answer = cut == std::string::npos
                                 ? std::string(
                                       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                       "Content-Length: 2\r\n\r\nok")
                                 : bytes.substr(cut + 4);

  TFuzzRelay& fixture = Fixture();
  fixture.Methods.clear();
  fixture.Aborted = false;
  TFuzzTarget& target = fixture.Target;
  target.Sends.clear();
  target.Connections.assign({answer, answer});
  target.Split = split;
  fixture.Assembly->Client().CloseConnection();  // every input begins on a new connection

  TMemoryIOHandler browserSide;
  Script(browserSide, browser, split, true);
  TNetHTTPServer& server = fixture.Assembly->Server();
  {
    auto connection = std::make_unique<TNetTCPServerConnection>(&server);
    connection->SetIOHandler(&browserSide);
    fixture.Thread->SetAcceptedConnection(std::move(connection));
  }
  try {
    server.ServePeer(fixture.Thread);
  } catch (const std::exception&) {
    // The server's own report of a request it could not serve; the thread reports it.
  }
  fixture.Thread->SetAcceptedConnection(nullptr);

  CheckRequests(target.AllSent());
  CheckReplies(browserSide.AllSent(), fixture.Methods, fixture.Aborted);
  return 0;
}
