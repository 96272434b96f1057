#ifndef RELAY_HANDLER_RELAYWEBSOCKET_H
#define RELAY_HANDLER_RELAYWEBSOCKET_H

// A WebSocket through the relay. The browser's handshake is made anew toward the target, over
// a connection of its own (TRelayTunnels: in the clear for an "http://" target, over TLS for
// an "https://" one, through the SOCKS proxy when one is set), with the relay's identity, the
// cookie store's cookies and the Origin put onto the target's; the target's 101 goes back to
// the browser with its WebSocket headers, and from then on the tunnel carries the bytes both
// ways until either side closes. Any other answer of the target is passed on, and the
// connection closes.

#include <cstdint>
#include <exception>
#include <string>

#include "relay/clients/RelayTunnel.h"
#include "relay/origin/RelayOrigin.h"
#include "util/NetException.h"

class TNetHTTPRequestInfo;
class TNetHTTPResponseInfo;

// The target's answer to the handshake cannot be read as one: not HTTP, or a head over the
// limits.
class ERelayWebSocketError : public ENetException {
 public:
  using ENetException::ENetException;
};

// Whether ARequest asks to become a WebSocket: a GET whose Upgrade header names "websocket"
// and whose Connection header holds the token "upgrade", in any letter case and among other
// tokens ("keep-alive, Upgrade").
bool IsWebSocketUpgrade(const TNetHTTPRequestInfo& ARequest);

// What the handshake toward the target is made of besides the browser's WebSocket headers.
struct TRelayWebSocketValues {
  TRelayOrigin Target;        // the target's origin
  std::string RequestTarget;  // the browser's request target ("/chat?room=1"); "" is "/"
  std::string UserAgent;      // the identity, in the bytes it is sent with
  bool WithOrigin = false;    // an Origin goes to the target: its own origin
  // With WithOrigin: the Origin sent, the real origin of the page that opens the socket (one
  // of the site's other origins under its name); "" is the target's own.
  std::string Origin;
};

// The handshake request for the target, whole, as it goes on the wire: the request line, Host
// (the target's), Upgrade and Connection, the browser's Sec-WebSocket-Key, -Version, -Protocol
// and -Extensions as they came, User-Agent (the identity), Origin (the target's own, with
// WithOrigin) and ACookie as Cookie (when not empty). Nothing else of the browser's headers
// goes: not its cookies, not its address, not its client hints.
std::string WebSocketHandshake(const TNetHTTPRequestInfo& ABrowser,
                               const TRelayWebSocketValues& AValues, const std::string& ACookie);

// How a WebSocket ended up.
enum class TRelayWebSocketStep {
  wsNoAnswer,  // the connection or the handshake failed before an answer: Failure says why
  wsTimedOut,  // the target did not answer in time
  wsAnswered,  // the target answered, but with no WebSocket: the answer's fields tell how
  wsCarried,   // the target took it: the 101 went to the browser, and Carried says what followed
};

struct TRelayWebSocketResult {
  TRelayWebSocketStep Step = TRelayWebSocketStep::wsNoAnswer;
  std::string Failure;
  std::exception_ptr FailureCause;  // the failure itself, when there was one
  // The target's answer (wsAnswered, wsCarried): its status line and code, and for one that
  // is no WebSocket, its Content-Type and body (at most kMaxWebSocketRefusalBody bytes, and
  // only when its Content-Length says so).
  std::string StatusLine;
  std::int32_t StatusCode = 0;
  std::string ContentType;
  std::string Body;
  TRelayCarried Carried;  // wsCarried
};

// The most of a refusing answer's body that passes on; a longer one is left unread.
inline constexpr std::int64_t kMaxWebSocketRefusalBody = std::int64_t{64} * 1024;
// The most header lines, and bytes, of the target's answer head.
inline constexpr std::int32_t kMaxWebSocketAnswerLines = 100;
inline constexpr std::int64_t kMaxWebSocketAnswerBytes = std::int64_t{64} * 1024;

// The WebSocket of the browser's ABrowser through a tunnel of ATunnels: opens the tunnel,
// sends the handshake, reads the answer's head (the cookie store takes its Set-Cookie, as it
// does a page's), and on a 101 that names "websocket" writes AReply's 101 head with the
// target's Sec-WebSocket-Accept, -Protocol and -Extensions and carries the bytes until the
// WebSocket ends (AReply's connection closes after it). Any other outcome leaves AReply
// unwritten for the caller. Never raises for the target's failures; the tunnel is given back
// before it returns.
TRelayWebSocketResult RelayWebSocketExchange(TRelayTunnels& ATunnels,
                                             const TRelayWebSocketValues& AValues,
                                             const TNetHTTPRequestInfo& ABrowser,
                                             TNetHTTPResponseInfo& AReply);

#endif  // RELAY_HANDLER_RELAYWEBSOCKET_H
