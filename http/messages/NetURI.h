#ifndef HTTP_MESSAGES_NETURI_H
#define HTTP_MESSAGES_NETURI_H

// URLs split into their parts and joined back, and the decoding of percent-escaped URL text.
// There is no URL encoder: no part of the client or the server percent-encodes text.

#include <optional>
#include <string>
#include <string_view>

#include "util/NetException.h"

// A URL that cannot be composed: "Protocol field is empty" or "Host field is empty".
class ENetURIException : public ENetException {
 public:
  using ENetException::ENetException;
};

// A URL split into its parts. Every part is a byte string kept as written (no decoding, the
// port is not converted to a number). Writing a part changes only that part; URIText is
// brought up to date by GetURIText or a new SetURIText.
//
// An object belongs to one thread at a time; DecodeURLText is re-entrant.
class TNetURI {
 public:
  // An empty URI; a non-empty AURI is parsed as by SetURIText.
  explicit TNetURI(const std::string& AURI = {});

  std::string FileName;  // last path segment, without query and fragment
  std::string Protocol;  // the scheme as written, without "://"
  std::string Port;      // as written, may be empty
  std::string Path;      // up to and including the last "/" before the query
  std::string Host;      // host name or address as written (cut at its first ":")
  std::string Fragment;  // the text after "#", without it
  std::string Username;
  std::string Password;
  std::string Query;  // with its leading "?" (or "="), without the fragment

  // Stores the full composition (user info and fragment included) as URIText and returns
  // the short one (neither): the absolute target sent through an HTTP proxy. Raises
  // ENetURIException when the protocol or the host is empty.
  std::string GetURIText();
  // Clears every part and parses AURI. Never fails: missing parts stay empty.
  //
  // An absolute URL starts with a scheme (letters, digits, "+", "-" and ".") followed by
  // "://"; a "://" anywhere else (as in "/login?next=http://x") leaves the text a relative
  // reference. The authority ends at the first "/", "?" or "#", so nothing in the path,
  // query or fragment can move the host. The user info ends at the last "@" of the
  // authority. A "#" ends the file name and the query: what
  // follows it is the fragment, a "?" included.
  void SetURIText(const std::string& AURI);
  // The last text assigned or composed.
  const std::string& URIText() const { return FURIText; }

  // Protocol "://" [user [":" password] "@"] host [":" port] path file name query
  // ["#" fragment]. Raises ENetURIException "Protocol field is empty" (tested first) or
  // "Host field is empty"; the parts are not changed.
  std::string ComposeURI(bool IncludeUserInfo, bool IncludeFragment) const;

  // Turns every backslash into "/" in place. Texts here carry no multi-byte code page, so
  // no byte is the lead byte of a character whose trail byte could equal a backslash.
  static void NormalizeSlashes(std::string& APath);

  // "+" becomes a blank, then every "%" with two hexadecimal digits becomes that byte
  // (1..255). An escape whose digits are not hexadecimal, or that encodes 0, is dropped as
  // a whole (the "%" and up to two characters after it); nothing raises.
  static std::string DecodeURLText(const std::string& ASrc);

 private:
  std::string FURIText;
};

// The value of the hexadecimal digit c (either letter case), or -1 for any other character:
// for percent escapes and chunk sizes alike.
int HexDigitValue(char c);

// A request target in absolute form ("http://host:port/path?q", as a browser sends it to a
// proxy): its authority ("host:port" as written) and the same target in origin form
// ("/path?q"; "/" for an empty path).
struct TNetAbsoluteTarget {
  std::string Authority;
  std::string OriginForm;
};
// ATarget's parts when it is in absolute form with the http or https scheme (either letter
// case); none for any other form.
std::optional<TNetAbsoluteTarget> ReadAbsoluteTarget(std::string_view ATarget);

#endif  // HTTP_MESSAGES_NETURI_H
