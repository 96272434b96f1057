/*
 * Supplies scripted bytes to the code under test, records what it sends, and checks that recorded
 * HTTP traffic is well formed. Script cuts text into queue entries, ReceiveInto drains them from
 * the front, and SendFrom keeps each send until AllSent joins them for a checker. The checkers
 * walk one wire string with a position: TakeHead validates a head and moves the position past it,
 * AnnouncedLength then says how many body bytes to skip. Broken rules end in FuzzFail, which does
 * not return, so later code may rely on the earlier checks.
 */
#include "fuzz/support/FuzzWire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/connection/NetConnectionException.h"

std::string TMemoryIOHandler::AllSent() const {
  std::string all;
  for (const std::string& send : Sends) {
    all += send;
  }
  return all;
}

std::string TMemoryIOHandler::Unread() const {
  std::string all;
  for (const std::string& piece : Input) {
    all += piece;
  }
  return all;
}

bool TMemoryIOHandler::ReadableWithin(std::int32_t /*Timeout*/) {
  if (!Connected) {
    throw ENetConnClosedGracefully();
  }
  // A queued close also counts as readable, because its empty entry keeps Input non-empty; the
  // following receive then reports it as 0 bytes.
  return !Input.empty();
}

std::int32_t TMemoryIOHandler::ReceiveInto(void* Buffer, std::int32_t Length) {
  if (!Connected) {
    throw ENetClosedSocket();
  }
  // Both an exhausted queue and a close entry return 0. The close entry is removed as it is
  // reported, so whatever is queued behind it becomes the next receive.
  if (Input.empty() || Input.front().empty()) {
    if (!Input.empty()) {
      Input.pop_front();
    }
    return 0;
  }
  std::string& piece = Input.front();
  // One receive never joins two entries, which keeps the scripted cuts visible to the reader. With
  // a 5-byte entry and Length 3, it returns 3 and leaves 2 bytes at the front for the next call.
  const std::size_t n = std::min(static_cast<std::size_t>(Length), piece.size());
  piece.copy(static_cast<char*>(Buffer), n);
  piece.erase(0, n);
  if (piece.empty()) {
    Input.pop_front();
  }
  return static_cast<std::int32_t>(n);
}

std::int32_t TMemoryIOHandler::SendFrom(const void* Buffer, std::int32_t Length) {
  if (!Connected) {
    throw ENetClosedSocket();
  }
  Sends.emplace_back(static_cast<const char*>(Buffer), static_cast<std::size_t>(Length));
  return Length;
}

void TFuzzTarget::ConnectTo(const std::string& /*Host*/, std::int32_t /*Port*/,
                            const std::string& /*BoundIP*/, std::int32_t /*BoundPort*/,
                            std::int32_t /*BoundPortLow*/, std::int32_t /*BoundPortHigh*/,
                            std::int32_t /*Timeout*/) {
  ++Connects;
  Connected = true;
  // Bytes left unread from the previous connection must not leak into this one. Sends is kept, so
  // AllSent covers the requests of all connections in order.
  Input.clear();
  std::string bytes;
  if (!Connections.empty()) {
    bytes = std::move(Connections.front());
    Connections.pop_front();
  }
  // When the script has run out, bytes is still empty and only the close entry is queued.
  Script(*this, bytes, Split, true);
}

void FuzzFail(const std::string& AWhat, const std::string& AWire) {
  std::fprintf(stderr, "FUZZ FAULT: %s\n--- wire (%zu bytes) ---\n", AWhat.c_str(), AWire.size());
  // Written by length rather than as a C string, since the wire may contain NUL. Only the first
  // 4096 bytes are shown, while the count above gives the full size.
  std::fwrite(AWire.data(), 1, std::min<std::size_t>(AWire.size(), 4096), stderr);
  std::fprintf(stderr, "\n---\n");
  std::abort();
}

std::vector<std::string> SplitOn(const std::string& AText, const std::string& ASeparator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = AText.find(ASeparator, start);
    if (at == std::string::npos) {
      // The rest is always added, even when empty, so the result has at least one piece and
      // callers may read element 0 unchecked.
      pieces.push_back(AText.substr(start));
      return pieces;
    }
    pieces.push_back(AText.substr(start, at - start));
    start = at + ASeparator.size();
  }
}

void Script(TMemoryIOHandler& AHandler, const std::string& ABytes, std::size_t ASplit,
            bool AClose) {
  // The step must not be 0 or the loop would not advance. Ten bytes with ASplit 3 give entries of
  // 3, 3, 3 and 1; with ASplit 0 they give one entry of 10.
  const std::size_t step = ASplit == 0 ? std::max<std::size_t>(ABytes.size(), 1) : ASplit;
  for (std::size_t at = 0; at < ABytes.size(); at += step) {
    AHandler.Input.push_back(ABytes.substr(at, step));
  }
  if (AClose) {
    AHandler.Input.emplace_back();  // the close
  }
}

namespace {

bool IsTokenChar(unsigned char C) {
  return std::isalnum(C) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(C)) != std::string_view::npos;
}

// The lines of the head that begins at VPos (without their CRLF), VPos moved past its
// blank line. Aborts when the head does not end.
std::vector<std::string> TakeHead(const std::string& AWire, std::size_t& VPos) {
  const std::size_t end = AWire.find("\r\n\r\n", VPos);
  if (end == std::string::npos) {
    FuzzFail("a head without its blank line", AWire);
  }
  std::vector<std::string> lines = SplitOn(AWire.substr(VPos, end - VPos), "\r\n");
  VPos = end + 4;
  for (const std::string& line : lines) {
    // The explicit length 3 keeps the NUL in the search set. Pairs of CR and LF were used up by
    // the split, so what is found here is a stray one.
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      FuzzFail("CR, LF or NUL inside a line: " + line, AWire);
    }
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == ' ' || line[0] == '\t') {
      FuzzFail("a header line that is empty or begins with a blank", AWire);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      FuzzFail("a header line without a name: " + line, AWire);
    }
    for (std::size_t c = 0; c < colon; ++c) {
      if (!IsTokenChar(static_cast<unsigned char>(line[c]))) {
        FuzzFail("a header name that is not a token: " + line, AWire);
      }
    }
  }
  return lines;
}

// The value of the header AName (letter case ignored) among the header lines, and whether
// there is one.
bool FindHeader(const std::vector<std::string>& ALines, const std::string& AName,
                std::string& VValue) {
  for (std::size_t i = 1; i < ALines.size(); ++i) {
    const std::string& line = ALines[i];
    // The size test comes first because the index and the comparison both read AName.size()
    // characters into the line. The first matching header wins when a name is repeated.
    if (line.size() > AName.size() && line[AName.size()] == ':' &&
        std::equal(AName.begin(), AName.end(), line.begin(), [](char A, char B) {
          return std::tolower(static_cast<unsigned char>(A)) ==
                 std::tolower(static_cast<unsigned char>(B));
        })) {
      VValue = line.substr(AName.size() + 1);
      VValue.erase(0, VValue.find_first_not_of(" \t"));
      // For an all-blank value npos + 1 wraps to 0, so the value ends up empty.
      VValue.erase(VValue.find_last_not_of(" \t") + 1);
      return true;
    }
  }
  return false;
}

// The body length that the head announces; -1 without Content-Length. Aborts on a
// Content-Length that is not decimal digits.
std::int64_t AnnouncedLength(const std::vector<std::string>& ALines, const std::string& AWire) {
  std::string value;
  if (!FindHeader(ALines, "Content-Length", value)) {
    return -1;
  }
  // At most 12 digits are accepted, which keeps std::stoll below from overflowing.
  if (value.empty() || value.size() > 12 || !std::all_of(value.begin(), value.end(), [](char C) {
        return std::isdigit(static_cast<unsigned char>(C)) != 0;
      })) {
    FuzzFail("a Content-Length that is not a number: " + value, AWire);
  }
  return std::stoll(value);
}

// "scheme://...": the absolute form that a request to a proxy carries (any scheme; the
// proxy decides which it serves).
bool IsAbsoluteForm(const std::string& ATarget) {
  const std::size_t colon = ATarget.find("://");
  if (colon == std::string::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(ATarget[0])) == 0) {
    return false;
  }
  return std::all_of(
      ATarget.begin(), ATarget.begin() + static_cast<std::ptrdiff_t>(colon), [](char C) {
        return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '+' || C == '-' || C == '.';
      });
}

bool IsVersion(const std::string& AText) {
  return AText == "HTTP/1.0" || AText == "HTTP/1.1";
}

}  // namespace

void CheckRequests(const std::string& AWire, bool AAbsoluteAllowed) {
  std::size_t pos = 0;
  while (pos < AWire.size()) {
    const std::vector<std::string> lines = TakeHead(AWire, pos);
    // Doubled blanks are caught by the count: "GET  / HTTP/1.1" splits into four words, one of
    // them empty.
    const std::vector<std::string> words = SplitOn(lines[0], " ");
    if (words.size() != 3 || words[0].empty() || !IsVersion(words[2]) ||
        !std::all_of(words[0].begin(), words[0].end(),
                     [](char C) { return C >= 'A' && C <= 'Z'; })) {
      FuzzFail("a request line that is not METHOD SP target SP version: " + lines[0], AWire);
    }
    const std::string& target = words[1];
    const bool absolute = AAbsoluteAllowed && IsAbsoluteForm(target);
    // CONNECT names a host and port instead of a path, so its target is exempt from the leading
    // "/".
    const bool authority = AAbsoluteAllowed && words[0] == "CONNECT";
    if (target.empty() || (target[0] != '/' && !absolute && !authority)) {
      FuzzFail("a request target that does not begin with \"/\": " + target, AWire);
    }
    const std::int64_t length = AnnouncedLength(lines, AWire);
    if (length > 0) {
      // TakeHead leaves pos at or before the end of the wire, so the unsigned subtraction cannot
      // wrap.
      if (static_cast<std::uint64_t>(length) > AWire.size() - pos) {
        FuzzFail("a request body shorter than its Content-Length", AWire);
      }
      pos += static_cast<std::size_t>(length);
    }
  }
}

void CheckReplies(const std::string& AWire, const std::vector<std::string>& AMethods,
                  bool ALastCut) {
  std::size_t pos = 0;
  // Index into AMethods; it advances on final replies only, so a 100 before a 200 does not shift
  // the pairing with the requests.
  std::size_t final = 0;
  while (pos < AWire.size()) {
    const std::vector<std::string> lines = TakeHead(AWire, pos);
    const std::string& status = lines[0];
    // "HTTP/1.x NNN text": the text may be empty, the blank before it is there.
    if (status.size() < 13 || !IsVersion(status.substr(0, 8)) || status[8] != ' ' ||
        status[9] < '1' || status[9] > '5' ||
        std::isdigit(static_cast<unsigned char>(status[10])) == 0 ||
        std::isdigit(static_cast<unsigned char>(status[11])) == 0 || status[12] != ' ') {
      FuzzFail("a status line that is not \"HTTP/1.x NNN text\": " + status, AWire);
    }
    const std::int32_t code = std::stoi(status.substr(9, 3));
    if (code / 100 == 1) {
      continue;
    }
    const std::string method = final < AMethods.size() ? AMethods[final] : "GET";
    ++final;
    const std::int64_t length = AnnouncedLength(lines, AWire);
    // These replies may announce a length yet send no body, so the next head is expected right
    // here. The length was still parsed above, so a malformed one aborts even for HEAD.
    if (method == "HEAD" || code == 204 || code == 304) {
      continue;
    }
    if (length < 0) {
      return;  // ends with the close
    }
    if (static_cast<std::uint64_t>(length) > AWire.size() - pos) {
      if (ALastCut) {
        return;  // the reset ended the wire in the middle of this body
      }
      FuzzFail("a reply body shorter than its Content-Length", AWire);
    }
    pos += static_cast<std::size_t>(length);
  }
}
