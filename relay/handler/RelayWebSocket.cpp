#include "relay/handler/RelayWebSocket.h"

#include <exception>
#include <string_view>

#include "http/client/NetCookieManager.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "http/messages/NetHeaderList.h"
#include "http/messages/NetURI.h"
#include "net/connection/NetConnectionException.h"
#include "net/connection/NetTCPConnection.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "relay/handler/RelayHeaderPolicy.h"

namespace {

// Whether the comma-parted tokens of the AName headers of AHeaders hold AToken.
bool HasToken(const TNetHeaderList& AHeaders, const std::string& AName, std::string_view AToken) {
  return ListHoldsToken(JoinedHeaderValues(AHeaders, AName), AToken);
}

// The code of a status line "HTTP/1.1 101 Switching Protocols"; -1 when it has none.
std::int32_t StatusCodeOf(const std::string& AStatusLine) {
  const std::size_t first = AStatusLine.find(' ');
  if (first == std::string::npos) {
    return -1;
  }
  const std::size_t second = AStatusLine.find(' ', first + 1);
  const std::string code = AStatusLine.substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return code.size() == 3 ? StrToIntDef(code, -1) : -1;
}

// One line of the answer's head, by the connection's read time-out (ENetReadTimeout when it
// passes, ENetReadLnMaxLineLengthExceeded for a line over the connection's limit).
std::string ReadHeadLine(TNetTCPConnection& ATarget) {
  std::string line = ATarget.ReadLine("\n", NetUseReadTimeout, -1);
  if (ATarget.LastLineIncomplete()) {
    throw ERelayWebSocketError("The target closed the connection before its answer's head ended.");
  }
  return line;
}

// Reads the head of the target's answer into VResult's status and VHeaders.
void ReadAnswerHead(TNetTCPConnection& ATarget, TRelayWebSocketResult& VResult,
                    TNetHeaderList& VHeaders) {
  VResult.StatusLine = ReadHeadLine(ATarget);
  VResult.StatusCode = StatusCodeOf(VResult.StatusLine);
  if (VResult.StatusLine.compare(0, 5, "HTTP/") != 0 || VResult.StatusCode < 100) {
    throw ERelayWebSocketError("The target's answer to the WebSocket handshake is not HTTP.");
  }
  std::int32_t count = 0;
  std::int64_t bytes = 0;
  for (;;) {
    const std::string line = ReadHeadLine(ATarget);
    if (line.empty()) {
      return;
    }
    bytes += static_cast<std::int64_t>(line.size()) + 2;
    if (++count > kMaxWebSocketAnswerLines || bytes > kMaxWebSocketAnswerBytes) {
      throw ERelayWebSocketError("The head of the target's answer is too large.");
    }
    VHeaders.Add(line);
  }
}

// The body of an answer that is no WebSocket, when its Content-Length states one within
// kMaxWebSocketRefusalBody; else nothing is read.
std::string ReadRefusalBody(TNetTCPConnection& ATarget, const TNetHeaderList& AHeaders) {
  const std::string length = Trim(AHeaders.GetHeader("Content-Length"));
  if (AHeaders.IndexOfHeader("Transfer-Encoding") >= 0 || length.empty() ||
      length.find_first_not_of("0123456789") != std::string::npos || length.size() > 9) {
    return {};
  }
  const std::int64_t size = StrToInt64Def(length, -1);
  if (size <= 0 || size > kMaxWebSocketRefusalBody) {
    return {};
  }
  TStringStream body;
  try {
    ATarget.ReadToStream(body, size);
  } catch (const std::exception&) {
    return {};  // a body cut short is not passed on as if it were whole
  }
  return body.DataString();
}

// Writes the 101 of the browser's AReply with the target's WebSocket headers of AHeaders. The
// connection closes once the WebSocket has ended: no request follows it.
void WriteSwitchingHead(const TNetHeaderList& AHeaders, TNetHTTPResponseInfo& AReply) {
  AReply.SetStatusCode(101);
  AReply.StatusText = "Switching Protocols";
  AReply.SetCloseAfterReply(true);
  AReply.Connection = "Upgrade";
  AReply.ContentType.clear();
  AReply.SetContentLength(-1);
  AReply.Server = Trim(AHeaders.GetHeader("Server"));
  AReply.CustomHeaders().SetHeader("Upgrade", "websocket");
  for (const char* name :
       {"Sec-WebSocket-Accept", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"}) {
    const std::string value = JoinedHeaderValues(AHeaders, name);
    if (!value.empty()) {
      AReply.CustomHeaders().SetHeader(name, value);
    }
  }
  AReply.WriteHeader();
}

}  // namespace

bool IsWebSocketUpgrade(const TNetHTTPRequestInfo& ARequest) {
  return ARequest.Command == "GET" && HasToken(ARequest.HeaderLines(), "Upgrade", "websocket") &&
         HasToken(ARequest.HeaderLines(), "Connection", "upgrade");
}

std::string WebSocketHandshake(const TNetHTTPRequestInfo& ABrowser,
                               const TRelayWebSocketValues& AValues, const std::string& ACookie) {
  const TNetHeaderList& browser = ABrowser.HeaderLines();
  TNetHeaderList lines;
  const auto add = [&lines](const std::string& AName, const std::string& AValue) {
    if (!AValue.empty()) {
      lines.Add(AName + ": " + AValue);
    }
  };
  add("Host", AValues.Target.Authority());
  add("Upgrade", "websocket");
  add("Connection", "Upgrade");
  add("Sec-WebSocket-Key", Trim(browser.GetHeader("Sec-WebSocket-Key")));
  add("Sec-WebSocket-Version", Trim(browser.GetHeader("Sec-WebSocket-Version")));
  add("Sec-WebSocket-Protocol", JoinedHeaderValues(browser, "Sec-WebSocket-Protocol"));
  add("Sec-WebSocket-Extensions", JoinedHeaderValues(browser, "Sec-WebSocket-Extensions"));
  add("User-Agent", AValues.UserAgent);
  if (AValues.WithOrigin) {
    add("Origin", AValues.Origin.empty() ? AValues.Target.Text() : AValues.Origin);
  }
  add("Cookie", ACookie);
  // The lines in their wire form: a CR, LF or NUL in a value can end no line early.
  return "GET " + (AValues.RequestTarget.empty() ? "/" : AValues.RequestTarget) + " HTTP/1.1\r\n" +
         lines.WireText() + "\r\n";
}

TRelayWebSocketResult RelayWebSocketExchange(TRelayTunnels& ATunnels,
                                             const TRelayWebSocketValues& AValues,
                                             const TNetHTTPRequestInfo& ABrowser,
                                             TNetHTTPResponseInfo& AReply) {
  TRelayWebSocketResult result;
  // The cookie store reads the URL as it does a page's of the same path.
  const TRelayOrigin& target = AValues.Target;
  const TNetURI uri(target.Text() +
                    (AValues.RequestTarget.empty() ? std::string("/") : AValues.RequestTarget));
  TNetCookieManager* cookies = ATunnels.Cookies();
  try {
    TRelayTunnelPtr tunnel = ATunnels.Open(target.Host, target.Port, target.Secure);
    TNetTCPConnection& connection = tunnel->Target();
    const std::string cookie =
        cookies != nullptr ? cookies->CookiesForURL(uri, target.Secure) : std::string();
    connection.WriteText(WebSocketHandshake(ABrowser, AValues, cookie));

    TNetHeaderList headers;
    ReadAnswerHead(connection, result, headers);
    if (cookies != nullptr) {
      TStringList values;
      headers.ExtractValues("Set-Cookie", &values);
      for (const std::string& value : values.Lines()) {
        cookies->TakeCookie(value, uri.Host, uri.Path);
      }
    }
    if (result.StatusCode != 101 || !HasToken(headers, "Upgrade", "websocket")) {
      result.Step = TRelayWebSocketStep::wsAnswered;
      result.ContentType = Trim(headers.GetHeader("Content-Type"));
      result.Body = ReadRefusalBody(connection, headers);
      return result;
    }
    result.Step = TRelayWebSocketStep::wsCarried;
    WriteSwitchingHead(headers, AReply);
    result.Carried = tunnel->Carry(*AReply.PeerConnection());
  } catch (const std::exception& E) {
    // The target's connection failed before its answer, or the browser's under the 101 head.
    if (result.Step != TRelayWebSocketStep::wsCarried) {
      result.Step = dynamic_cast<const ENetTimeout*>(&E) != nullptr
                        ? TRelayWebSocketStep::wsTimedOut
                        : TRelayWebSocketStep::wsNoAnswer;
    }
    result.Failure = E.what();
    result.FailureCause = std::current_exception();
  }
  return result;
}
