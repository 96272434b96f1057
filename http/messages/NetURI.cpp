#include "http/messages/NetURI.h"

#include <algorithm>
#include <cstddef>

#include "platform/SysUtils.h"

namespace {

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Position (0-based) of the "://" that ends a scheme at the start of AText, or npos when
// the text does not start with one. A scheme begins with a letter: "0http://h/" or "://h/"
// is a relative reference, whose request target could not be written in absolute form.
std::size_t SchemeEnd(const std::string& AText) {
  const std::size_t pos = AText.find("://");
  if (pos == std::string::npos || pos == 0 || !IsLetter(AText[0])) {
    return std::string::npos;
  }
  for (std::size_t i = 0; i < pos; ++i) {
    if (!IsSchemeChar(AText[i])) {
      return std::string::npos;
    }
  }
  return pos;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

TNetURI::TNetURI(const std::string& AURI) {
  if (!AURI.empty()) {
    SetURIText(AURI);
  }
}

void TNetURI::NormalizeSlashes(std::string& APath) {
  for (char& c : APath) {
    if (c == '\\') {
      c = '/';
    }
  }
}

void TNetURI::SetURIText(const std::string& AURI) {
  FURIText = AURI;
  FileName.clear();
  Protocol.clear();
  Port.clear();
  Path.clear();
  Host.clear();
  Fragment.clear();
  Username.clear();
  Password.clear();
  Query.clear();

  std::string S = AURI;
  NormalizeSlashes(S);

  const std::size_t P = SchemeEnd(S);
  const bool absolute = P != std::string::npos;
  if (absolute) {
    Protocol = S.substr(0, P);
    S.erase(0, P + 3);
    // The authority ends at the first "/" (dropped), "?" or "#" (kept for what follows).
    std::string A;
    const std::size_t end = S.find_first_of("/?#");
    if (end == std::string::npos) {
      A = S;
      S.clear();
    } else {
      A = S.substr(0, end);
      S.erase(0, S[end] == '/' ? end + 1 : end);
    }
    // The user info ends at the last "@": a host name holds none, and a host taken from
    // after the first one could not be written back as it was read.
    std::string U;
    const std::size_t Q = A.rfind('@');
    if (Q != std::string::npos) {
      U = A.substr(0, Q);
      A.erase(0, Q + 1);
    }
    const std::size_t colon = U.find(':');
    Username = U.substr(0, colon);
    if (colon != std::string::npos) {
      Password = U.substr(colon + 1);
    }
    if (Username.empty()) {
      Password.clear();
    }
    const std::size_t portColon = A.find(':');
    Host = A.substr(0, portColon);
    if (portColon != std::string::npos) {
      Port = A.substr(portColon + 1);
    }
  }

  // Query start: the first "?", else the first "=".
  std::size_t Q2 = S.find('?');
  if (Q2 == std::string::npos) {
    Q2 = S.find('=');
  }
  // L: the count of characters up to and including the last "/" before the query.
  const std::size_t lastSlash = Q2 == std::string::npos ? S.rfind('/') : S.rfind('/', Q2);
  const std::size_t L = lastSlash == std::string::npos ? 0 : lastSlash + 1;
  Path = absolute ? "/" + S.substr(0, L) : S.substr(0, L);
  if (Q2 != std::string::npos) {
    FileName = S.substr(0, Q2);
    Query = S.substr(Q2);
  } else {
    FileName = S;
  }
  FileName.erase(0, L);
  if (absolute) {
    // A "#" before the query start begins the fragment, and what looked like the query
    // after it belongs to the fragment too: it never goes to the server as a query.
    const std::size_t hash = FileName.find('#');
    if (hash != std::string::npos) {
      Fragment = FileName.substr(hash + 1) + Query;
      FileName.erase(hash);
      Query.clear();
    }
  }
  if (Fragment.empty()) {
    const std::size_t hash = Query.find('#');
    if (hash != std::string::npos) {
      Fragment = Query.substr(hash + 1);
      Query.erase(hash);
    }
  }
}

std::string TNetURI::ComposeURI(bool IncludeUserInfo, bool IncludeFragment) const {
  if (Protocol.empty()) {
    throw ENetURIException("Protocol field is empty");
  }
  std::string result = Protocol + "://";
  if (IncludeUserInfo && !Username.empty()) {
    result += Username;
    if (!Password.empty()) {
      result += ":" + Password;
    }
    result += "@";
  }
  if (Host.empty()) {
    throw ENetURIException("Host field is empty");
  }
  result += Host;
  if (!Port.empty()) {
    result += ":" + Port;
  }
  result += Path + FileName + Query;
  if (IncludeFragment && !Fragment.empty()) {
    result += "#" + Fragment;
  }
  return result;
}

std::string TNetURI::GetURIText() {
  FURIText = ComposeURI(true, true);
  return ComposeURI(false, false);
}

std::string TNetURI::DecodeURLText(const std::string& ASrc) {
  std::string src = ASrc;
  for (char& c : src) {
    if (c == '+') {
      c = ' ';
    }
  }
  std::string result;
  result.reserve(src.size());
  std::size_t i = 0;
  while (i < src.size()) {
    if (src[i] != '%') {
      result += src[i];
      ++i;
      continue;
    }
    // The escape always spans the "%" and (up to) two more characters.
    const std::size_t digits = std::min<std::size_t>(2, src.size() - i - 1);
    int value = digits == 0 ? -1 : 0;
    for (std::size_t k = 1; k <= digits && value >= 0; ++k) {
      const int h = HexDigitValue(src[i + k]);
      value = h < 0 ? -1 : value * 16 + h;
    }
    if (value >= 1 && value <= 255) {
      result += static_cast<char>(value);
    }
    i += 1 + digits;
  }
  return result;
}

std::optional<TNetAbsoluteTarget> ReadAbsoluteTarget(std::string_view ATarget) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (ATarget.size() <= scheme.size() || LowerCase(ATarget.substr(0, scheme.size())) != scheme) {
      continue;
    }
    const std::size_t end = ATarget.find_first_of("/?#", scheme.size());
    TNetAbsoluteTarget parts;
    parts.Authority = std::string(ATarget.substr(scheme.size(), end - scheme.size()));
    if (end == std::string_view::npos) {
      parts.OriginForm = "/";
    } else {
      parts.OriginForm = (ATarget[end] == '/' ? "" : "/") + std::string(ATarget.substr(end));
    }
    return parts;
  }
  return std::nullopt;
}
