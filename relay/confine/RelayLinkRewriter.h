#ifndef RELAY_CONFINE_RELAYLINKREWRITER_H
#define RELAY_CONFINE_RELAYLINKREWRITER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "relay/origin/RelayOrigin.h"

// Keeps a browser on the relay while it shows a relayed page: the absolute URLs of the
// target's own origin in a text/html or text/css body become root-relative paths, which the
// browser then fetches from the relay instead of from the target itself.
//
// A URL is taken when it is written "http://host", "https://host" (the target's scheme) or
// protocol-relative "//host", with the target's host in any letter case and the target's port
// (written, or left out when it is the scheme's own), and it ends there or goes on with a
// path, query or fragment. It is read as a browser reads it: tabs and line breaks in its
// scheme and authority dropped, "\" for "/", any run of slashes after the scheme as "//",
// and the port as the value of its digits, leading zeros and all (up to 16 such characters
// beyond the shortest writing in all). It must stand where a page puts a link: after a quote, a
// backquote,
// "=", "(", "," or ";" (blanks and control characters between them allowed, as browsers drop
// them in front of a URL), as in attribute values, url(...) in
// styles, script strings, srcset lists and a refresh's "0; url=..."; the same text in the
// running text of a page is what the reader sees, and stays. "http://host.evil/",
// "http://host@evil/" and other origins stay as they are.
//
// The body comes in pieces as it arrives. Each Feed gives back the rewritten text up to where
// a URL may still go on in the next piece; that short tail (at most MaxHeldBytes) waits for
// the next Feed, so a URL split between two reads is still found. Finish gives back the rest.
// One rewriter serves one body. Not thread safe.
class TRelayLinkRewriter {
 public:
  explicit TRelayLinkRewriter(TRelayOrigin ATarget);

  std::string Feed(std::string_view APiece);
  std::string Finish();

  // The most bytes a Feed holds back: a URL's scheme, the target's host and a port, the
  // characters it may have beyond them, and the character after them.
  std::size_t MaxHeldBytes() const { return FTarget.Host.size() + 17 + kMaxExtraBytes; }
  // The bytes held back now.
  std::size_t HeldBytes() const { return FHeld.size(); }

 private:
  // How many characters a URL of the target's origin may have beyond its shortest writing
  // (tabs and line breaks, slashes after the first two, leading zeros of the port) and still
  // be found: a URL is decided within a short tail of the body.
  static constexpr std::size_t kMaxExtraBytes = 16;

  enum class TMatch { mNone, mNeedMore, mFound };
  struct TMatchResult {
    TMatch Kind = TMatch::mNone;
    std::size_t End = 0;      // where the path, query or fragment (or the text after) begins
    const char* Prefix = "";  // written before it
  };

  std::string Rewrite(bool AFinal);
  TMatchResult MatchAt(std::string_view AText, std::size_t AStart, bool AFinal) const;

  TRelayOrigin FTarget;
  std::string FHeld;             // the text not yet given back
  char FLastSignificant = '\0';  // the last character before FHeld that is not a blank
};

// The Location to give the browser for a redirect from the target: ALocation as a path on the
// relay when it points at ATarget's origin, written absolute ("http://host/next", the default
// port written or not, any letter case of the host), protocol-relative ("//host/next") or as a
// reference relative to ARequestPath, the path and query the target was asked for ("next",
// "../next", "?page=2"); nothing when it points at another origin or is empty. The path always
// begins with a single "/", so the browser cannot read it as the address of another host.
std::optional<std::string> RelayLocation(const TRelayOrigin& ATarget, std::string_view ARequestPath,
                                         std::string_view ALocation);

// Whether a body of AContentType (a Content-Type value, parameters allowed) is rewritten:
// text/html and text/css, in any letter case. Every other type passes byte for byte.
bool IsRewrittenContentType(std::string_view AContentType);

#endif  // RELAY_CONFINE_RELAYLINKREWRITER_H
