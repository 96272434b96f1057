#ifndef RELAY_CONFINE_RELAYLINKREWRITER_H
#define RELAY_CONFINE_RELAYLINKREWRITER_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/confine/RelayURLMap.h"
#include "relay/origin/RelayOrigin.h"

// The kinds of text whose links the relay rewrites, by what else than the URLs it reads.
enum class TRelayTextKind {
  tkHTML,    // text/html: tags read (<base href>, a refresh, the inserted text)
  tkMarkup,  // XHTML and SVG: tags read as in HTML, nothing inserted
  tkStyle,   // CSS
  tkScript,  // JavaScript and JSON
  tkXML,     // any other XML: an element's text after ">" is a link too, as in feeds
};

// The kind of a body of AContentType (a Content-Type value, parameters allowed, any letter
// case): text/html; application/xhtml+xml and image/svg+xml; text/css; text/javascript,
// application/javascript, application/json and any +json; text/xml, application/xml and any
// other +xml. Nothing for every other type, which passes byte for byte.
std::optional<TRelayTextKind> RewrittenTextKind(std::string_view AContentType);
// Whether RewrittenTextKind has a value.
bool IsRewrittenContentType(std::string_view AContentType);

// Keeps a browser on the relay while it shows a relayed page: the absolute URLs of relayed
// origins in a body are written as the map says (TRelayURLMap: a root-relative path for the
// page's own origin, the relay address of another relayed origin), so that the browser
// fetches them from the relay instead of from the site itself.
//
// A URL is taken when it is written "http://host" or "https://host" (scheme and host in any
// letter case), or protocol-relative "//host" (read with the page's scheme), with an optional
// port, and it ends there or goes on with a path, query or fragment; its origin is then one
// the map has a replacement for. The ":" and "/" of it may be written as a script writes them
// in a string ("http:\/\/host\/", "\u002F", "\x2F") or as HTML character references
// ("http&#58;//", "&#x2F;", "&sol;", "&colon;"); the rest stays as written, so an escaped
// path stays escaped. It must stand where a page puts a link: after a quote, a backquote,
// "=", "(", "," or ";" (blanks between them allowed), as in attribute values, url(...) and
// image-set(...) in styles, script and JSON strings, srcset lists and a refresh's
// "0; url=..."; in XML after ">" too. The same text in the running text of a page is what the
// reader sees, and stays. "http://host.evil/", "http://host@evil/" and unrelayed origins stay
// as they are.
//
// In HTML, XHTML and SVG a <base href> of an origin the map does not relay, or of another
// scheme, and a refresh (<meta content="0; url=...">) to one, get a "#" before their URL: the
// base then is the page itself, and the refresh stays on the page. In HTML, AInsert (when not
// empty) goes right after the first <head ...> start tag, or, on a page without one, before
// the first element other than <html> (a doctype, comments and <html> stay in front of it);
// at the end of a page without any element.
//
// The body comes in pieces as it arrives. Each Feed gives back the rewritten text up to where
// a URL or tag name may still go on in the next piece; that short tail (at most MaxHeldBytes:
// the map's longest host and a constant) waits for the next Feed, so a URL split between two
// reads is still found. Finish gives back the rest. One rewriter serves one body. Not thread
// safe. AMap outlives the rewriter.
class TRelayLinkRewriter {
 public:
  TRelayLinkRewriter(const TRelayURLMap& AMap, bool APageSecure,
                     TRelayTextKind AKind = TRelayTextKind::tkHTML, std::string AInsert = {});
  // A page of ATarget whose own URLs become root-relative, and no other origin's.
  explicit TRelayLinkRewriter(const TRelayOrigin& ATarget);

  std::string Feed(std::string_view APiece);
  std::string Finish();

  // The most bytes a Feed holds back: a URL's scheme with its ":" and "//" written the longest
  // way, the longest host and a port, and two characters after them.
  std::size_t MaxHeldBytes() const;
  // The bytes held back now.
  std::size_t HeldBytes() const { return FHeld.size(); }

 private:
  enum class TMatch {
    mNone,      // not an http URL
    mNeedMore,  // the next piece decides
    mFound,     // a relayed origin's URL
    mForeign,   // an http URL of an origin the map does not relay
  };
  struct TMatchResult {
    TMatch Kind = TMatch::mNone;
    std::size_t End = 0;      // where the path, query or fragment (or the text after) begins
    std::string Replacement;  // written instead of the scheme and host
  };
  // Where the reader of tags is, in HTML, XHTML and SVG.
  enum class TTagState {
    tsText,
    tsComment,
    tsTagName,
    tsBeforeAttr,
    tsAttrName,
    tsAfterAttrName,
    tsBeforeValue,
    tsValueQuoted,
    tsValueUnquoted
  };
  enum class TTag { tOther, tBase, tMeta };
  enum class TAttr { aOther, aHref, aContent };
  enum class TStep { sGo, sNeedMore };

  std::string Rewrite(bool AFinal);
  TMatchResult MatchAt(std::string_view AText, std::size_t AStart, bool AFinal) const;
  bool IsLinkContext(char c) const;
  // Reads a tag or attribute name starting at APos, when one starts there; sNeedMore when the
  // text ends before it.
  TStep StartTag(std::string_view AText, std::size_t APos, bool AFinal, std::string& VOut,
                 std::size_t& VCopied);
  TStep StartAttr(std::string_view AText, std::size_t APos, bool AFinal);
  void StepTag(char c);
  bool Markup() const {
    return FKind == TRelayTextKind::tkHTML || FKind == TRelayTextKind::tkMarkup;
  }

  std::unique_ptr<TRelaySingleOriginMap> FOwnedMap;  // set when the rewriter made FMap
  const TRelayURLMap* FMap;                          // FOwnedMap, or the caller's
  bool FPageSecure;
  TRelayTextKind FKind;
  std::string FInsert;           // not yet inserted; cleared once it is
  bool FInsertAfterTag = false;  // AInsert goes right after the tag being read
  std::string FHeld;             // the text not yet given back
  char FLastSignificant = '\0';  // the last character before FHeld that is not a blank
  TTagState FState = TTagState::tsText;
  TTag FTag = TTag::tOther;
  TAttr FAttr = TAttr::aOther;
  char FQuote = '\0';      // the quote of the value being read
  std::string FRawTextOf;  // the tag being read opens text that only its end tag ends
  std::string FRawText;    // "script" or "style" while in their text, where "<" is no tag
  std::size_t FValueSignificant = 0;  // characters of it that are not blanks, so far
};

// The Location to give the browser for a redirect from the page APage: ALocation as the map
// puts it when it points at a relayed origin, written absolute ("http://host/next", the
// default port written or not, any letter case of the host) or protocol-relative
// ("//host/next"): for the page's own origin a path on the relay, for another relayed origin
// its relay address and the path; a reference relative to ARequestPath, the path and query
// the page was asked for ("next", "../next", "?page=2"), as a path on the relay; nothing when
// it points at an origin the map does not relay, or is empty. A path always begins with a
// single "/", so the browser cannot read it as the address of another host.
std::optional<std::string> RelayLocation(const TRelayURLMap& AMap, const TRelayOrigin& APage,
                                         std::string_view ARequestPath, std::string_view ALocation);
// The same with ATarget's origin the only relayed one.
std::optional<std::string> RelayLocation(const TRelayOrigin& ATarget, std::string_view ARequestPath,
                                         std::string_view ALocation);

#endif  // RELAY_CONFINE_RELAYLINKREWRITER_H
