#ifndef FUZZ_SUPPORT_FUZZWIRE_H
#define FUZZ_SUPPORT_FUZZWIRE_H

// What the fuzz targets of the request path share: a peer in memory for the client's
// connections, and the checks of the messages that go out on the wire. A check that fails
// prints what it found and aborts, so libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/connection/NetIOHandler.h"

// A peer in memory: each receive hands out the front of Input (an empty entry is the
// peer's close), and every send is recorded. With nothing left to receive, a readiness
// wait reports a time-out at once, so nothing here ever waits.
class TMemoryIOHandler : public TNetIOHandler {
 public:
  std::deque<std::string> Input;
  std::vector<std::string> Sends;
  bool Connected = true;

  std::string AllSent() const;
  // The bytes not received yet.
  std::string Unread() const;

  bool HandlerConnected() override { return Connected; }
  void CloseHandler() override { Connected = false; }
  bool ReadableWithin(std::int32_t Timeout) override;
  std::int32_t ReceiveInto(void* Buffer, std::int32_t Length) override;
  std::int32_t SendFrom(const void* Buffer, std::int32_t Length) override;
};

// The target of an HTTP client in memory: each connect takes the next scripted connection
// (its bytes, in receives of at most Split bytes, then the peer's close); a connect beyond
// the script finds a peer that closes at once.
class TFuzzTarget : public TMemoryIOHandler {
 public:
  TFuzzTarget() { Connected = false; }

  std::deque<std::string> Connections;
  std::size_t Split = 0;  // 0: each connection's bytes in one receive
  std::int32_t Connects = 0;

  void ConnectTo(const std::string& Host, std::int32_t Port, const std::string& BoundIP,
                 std::int32_t BoundPort, std::int32_t BoundPortLow, std::int32_t BoundPortHigh,
                 std::int32_t Timeout) override;
};

// Reports the fault and aborts.
[[noreturn]] void FuzzFail(const std::string& AWhat, const std::string& AWire);

// AText cut at every ASeparator (no piece dropped).
std::vector<std::string> SplitOn(const std::string& AText, const std::string& ASeparator);

// Queues ABytes on AHandler in receives of at most ASplit bytes (0: one receive), then the
// peer's close when AClose.
void Script(TMemoryIOHandler& AHandler, const std::string& ABytes, std::size_t ASplit, bool AClose);

// Every request head in AWire (the bytes a client sent, heads and bodies by their
// Content-Length) is well formed: one request line "METHOD SP target SP HTTP/1.x" whose
// target begins with "/" (or is "scheme://..." when AAbsoluteAllowed), then header lines
// "name: value" of which none begins with a blank, none holds CR, LF or NUL, and a blank
// line at the end. Aborts otherwise.
void CheckRequests(const std::string& AWire, bool AAbsoluteAllowed = false);

// The replies in AWire (what the server sent) follow one another as HTTP/1.x messages:
// each begins with a status line "HTTP/1.x NNN text", its header lines are whole lines
// without CR, LF or NUL inside and none begins with a blank, and its body is as long as
// its Content-Length says; 1xx replies and the replies to HEAD (AMethods gives the method
// of each final reply in order; a reply past its end is taken as one to GET) carry no
// body. A reply without Content-Length ends the wire. With ALastCut the connection was
// ended with a reset after the last reply's head, so that reply's body may be short.
// Aborts otherwise.
void CheckReplies(const std::string& AWire, const std::vector<std::string>& AMethods,
                  bool ALastCut = false);

#endif  // FUZZ_SUPPORT_FUZZWIRE_H
