#ifndef HTTP_MESSAGES_NETHEADERLIST_H
#define HTTP_MESSAGES_NETHEADERLIST_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Classes.h"

// The header lines of one HTTP message (or any list of "name: value" lines), in the order
// they were received or written. Names are found without regard to letter case; a value
// folded over several lines is joined when read, and a long value is folded when written.
//
// A continuation line starts with a blank or a TAB and belongs to the nearest line above
// it that is not one; an empty line is never a continuation line. Indexes count from 0.
// Not thread safe: a list belongs to one message.
class TNetHeaderList : public TStringList {
 public:
  TNetHeaderList() = default;

  // Written between name and value by SetHeader; its text without trailing blanks (":")
  // is what ends a name.
  std::string Separator = ": ";
  // When false, names taken from lines are upper-cased before they are compared.
  bool CaseSensitiveNames = false;
  // LineValue appends the continuation lines.
  bool JoinFoldedLines = true;
  // SetHeader folds long values and removes the old continuation lines.
  bool FoldOnWrite = true;
  // The column limit for folding.
  std::int32_t FoldWidth = 78;

  // The name part of a line: everything before the first ":" ("" when there is none).
  std::string LineName(std::int32_t Index) const;
  // The value of a line with its continuation lines joined; "" outside the list.
  std::string LineValue(std::int32_t Index) const;
  // The first line whose name equals Name without regard to letter case, or -1.
  std::int32_t IndexOfHeader(const std::string& Name) const;
  // The value of the first header of that name, "" when absent.
  std::string GetHeader(const std::string& Name) const;
  // Replaces the first header of that name, appends it when absent, or removes it (with its
  // continuation lines) when Value is empty. Later duplicates stay.
  void SetHeader(const std::string& Name, const std::string& Value);
  // Appends to Dest the value of every header of that name, in list order. Dest may be null.
  void ExtractValues(const std::string& Name, TStringList* Dest) const;
  // Folds one complete header text (name, separator and value) into its lines. A line ends
  // only at a fold that white space surrounds, so no line is empty or blank and every byte of
  // the value stays, as a reader that trims each line will find it; trailing white space and
  // control bytes at the end of the text are dropped. A CR LF in the text followed by a blank
  // or TAB is kept as a fold; any other CR, LF or NUL stays inside its line (see WireLine).
  TStringList SplitFolded(const std::string& Text) const;
  // Folds Text and puts its lines at Index, replacing the line there.
  void InsertFolded(const std::string& Text, std::int32_t Index);
  // Deletes the continuation lines that follow line Index.
  void DeleteContinuations(std::int32_t Index);

  // The lines as they go on the wire. Every writer of a message head (server and client)
  // writes its header lines through these, so that no name or value can end its line early
  // or start a header of its own: each CR, LF or NUL in a line is written as a blank
  // (RFC 9110, 5.5). Line Index in its wire form:
  std::string WireLine(std::int32_t Index) const;
  // Every header in its wire form followed by CR LF, in list order, each on one line: a
  // continuation line is joined to the header it continues with one blank (a value folded
  // in the list is sent unfolded), and one that has no header before it is left out. A line
  // that is empty or holds only blanks and TABs there is left out too, since it would end
  // the header block.
  std::string WireText() const;

 private:
  bool IsContinuation(std::int32_t Index) const;
  // The name part of ALine as LineName finds it, not upper-cased: a view into ALine.
  std::string_view NameOf(std::string_view ALine) const;
  // Line Index's name equals AName without regard to letter case.
  bool HasName(std::int32_t Index, std::string_view AName) const;
};

// Whether AText is a token of HTTP (RFC 9110 5.6.2): one or more of the letters, digits and
// "!#$%&'*+-.^_`|~" — what a header name or a parameter name must be.
bool IsHTTPToken(std::string_view AText);

// Inserts BreakStr into Line so that the pieces stay within MaxCol columns where a break is
// possible: after a character of BreakChars, never inside double quotes, never at the last
// character. A copy of BreakStr already in Line (letter case ignored) is kept as a break.
std::string WrapHeaderText(const std::string& Line, const std::string& BreakStr,
                           std::string_view BreakChars, std::int32_t MaxCol);

#endif  // HTTP_MESSAGES_NETHEADERLIST_H
