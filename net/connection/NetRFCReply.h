#ifndef NET_CONNECTION_NETRFCREPLY_H
#define NET_CONNECTION_NETRFCREPLY_H

#include <cstdint>
#include <string>

#include "platform/Classes.h"
#include "platform/Collection.h"

// One reply of a line-oriented protocol: a numeric code with text lines. On the wire every
// line but the last carries a dash after the code ("250-first"), the last a blank
// ("250 last").
//
// A reply stands alone (owned by whoever made it) or in a TNetRFCReplies.
// Thread rule: one thread at a time.
class TNetRFCReply : public TCollectionItem {
 public:
  // Made empty (ClearReply), inside ACollection when one is given.
  explicit TNetRFCReply(TCollection* ACollection = nullptr);

  // The code; 0 or less means no code. Setting a code above 0 also sets TextCode to it in
  // decimal; any other code leaves TextCode alone.
  std::int32_t NumericCode() const { return FNumericCode; }
  void SetNumericCode(std::int32_t AValue);

  // The text lines. Setting copies the lines.
  TStringList& Text() { return FText; }
  const TStringList& Text() const { return FText; }
  void SetText(const TStringList& AValue);

  // The code as received ("250", "+OK"). Setting a non-empty text also sets NumericCode to
  // its integer value, or 0 when it is no integer; an empty text leaves NumericCode alone.
  const std::string& TextCode() const { return FTextCode; }
  void SetTextCode(const std::string& AValue);

  // Code 0, no lines, empty TextCode.
  void ClearReply();
  // NumericCode = ACode as it is (TextCode unchanged); the lines are AText split at its
  // line breaks.
  void SetCodeAndText(std::int32_t ACode, const std::string& AText);
  // A code above 0 or at least one line.
  bool HasReply() const;

  // The reply as sent, every line ended by CR LF: the lines alone when there is no code;
  // the code alone when there are no lines; else "code-line" for every line but the last
  // and "code line" for the last. TextCode is not used.
  std::string FormatReply() const;
  // Reads the reply from received lines: TextCode from the start of the first line (its
  // first four characters, blanks trimmed, without a fourth "-"), and each line from its
  // fifth character on as a text line.
  void ParseLines(const TStringList& ALines);

 protected:
  // Into another reply: clears it, then copies code, lines and TextCode as they are (the
  // setters' rules do not apply). Into any other class: the platform's error.
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::int32_t FNumericCode = 0;
  TStringList FText;
  std::string FTextCode;
};

// Default reply texts per code; its owner is the TCP server.
// Thread rule: filled before the server runs; afterwards only read.
class TNetRFCReplies : public TOwnedCollection {
 public:
  explicit TNetRFCReplies(TObject* AOwner);

  // A new empty reply at the end of the table.
  TNetRFCReply* Add();
  // Raises EListError "List index out of bounds (%d)".
  TNetRFCReply* Items(std::int32_t Index) const;

  // The first reply, in table order, whose NumericCode is ACode; nullptr when none is.
  virtual TNetRFCReply* FindByCode(std::int32_t ACode) const;
  // Gives a reply without text lines the lines of the table's reply with the same code, if
  // there is one. A reply that has text keeps it.
  void FillDefaultText(TNetRFCReply& AReply) const;
};

#endif  // NET_CONNECTION_NETRFCREPLY_H
