/*
 * Builds, parses and formats coded protocol replies and supplies default texts for them. The
 * numeric and the text code are separate fields: their two setters carry a value across, while
 * SetCodeAndText and AssignTo write the fields directly. Received lines enter through ParseLines
 * and FormatReply produces the outgoing text; FillDefaultText can add missing lines from the table
 * before that.
 */
#include "net/connection/NetRFCReply.h"

#include "platform/SysUtils.h"

// ---------------------------------------------------------------------------------
// TNetRFCReply

TNetRFCReply::TNetRFCReply(TCollection* ACollection) : TCollectionItem(ACollection) {
  ClearReply();
}

void TNetRFCReply::SetNumericCode(std::int32_t AValue) {
  FNumericCode = AValue;
  if (AValue > 0) {
    FTextCode = IntToStr(AValue);
  }
}

void TNetRFCReply::SetText(const TStringList& AValue) {
  FText.Assign(AValue);
}

void TNetRFCReply::SetTextCode(const std::string& AValue) {
  FTextCode = AValue;
  if (!AValue.empty()) {
    // Written straight to the field, because SetNumericCode would turn a text such as "007" into
    // "7".
    FNumericCode = StrToIntDef(AValue, 0);
  }
}

void TNetRFCReply::ClearReply() {
  FNumericCode = 0;
  FText.Clear();
  FTextCode.clear();
}

void TNetRFCReply::SetCodeAndText(std::int32_t ACode, const std::string& AText) {
  FNumericCode = ACode;
  FText.SetText(AText);
}

bool TNetRFCReply::HasReply() const {
  return FNumericCode > 0 || FText.Count() > 0;
}

std::string TNetRFCReply::FormatReply() const {
  std::string result;
  if (FNumericCode < 1) {
    for (const std::string& line : FText.Lines()) {
      result += line + "\r\n";
    }
    return result;
  }
  const std::string code = IntToStr(FNumericCode);
  if (FText.Count() == 0) {
    return code + "\r\n";
  }
  const std::int32_t last = FText.Count() - 1;
  for (std::int32_t i = 0; i <= last; ++i) {
    result += code + (i < last ? "-" : " ") + FText[i] + "\r\n";
  }
  return result;
}

void TNetRFCReply::ParseLines(const TStringList& ALines) {
  ClearReply();
  if (ALines.Count() == 0) {
    return;
  }
  // "250-first" yields "250-", cut to "250" below; "250 last" trims to "250"; "+OK ready" yields
  // "+OK", whose numeric code becomes 0.
  std::string code = Trim(ALines[0].substr(0, 4));
  if (code.size() == 4 && code[3] == '-') {
    code.resize(3);
  }
  SetTextCode(code);
  for (const std::string& line : ALines.Lines()) {
    // A line of four characters or fewer still adds an empty text line, so the line count is kept.
    FText.Add(line.size() > 4 ? line.substr(4) : std::string());
  }
}

void TNetRFCReply::AssignTo(TPersistent* Dest) const {
  auto* target = dynamic_cast<TNetRFCReply*>(Dest);
  if (target == nullptr) {
    TCollectionItem::AssignTo(Dest);
    return;
  }
  // Without this check, clearing the target would empty the source before it is copied.
  if (target == this) {
    return;
  }
  target->ClearReply();
  target->FNumericCode = FNumericCode;
  target->FText.Assign(FText);
  target->FTextCode = FTextCode;
}

// ---------------------------------------------------------------------------------
// TNetRFCReplies

TNetRFCReplies::TNetRFCReplies(TObject* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* ACollection) -> TCollectionItem* {
        // Add and Items downcast without a check, relying on this factory to make TNetRFCReply
        // items.
        return new TNetRFCReply(ACollection);
      }) {}

TNetRFCReply* TNetRFCReplies::Add() {
  return static_cast<TNetRFCReply*>(TOwnedCollection::Add());
}

TNetRFCReply* TNetRFCReplies::Items(std::int32_t Index) const {
  return static_cast<TNetRFCReply*>(TOwnedCollection::Items(Index));
}

TNetRFCReply* TNetRFCReplies::FindByCode(std::int32_t ACode) const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    TNetRFCReply* reply = Items(i);
    if (reply->NumericCode() == ACode) {
      return reply;
    }
  }
  return nullptr;
}

void TNetRFCReplies::FillDefaultText(TNetRFCReply& AReply) const {
  if (AReply.Text().Count() > 0) {
    return;
  }
  // Only the lines are taken over; AReply keeps its own codes, and without a match it stays
  // without text.
  if (const TNetRFCReply* found = FindByCode(AReply.NumericCode())) {
    AReply.SetText(found->Text());
  }
}
