// Writing a server reply: the status line and headers (WriteHeader) and the body
// (WriteContent) of a TNetHTTPResponseInfo, over its peer connection.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "http/cookies/NetCookie.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "http/server/NetHTTPServerException.h"
#include "net/connection/NetTCPConnection.h"
#include "platform/SysUtils.h"

namespace {

// Gathers every write between construction and Finish into one send, unless the caller
// already gathers (the server gathers a whole reply): then the writes join the caller's.
class TWriteGathering {
 public:
  explicit TWriteGathering(TNetTCPConnection& AConnection)
      : FConnection(AConnection), FStarted(AConnection.OutBuffer() == nullptr) {
    if (FStarted) {
      FConnection.StartWriteBuffering(-1);
    }
  }
  ~TWriteGathering() {
    if (FStarted && FConnection.OutBuffer() != nullptr) {
      // Only reached when a write failed: the gathered bytes are dropped with the buffer.
      try {
        FConnection.DiscardWrites();
        FConnection.FinishWriteBuffering();
      } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is on its way
      }
    }
  }
  TWriteGathering(const TWriteGathering&) = delete;
  TWriteGathering& operator=(const TWriteGathering&) = delete;

  void Finish() {
    if (FStarted) {
      FConnection.FinishWriteBuffering();
    }
  }

 private:
  TNetTCPConnection& FConnection;
  bool FStarted;
};

// The status line and a Set-Cookie line as they may go on the wire: CR, LF and NUL, which
// would end the line or the head early or start a header line of their own, become blanks,
// as in the wire form of the header lines.
std::string WireLine(std::string ALine) {
  for (char& c : ALine) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return ALine;
}

}  // namespace

void TNetHTTPResponseInfo::WriteHeader() {
  if (HeaderWritten) {
    throw ENetHTTPHeaderAlreadyWritten();
  }
  HeaderWritten = true;
  if (ContentLength() == -1) {
    if (!BodyText.empty()) {
      SetContentLength(static_cast<std::int64_t>(BodyText.size()));
    } else if (BodyStream() != nullptr) {
      SetContentLength(BodyStream()->Size());
    }
  }
  // With a Realm the challenge page (ComposeHeaders) takes the place of the handler's body,
  // and a length, when one goes out, is the page's: when the handler's body or length
  // would have given one, or when the connection stays open.
  const bool challenge = !Realm.empty();
  // Otherwise a body without a stated length ends where the connection ends: a connection
  // that was to stay open closes after this reply, and the head says so.
  if (ContentLength() == -1 && !challenge && !CloseAfterReply()) {
    SetCloseAfterReply(true);
  }
  ComposeHeaders();
  if (challenge && (ContentLength() != -1 || !CloseAfterReply())) {
    ReleaseBodyStream();
    SetContentLength(static_cast<std::int64_t>(BodyText.size()));
    HeaderLines().SetHeader("Content-Length", IntToStr(ContentLength()));
  }

  TNetTCPConnection& connection = *PeerConnection();
  TWriteGathering gathering(connection);
  connection.WriteLine(WireLine("HTTP/1.1 " + IntToStr(StatusCode()) + " " + StatusText));
  connection.WriteText(HeaderLines().WireText());
  TNetServerCookies& cookies = *Cookies();
  for (std::int32_t i = 0; i < cookies.Count(); ++i) {
    connection.WriteLine(WireLine("Set-Cookie: " + cookies.CookieAt(i)->ServerCookieText()));
  }
  connection.WriteLine("");
  gathering.Finish();
}

void TNetHTTPResponseInfo::WriteContent() {
  if (!HeaderWritten) {
    WriteHeader();
  }
  TNetTCPConnection& connection = *PeerConnection();
  if (!BodyText.empty()) {
    connection.WriteText(BodyText);
    FBodyBytesWritten += static_cast<std::int64_t>(BodyText.size());
  } else if (BodyStream() != nullptr) {
    connection.WriteFromStream(*BodyStream(), true, false, 0);
    FBodyBytesWritten += BodyStream()->Size();
  } else {
    const std::string page =
        "<HTML><BODY><B>" + IntToStr(StatusCode()) + " " + StatusText + "</B></BODY></HTML>";
    connection.WriteLine(page);
    FBodyBytesWritten += static_cast<std::int64_t>(page.size()) + 2;
  }
  BodyText.clear();
  ReleaseBodyStream();
}

void TNetHTTPResponseInfo::WriteBody(const void* AData, std::int64_t ASize) {
  if (!HeaderWritten) {
    WriteHeader();
  }
  if (HeadOnly) {
    return;
  }
  TNetTCPConnection& connection = *PeerConnection();
  const char* data = static_cast<const char*>(AData);
  // One write takes at most 2^31-1 bytes: a longer piece goes in parts.
  constexpr std::int64_t kMaxWrite = std::numeric_limits<std::int32_t>::max();
  while (ASize > 0) {
    const std::int64_t part = std::min(ASize, kMaxWrite);
    connection.WriteBytes(data, static_cast<std::int32_t>(part));
    FBodyBytesWritten += part;
    data += part;
    ASize -= part;
  }
}
