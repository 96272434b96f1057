#ifndef RELAY_ASSEMBLY_TESTS_RELAYENDTOENDSUPPORT_H
#define RELAY_ASSEMBLY_TESTS_RELAYENDTOENDSUPPORT_H

// The relay on loopback for end-to-end tests: an assembly whose target is a scripted target
// (or nginx), a browser on a raw socket, and readers of the messages that come back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/assembly/RelayAssembly.h"
#include "tests/support/LoopbackPeer.h"

// The headers that keep the browser on the relay, on every reply while links are confined.
inline const std::string kPolicyHeaders =
    "Content-Security-Policy: default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; "
    "form-action 'self'; frame-ancestors 'self'; base-uri 'self'\r\nReferrer-Policy: "
    "same-origin\r\n";

// An assembly on a free loopback port whose target is 127.0.0.1:ATargetPort.
class TRunningRelay {
 public:
  explicit TRunningRelay(std::int32_t ATargetPort) {
    Settings.SetTargetHost("127.0.0.1");
    Settings.SetTargetPort(std::to_string(ATargetPort));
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
  std::string URL(const std::string& APath) const { return "http://" + HostHeader() + APath; }
  // The Host a browser sends for the relay.
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(Relay.ListeningPort()); }
  // The Host a browser sends for the target's origin name of the identity (a browser comes
  // there when it opens the relay's address).
  std::string NameHost() const {
    TRelayOrigin target;
    target.Host = Settings.TargetHost();
    target.Port = std::stoi(Settings.TargetPort());
    return Relay.OriginNames()->Name(target).value_or("") + ":" +
           std::to_string(Relay.ListeningPort());
  }

  TRelaySettingsStore Settings;
  TRelayAssembly Relay{Settings};
};

// A 200 answer of the target with ABody as text/plain.
inline TTargetReply Page(const std::string& ABody, const std::string& AExtraHeaders = "") {
  return {"HTTP/1.1 200 OK\r\nServer: scripted/1\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(ABody.size()) + "\r\n" + AExtraHeaders + "\r\n" + ABody,
          false};
}

// A browser on a raw socket: sends ABytes to 127.0.0.1:APort and returns everything that
// comes back until the server closes (at most 10 s).
inline std::string RawExchange(std::int32_t APort, const std::string& ABytes) {
  bool reached = false;
  std::string reply = LoopbackExchange(APort, ABytes, 10000, &reached);
  if (!reached) {
    ADD_FAILURE() << "the raw browser cannot reach port " << APort;
  }
  return reply;
}

// ARequest with "Connection: close" after its request line, for a raw browser that reads its
// reply to the close (RawExchange) in a test that is not about kept connections.
inline std::string Closing(std::string ARequest) {
  ARequest.insert(ARequest.find("\r\n") + 2, "Connection: close\r\n");
  return ARequest;
}

// The lines of a message head (up to the blank line), without their CR LF.
inline std::vector<std::string> HeadLines(const std::string& AMessage) {
  std::vector<std::string> lines;
  const std::size_t end = AMessage.find("\r\n\r\n");
  const std::string head = AMessage.substr(0, end);
  std::size_t start = 0;
  while (start <= head.size()) {
    const std::size_t next = head.find("\r\n", start);
    lines.push_back(
        head.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) {
      break;
    }
    start = next + 2;
  }
  return lines;
}

// The header AName of a message's head ("" when it has none).
inline std::string HeaderOf(const std::string& AMessage, const std::string& AName) {
  for (const std::string& line : HeadLines(AMessage)) {
    if (line.rfind(AName + ": ", 0) == 0) {
      return line.substr(AName.size() + 2);
    }
  }
  return "";
}

// Whether a message's head has a header AName.
inline bool HasHeader(const std::string& AMessage, const std::string& AName) {
  for (const std::string& line : HeadLines(AMessage)) {
    if (line.rfind(AName + ":", 0) == 0) {
      return true;
    }
  }
  return false;
}

// The body of a message: everything after its head.
inline std::string BodyOf(const std::string& AMessage) {
  const std::size_t end = AMessage.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : AMessage.substr(end + 4);
}

// The request line's target of a request head.
inline std::string TargetOf(const std::string& AHead) {
  const std::size_t first = AHead.find(' ');
  return AHead.substr(first + 1, AHead.find(' ', first + 1) - first - 1);
}

#endif  // RELAY_ASSEMBLY_TESTS_RELAYENDTOENDSUPPORT_H
