#include "relay/confine/RelayBodyFilter.h"

TRelayBodyFilter::TRelayBodyFilter(const TRelayOrigin& ATarget, std::string_view AContentType,
                                   std::string_view AContentEncoding, bool AConfined) {
  if (!AConfined || !IsRewrittenContentType(AContentType)) {
    return;
  }
  const std::optional<TRelayContentCoding> coding = ContentCodingOf(AContentEncoding);
  if (!coding.has_value()) {
    return;  // a coding the relay cannot undo: its links cannot be read either
  }
  FDecoder.emplace(*coding);
  FRewriter.emplace(ATarget);
}

void TRelayBodyFilter::Feed(std::string_view APiece, const TSink& ASink) {
  if (!FRewriter) {
    if (!APiece.empty()) {
      ASink(APiece);
    }
    return;
  }
  FDecoder->Decode(APiece, [&](std::string_view ADecoded) {
    const std::string out = FRewriter->Feed(ADecoded);
    if (!out.empty()) {
      ASink(out);
    }
  });
}

void TRelayBodyFilter::Finish(const TSink& ASink) {
  if (!FRewriter) {
    return;
  }
  FDecoder->Finish();
  const std::string out = FRewriter->Finish();
  if (!out.empty()) {
    ASink(out);
  }
}
