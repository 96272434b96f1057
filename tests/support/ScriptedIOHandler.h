#ifndef TESTS_SUPPORT_SCRIPTEDIOHANDLER_H
#define TESTS_SUPPORT_SCRIPTEDIOHANDLER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/connection/NetIOHandler.h"
#include "net/connection/NetTCPConnection.h"

// A transport in memory for the tests where the division of the bytes into receives and
// sends is the point: each scripted receive is handed out by exactly one ReceiveInto, so a
// split case stays split however busy the machine is. Every send is recorded.
//
// A scripted step is either bytes (one receive each), the peer's close (0 bytes) or a
// socket error (-1 with that error as the thread's last socket error). With nothing left
// to receive, a readiness wait reports a time-out at once.
class TScriptedIOHandler : public TNetIOHandler {
 public:
  struct TStep {
    std::string Bytes;
    std::int32_t Result = 0;  // > 0: Bytes; 0: close; -1: Error
    std::int32_t Error = 0;
  };
  static TStep Data(const std::string& ABytes) {
    return {ABytes, static_cast<std::int32_t>(ABytes.size()), 0};
  }
  static TStep Close() { return {}; }
  static TStep Failure(std::int32_t AError) { return {std::string(), -1, AError}; }

  // The receives, in order.
  std::deque<TStep> Input;
  // Scripted results of the next sends (0 or -1 with its error); sends beyond them accept
  // up to MaxPerSend bytes.
  std::deque<TStep> SendResults;
  std::int32_t MaxPerSend = 1 << 30;
  // What each send took, and how many bytes each receive asked for.
  std::vector<std::string> Sends;
  std::vector<std::int32_t> Asked;
  bool Connected = true;
  // Runs inside ReceiveInto before the step is handed out (to act as another thread would
  // at that moment).
  std::function<void()> DuringReceive;

  void Receive(const std::vector<std::string>& APieces) {
    for (const std::string& piece : APieces) {
      Input.push_back(Data(piece));
    }
  }
  std::string AllSent() const;

  bool HandlerConnected() override { return Connected; }
  void CloseHandler() override { Connected = false; }
  bool ReadableWithin(std::int32_t Timeout) override;
  // Raises ENetClosedSocket "Disconnected." once closed, as the socket transport does.
  std::int32_t ReceiveInto(void* Buffer, std::int32_t Length) override;
  std::int32_t SendFrom(const void* Buffer, std::int32_t Length) override;
};

// A connection over its own scripted transport.
struct TScriptedConnection {
  TScriptedIOHandler Handler;
  TNetTCPConnection Connection;
  TScriptedConnection() { Connection.SetIOHandler(&Handler); }
};

#endif  // TESTS_SUPPORT_SCRIPTEDIOHANDLER_H
