#include "http/messages/NetHeaderList.h"

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace {

bool IsBlankOrTab(char C) {
  return C == ' ' || C == '\t';
}

// A byte that trimming removes: a blank or a control character.
bool IsTrimmed(char C) {
  return static_cast<unsigned char>(C) <= 32;
}

std::string_view TrimmedView(std::string_view S) {
  while (!S.empty() && IsTrimmed(S.front())) {
    S.remove_prefix(1);
  }
  while (!S.empty() && IsTrimmed(S.back())) {
    S.remove_suffix(1);
  }
  return S;
}

// One piece of a wrapped line: the bytes Line[From, To) (0-based), followed by the break
// string when InsertBreak.
struct TWrapPiece {
  std::size_t From;
  std::size_t To;
  bool InsertBreak;
};

// The walk of WrapHeaderText: where Line is cut into pieces and after which piece the break
// string goes in. WrapHeaderText joins the pieces with the break strings; SplitFolded makes
// its lines from them.
std::vector<TWrapPiece> WrapPieces(const std::string& Line, const std::string& BreakStr,
                                   std::string_view BreakChars, std::int32_t MaxCol) {
  // The walk keeps 1-based positions, so Pos, LinePos and BreakPos read as in a column
  // count; At(P) is the character at position P.
  const std::int64_t Len = static_cast<std::int64_t>(Line.size());
  const std::int64_t BreakLen = static_cast<std::int64_t>(BreakStr.size());
  const auto At = [&Line](std::int64_t P) { return Line[static_cast<std::size_t>(P - 1)]; };
  // The positions From..To inclusive as a 0-based half-open piece (empty when To < From).
  const auto Piece = [](std::int64_t From, std::int64_t To, bool AInsertBreak) {
    const auto from = static_cast<std::size_t>(From - 1);
    return TWrapPiece{from, To < From ? from : static_cast<std::size_t>(To), AInsertBreak};
  };
  const auto IsBreakChar = [BreakChars](char C) {
    return BreakChars.find(C) != std::string_view::npos;
  };

  std::int64_t Col = 1;
  std::int64_t Pos = 1;
  std::int64_t LinePos = 1;
  std::int64_t BreakPos = 0;
  bool InQuote = false;
  bool ExistingBreak = false;
  std::vector<TWrapPiece> pieces;

  while (Pos <= Len) {
    const char C = At(Pos);
    // Texts here are single-byte: there are no lead bytes of double-byte characters.
    if (BreakLen > 0 && C == BreakStr[0]) {
      if (!InQuote) {
        ExistingBreak = SameText(std::string_view(Line).substr(static_cast<std::size_t>(Pos - 1),
                                                               static_cast<std::size_t>(BreakLen)),
                                 BreakStr);
        if (ExistingBreak) {
          Pos += BreakLen - 1;
          BreakPos = Pos;
        }
      }
    } else if (IsBreakChar(C)) {
      if (!InQuote) {
        BreakPos = Pos;
      }
    } else if (C == '"') {
      InQuote = !InQuote;
    }
    ++Pos;
    ++Col;
    if (!InQuote && (ExistingBreak || (Col > MaxCol && BreakPos > LinePos))) {
      Col = Pos - BreakPos;
      if (C != '"') {
        // Only the scan moves on: these characters open the next piece all the same.
        while (Pos <= Len && (IsBreakChar(At(Pos)) || At(Pos) == '\r' || At(Pos) == '\n')) {
          ++Pos;
        }
      }
      // The piece ends with its break character.
      pieces.push_back(Piece(LinePos, BreakPos, !ExistingBreak && Pos < Len));
      ++BreakPos;
      LinePos = BreakPos;
      ExistingBreak = false;
    }
  }
  pieces.push_back(Piece(LinePos, Len, false));
  return pieces;
}

}  // namespace

bool TNetHeaderList::IsContinuation(std::int32_t Index) const {
  if (Index < 0 || Index >= Count()) {
    return false;
  }
  const std::string& line = Strings(Index);
  return !line.empty() && IsBlankOrTab(line[0]);
}

std::string_view TNetHeaderList::NameOf(std::string_view ALine) const {
  // The name ends at the separator without its trailing blanks (":"). Without
  // CaseSensitiveNames the separator is looked for as in the upper-cased line, byte for byte;
  // neither the line nor the separator is copied for it.
  std::string_view nameEnd = Separator;
  while (!nameEnd.empty() && IsTrimmed(nameEnd.back())) {
    nameEnd.remove_suffix(1);
  }
  const auto upper = [](char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 32) : C; };
  const auto isLetter = [&upper](char C) { return upper(C) >= 'A' && upper(C) <= 'Z'; };
  std::size_t pos = std::string_view::npos;
  if (CaseSensitiveNames) {
    pos = ALine.find(nameEnd);
  } else if (nameEnd.size() == 1 && !isLetter(nameEnd[0])) {
    pos = ALine.find(nameEnd[0]);  // one byte that is no letter: the plain search
  } else {
    for (std::size_t at = 0; nameEnd.size() <= ALine.size() && at <= ALine.size() - nameEnd.size();
         ++at) {
      std::size_t k = 0;
      while (k < nameEnd.size() && upper(ALine[at + k]) == nameEnd[k]) {
        ++k;
      }
      if (k == nameEnd.size()) {
        pos = at;
        break;
      }
    }
  }
  return pos == std::string_view::npos ? std::string_view() : ALine.substr(0, pos);
}

bool TNetHeaderList::HasName(std::int32_t Index, std::string_view AName) const {
  return SameText(NameOf(Strings(Index)), AName);
}

std::string TNetHeaderList::LineName(std::int32_t Index) const {
  const std::string_view name = NameOf(Strings(Index));
  return CaseSensitiveNames ? std::string(name) : UpperCase(name);
}

std::string TNetHeaderList::LineValue(std::int32_t Index) const {
  if (Index < 0 || Index >= Count()) {
    return std::string();
  }
  const std::string& line = Strings(Index);
  // Everything after the ":" that ends the name (the name's length plus one, 0-based).
  const std::size_t start = NameOf(line).size() + 1;
  std::string value =
      Trim(start < line.size() ? std::string_view(line).substr(start) : std::string_view());
  if (JoinFoldedLines) {
    // The trimmed pieces joined by single blanks, built in one pass; a piece that trims to
    // nothing adds nothing.
    for (std::int32_t i = Index + 1; IsContinuation(i); ++i) {
      const std::string_view piece = TrimmedView(Strings(i));
      if (!piece.empty()) {
        if (!value.empty()) {
          value += ' ';
        }
        value += piece;
      }
    }
  }
  return value;
}

std::string TNetHeaderList::WireLine(std::int32_t Index) const {
  std::string line = Strings(Index);
  for (char& c : line) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return line;
}

std::string TNetHeaderList::WireText() const {
  std::string text;
  bool open = false;  // a header line has been written and its CR LF is still to come
  for (std::int32_t i = 0; i < Count(); ++i) {
    std::string line = WireLine(i);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) {
      continue;
    }
    if (first > 0) {
      // A continuation line goes onto the line it continues, after one blank: nothing is
      // sent folded. One with no header line before it continues nothing and is left out.
      if (open) {
        text += ' ';
        text.append(line, first, std::string::npos);
      }
      continue;
    }
    if (open) {
      text += "\r\n";
    }
    text += line;
    open = true;
  }
  if (open) {
    text += "\r\n";
  }
  return text;
}

std::int32_t TNetHeaderList::IndexOfHeader(const std::string& Name) const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (HasName(i, Name)) {
      return i;
    }
  }
  return -1;
}

std::string TNetHeaderList::GetHeader(const std::string& Name) const {
  return LineValue(IndexOfHeader(Name));
}

void TNetHeaderList::SetHeader(const std::string& Name, const std::string& Value) {
  std::int32_t i = IndexOfHeader(Name);
  if (!Value.empty()) {
    if (i < 0) {
      i = Add(std::string());
    }
    if (FoldOnWrite) {
      DeleteContinuations(i);
      InsertFolded(Name + Separator + Value, i);
    } else {
      Put(i, Name + Separator + Value);
    }
  } else if (i >= 0) {
    if (FoldOnWrite) {
      DeleteContinuations(i);
    }
    Delete(i);
  }
}

void TNetHeaderList::ExtractValues(const std::string& Name, TStringList* Dest) const {
  if (Dest == nullptr) {
    return;
  }
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (HasName(i, Name)) {
      Dest->Add(LineValue(i));
    }
  }
}

TStringList TNetHeaderList::SplitFolded(const std::string& Text) const {
  // Where the lines may end: after each piece that the wrap ends with an inserted break (the
  // next line opens with the break's blank), and at each fold that Text already holds, a
  // CR LF followed by a blank or TAB (the CR LF goes; the blank or TAB opens the next line).
  // A CR LF followed by anything else is no fold: it stays in its line, and the wire form
  // writes it as blanks (WireLine).
  struct TCut {
    std::size_t End;   // the line before it ends here (0-based, exclusive)
    std::size_t Next;  // the next line's own bytes start here
    bool Inserted;     // a break of the wrap: the next line opens with a blank of its own
  };
  std::vector<TCut> cuts;
  for (const TWrapPiece& piece : WrapPieces(Text, "\r\n ", "\t ,", FoldWidth)) {
    for (std::size_t i = piece.From; i + 2 < piece.To + 1 && i + 2 < Text.size(); ++i) {
      if (Text[i] == '\r' && Text[i + 1] == '\n' && IsBlankOrTab(Text[i + 2])) {
        cuts.push_back({i, i + 2, false});
      }
    }
    if (piece.InsertBreak) {
      cuts.push_back({piece.To, piece.To, true});
    }
  }

  // A line may end at a cut only where nothing but blanks and TABs stand on either side of
  // it, and both sides hold something else: the fold then stands for that white space, no
  // line is empty or blank, and a reader, which trims every line, loses no byte of the
  // value. At any other cut the bytes stay together on one line, as Text has them.
  TStringList lines;
  std::string line;
  bool lineVisible = false;    // the line holds a byte above a blank
  bool trailingOther = false;  // its trailing bytes up to a blank hold other than blanks/TABs
  const auto append = [&](std::string_view ABytes) {
    line += ABytes;
    for (const char c : ABytes) {
      if (!IsTrimmed(c)) {
        lineVisible = true;
        trailingOther = false;
      } else if (!IsBlankOrTab(c)) {
        trailingOther = true;
      }
    }
  };
  const auto canOpenLine = [](std::string_view AOwn) {
    const std::size_t first = AOwn.find_first_not_of(" \t");
    return first != std::string_view::npos && !IsTrimmed(AOwn[first]);
  };
  const std::string_view text(Text);
  std::size_t start = 0;
  bool cutBefore = false;
  bool insertedBefore = false;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const std::size_t end = k < cuts.size() ? cuts[k].End : Text.size();
    const std::string_view own = text.substr(start, end - start);
    if (!cutBefore) {
      append(own);
    } else if (lineVisible && !trailingOther && canOpenLine(own)) {
      lines.Add(TrimRight(line));
      line.assign(insertedBefore ? 1 : 0, ' ');  // a break of the wrap brings its blank
      lineVisible = false;
      trailingOther = false;
      append(own);
    } else {
      // Back together, with exactly the bytes between the two runs.
      append(text.substr(cuts[k - 1].End, end - cuts[k - 1].End));
    }
    if (k < cuts.size()) {
      cutBefore = true;
      insertedBefore = cuts[k].Inserted;
      start = cuts[k].Next;
    }
  }
  const std::string last = TrimRight(line);
  if (!last.empty() || lines.IsEmpty()) {
    lines.Add(last);
  }
  return lines;
}

void TNetHeaderList::InsertFolded(const std::string& Text, std::int32_t Index) {
  const TStringList lines = SplitFolded(Text);
  if (lines.IsEmpty()) {
    return;
  }
  Put(Index, lines[lines.Count() - 1]);
  for (std::int32_t i = lines.Count() - 2; i >= 0; --i) {
    Insert(Index, lines[i]);
  }
}

void TNetHeaderList::DeleteContinuations(std::int32_t Index) {
  while (IsContinuation(Index + 1)) {
    Delete(Index + 1);
  }
}

std::string WrapHeaderText(const std::string& Line, const std::string& BreakStr,
                           std::string_view BreakChars, std::int32_t MaxCol) {
  std::string Result;
  Result.reserve(Line.size() + Line.size() / 16);
  for (const TWrapPiece& piece : WrapPieces(Line, BreakStr, BreakChars, MaxCol)) {
    Result.append(Line, piece.From, piece.To - piece.From);
    if (piece.InsertBreak) {
      Result += BreakStr;
    }
  }
  return Result;
}

bool IsHTTPToken(std::string_view AText) {
  if (AText.empty()) {
    return false;
  }
  for (const char c : AText) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}
