#ifndef RELAY_CONFINE_RELAYBODYFILTER_H
#define RELAY_CONFINE_RELAYBODYFILTER_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/confine/RelayCharset.h"
#include "relay/confine/RelayContentDecoder.h"
#include "relay/confine/RelayLinkRewriter.h"
#include "relay/confine/RelayURLMap.h"
#include "relay/origin/RelayOrigin.h"

// The way of one relayed body from the target to the browser. While links are confined to the
// relay, a text whose links the relay rewrites (RewrittenTextKind) in a coding the relay can
// undo (ContentCodingOf) is decoded, turned into UTF-8 when it is in UTF-16
// (TRelayTextDecoder), and its links rewritten as the map says (TRelayLinkRewriter) as it
// arrives, and goes on decoded; every other body passes byte for byte. Not thread safe; one
// per body.
class TRelayBodyFilter {
 public:
  using TSink = TRelayContentDecoder::TSink;

  // APage is the origin the body comes from (the scheme of its protocol-relative URLs);
  // AContentType and AContentEncoding are its headers. AInsert, when not empty, goes first
  // into an HTML page (see TRelayLinkRewriter). AMap outlives the filter.
  TRelayBodyFilter(const TRelayURLMap& AMap, const TRelayOrigin& APage,
                   std::string_view AContentType, std::string_view AContentEncoding, bool AConfined,
                   std::string AInsert = {});
  // A body of ATarget, the only relayed origin.
  TRelayBodyFilter(const TRelayOrigin& ATarget, std::string_view AContentType,
                   std::string_view AContentEncoding, bool AConfined);

  // Whether the body changes on its way. Then the target's Content-Length and
  // Content-Encoding do not go on with it: the browser gets a decoded body of a length that
  // is known only at its end.
  bool Rewrites() const { return FRewriter.has_value(); }
  // The Content-Type the browser gets instead of the target's, when the filter changes the
  // body's charset (a page the Content-Type says is in UTF-16 goes on in UTF-8); nothing when
  // the target's goes on as it is.
  const std::optional<std::string>& PassedContentType() const { return FPassedContentType; }

  // The next piece of the body; what goes on to the browser is handed to ASink (nothing, or
  // pieces that are never empty). Raises ERelayContentError for a damaged compressed body.
  void Feed(std::string_view APiece, const TSink& ASink);
  // The end of the body: what was held back goes to ASink. Raises ERelayContentError when a
  // compressed body was cut short.
  void Finish(const TSink& ASink);

 private:
  void Start(const TRelayURLMap& AMap, const TRelayOrigin& APage, std::string_view AContentType,
             std::string_view AContentEncoding, bool AConfined, std::string AInsert);

  std::unique_ptr<TRelaySingleOriginMap> FOwnedMap;  // for a body of the one target
  std::optional<TRelayContentDecoder> FDecoder;      // these three with FRewriter only
  std::optional<TRelayTextDecoder> FText;
  std::optional<TRelayLinkRewriter> FRewriter;
  std::optional<std::string> FPassedContentType;
};

#endif  // RELAY_CONFINE_RELAYBODYFILTER_H
