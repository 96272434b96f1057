#ifndef RELAY_CONFINE_RELAYBODYFILTER_H
#define RELAY_CONFINE_RELAYBODYFILTER_H

#include <functional>
#include <optional>
#include <string_view>

#include "relay/confine/RelayContentDecoder.h"
#include "relay/confine/RelayLinkRewriter.h"
#include "relay/origin/RelayOrigin.h"

// The way of one relayed body from the target to the browser. While links are confined to the
// relay, a page or style sheet (IsRewrittenContentType) in a coding the relay can undo
// (ContentCodingOf) is decoded and its links rewritten (TRelayLinkRewriter) as it arrives, and
// goes on decoded; every other body passes byte for byte. Not thread safe; one per body.
class TRelayBodyFilter {
 public:
  using TSink = TRelayContentDecoder::TSink;

  // AContentType and AContentEncoding are the target's headers.
  TRelayBodyFilter(const TRelayOrigin& ATarget, std::string_view AContentType,
                   std::string_view AContentEncoding, bool AConfined);

  // Whether the body changes on its way. Then the target's Content-Length and
  // Content-Encoding do not go on with it: the browser gets a decoded body of a length that
  // is known only at its end.
  bool Rewrites() const { return FRewriter.has_value(); }

  // The next piece of the body; what goes on to the browser is handed to ASink (nothing, or
  // pieces that are never empty). Raises ERelayContentError for a damaged compressed body.
  void Feed(std::string_view APiece, const TSink& ASink);
  // The end of the body: what was held back goes to ASink. Raises ERelayContentError when a
  // compressed body was cut short.
  void Finish(const TSink& ASink);

 private:
  std::optional<TRelayContentDecoder> FDecoder;  // with FRewriter only
  std::optional<TRelayLinkRewriter> FRewriter;
};

#endif  // RELAY_CONFINE_RELAYBODYFILTER_H
