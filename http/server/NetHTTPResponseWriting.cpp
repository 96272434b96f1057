// Writing a server reply: the status line and headers (WriteHeader) and the body
// (WriteContent, WriteBody, and FinishBody for the end of a chunked one) of a
// TNetHTTPResponseInfo, over its peer connection.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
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

// Whether a reply with status ACode carries no body, whatever its headers say: an interim
// one, 204 and 304.
bool StatusHasNoBody(std::int32_t ACode) {
  return ACode / 100 == 1 || ACode == 204 || ACode == 304;
}

// The line that starts a chunk of ASize bytes: the size in hexadecimal and a line end.
std::string ChunkSizeLine(std::int64_t ASize) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), ASize, 16).ptr;
  return std::string(digits.data(), end) + "\r\n";
}

// One write takes at most 2^31-1 bytes: a longer piece goes in parts.
constexpr std::int64_t kMaxWrite = std::numeric_limits<std::int32_t>::max();
// A chunk up to this size leaves in one send with its framing; a longer one is sent as it
// is, between its size line and its line end, rather than copied whole into a buffer.
constexpr std::int64_t kMaxGatheredChunk = std::int64_t{64} * 1024;

void WriteRaw(TNetTCPConnection& AConnection, const char* AData, std::int64_t ASize) {
  while (ASize > 0) {
    const std::int64_t part = std::min(ASize, kMaxWrite);
    AConnection.WriteBytes(AData, static_cast<std::int32_t>(part));
    AData += part;
    ASize -= part;
  }
}

// ASize bytes (at least one) as one chunk: its size line, the bytes and a line end.
void WriteChunk(TNetTCPConnection& AConnection, const char* AData, std::int64_t ASize) {
  if (ASize <= kMaxGatheredChunk || AConnection.OutBuffer() != nullptr) {
    TWriteGathering gathering(AConnection);
    AConnection.WriteText(ChunkSizeLine(ASize));
    WriteRaw(AConnection, AData, ASize);
    AConnection.WriteText("\r\n");
    gathering.Finish();
    return;
  }
  AConnection.WriteText(ChunkSizeLine(ASize));
  WriteRaw(AConnection, AData, ASize);
  AConnection.WriteText("\r\n");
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
  // Otherwise a body without a stated length goes in chunks to a client that takes them on
  // a connection that stays open, and else ends where the connection ends: the connection
  // closes after this reply, and the head says so. A reply without a body needs neither.
  FChunkedBody = false;
  if (ContentLength() == -1 && !challenge && !CloseAfterReply() && !HeadOnly &&
      !StatusHasNoBody(StatusCode())) {
    if (ChunkedAllowed) {
      FChunkedBody = true;
    } else {
      SetCloseAfterReply(true);
    }
  }
  ComposeHeaders();
  if (challenge && (ContentLength() != -1 || !CloseAfterReply())) {
    ReleaseBodyStream();
    SetContentLength(static_cast<std::int64_t>(BodyText.size()));
    HeaderLines().SetHeader("Content-Length", IntToStr(ContentLength()));
  }
  if (FChunkedBody) {
    HeaderLines().SetHeader("Transfer-Encoding", "chunked");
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
    if (FChunkedBody) {
      WriteChunk(connection, BodyText.data(), static_cast<std::int64_t>(BodyText.size()));
    } else {
      connection.WriteText(BodyText);
    }
    FBodyBytesWritten += static_cast<std::int64_t>(BodyText.size());
  } else if (BodyStream() != nullptr) {
    const std::int64_t size = BodyStream()->Size();
    if (!FChunkedBody) {
      connection.WriteFromStream(*BodyStream(), true, false, 0);
    } else if (size > 0) {
      connection.WriteText(ChunkSizeLine(size));
      connection.WriteFromStream(*BodyStream(), true, false, 0);
      connection.WriteText("\r\n");
    }
    FBodyBytesWritten += size;
  } else {
    const std::string page =
        "<HTML><BODY><B>" + IntToStr(StatusCode()) + " " + StatusText + "</B></BODY></HTML>\r\n";
    if (FChunkedBody) {
      WriteChunk(connection, page.data(), static_cast<std::int64_t>(page.size()));
    } else {
      connection.WriteText(page);
    }
    FBodyBytesWritten += static_cast<std::int64_t>(page.size());
  }
  BodyText.clear();
  ReleaseBodyStream();
}

void TNetHTTPResponseInfo::WriteBody(const void* AData, std::int64_t ASize) {
  TNetTCPConnection& connection = *PeerConnection();
  // A head still to write goes out together with this first part of the body: one send.
  std::optional<TWriteGathering> together;
  if (!HeaderWritten) {
    together.emplace(connection);
    WriteHeader();
  }
  if (!HeadOnly) {
    WriteBodyPart(connection, static_cast<const char*>(AData), ASize);
  }
  if (together) {
    together->Finish();
  }
}

void TNetHTTPResponseInfo::WriteBodyPart(TNetTCPConnection& AConnection, const char* AData,
                                         std::int64_t ASize) {
  if (!FChunkedBody) {
    // Counted part by part: a failed write leaves the count at what went out before it.
    while (ASize > 0) {
      const std::int64_t part = std::min(ASize, kMaxWrite);
      AConnection.WriteBytes(AData, static_cast<std::int32_t>(part));
      FBodyBytesWritten += part;
      AData += part;
      ASize -= part;
    }
    return;
  }
  // An empty chunk would be the last one.
  if (ASize > 0) {
    WriteChunk(AConnection, AData, ASize);
    FBodyBytesWritten += ASize;
  }
}

void TNetHTTPResponseInfo::FinishBody() {
  if (!FChunkedBody || FBodyFinished) {
    return;
  }
  FBodyFinished = true;
  // The last chunk, and an empty trailer.
  PeerConnection()->WriteText("0\r\n\r\n");
}
