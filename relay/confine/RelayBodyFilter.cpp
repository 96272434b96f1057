#include "relay/confine/RelayBodyFilter.h"

#include <utility>

TRelayBodyFilter::TRelayBodyFilter(const TRelayURLMap& AMap, const TRelayOrigin& APage,
                                   std::string_view AContentType, std::string_view AContentEncoding,
                                   bool AConfined, std::string AInsert) {
  Start(AMap, APage, AContentType, AContentEncoding, AConfined, std::move(AInsert));
}

TRelayBodyFilter::TRelayBodyFilter(const TRelayOrigin& ATarget, std::string_view AContentType,
                                   std::string_view AContentEncoding, bool AConfined)
    : FOwnedMap(std::make_unique<TRelaySingleOriginMap>(ATarget)) {
  Start(*FOwnedMap, ATarget, AContentType, AContentEncoding, AConfined, {});
}

void TRelayBodyFilter::Start(const TRelayURLMap& AMap, const TRelayOrigin& APage,
                             std::string_view AContentType, std::string_view AContentEncoding,
                             bool AConfined, std::string AInsert) {
  const std::optional<TRelayTextKind> kind = RewrittenTextKind(AContentType);
  if (!AConfined || !kind) {
    return;
  }
  const std::optional<TRelayContentCoding> coding = ContentCodingOf(AContentEncoding);
  if (!coding.has_value()) {
    return;  // a coding the relay cannot undo: its links cannot be read either
  }
  const std::optional<TRelayWideCharset> wide = WideCharsetOf(AContentType);
  if (wide) {
    FPassedContentType = WithUTF8Charset(AContentType);
  }
  FDecoder.emplace(*coding);
  FText.emplace(wide);
  FRewriter.emplace(AMap, APage.Secure, *kind, std::move(AInsert));
}

void TRelayBodyFilter::Feed(std::string_view APiece, const TSink& ASink) {
  if (!FRewriter) {
    if (!APiece.empty()) {
      ASink(APiece);
    }
    return;
  }
  FDecoder->Decode(APiece, [&](std::string_view ADecoded) {
    const std::string out = FRewriter->Feed(FText->Decode(ADecoded));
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
  std::string out = FRewriter->Feed(FText->Finish());
  out += FRewriter->Finish();
  if (!out.empty()) {
    ASink(out);
  }
}
