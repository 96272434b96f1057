#include "http/messages/NetHeaderList.h"

#include <cstddef>

#include "platform/SysUtils.h"

namespace {

bool IsBlankOrTab(char C) {
  return C == ' ' || C == '\t';
}

}  // namespace

bool TNetHeaderList::IsContinuation(std::int32_t Index) const {
  if (Index < 0 || Index >= Count()) {
    return false;
  }
  const std::string& line = Strings(Index);
  return !line.empty() && IsBlankOrTab(line[0]);
}

std::string TNetHeaderList::LineName(std::int32_t Index) const {
  const std::string line = CaseSensitiveNames ? Strings(Index) : UpperCase(Strings(Index));
  const std::string nameEnd = TrimRight(Separator);
  const std::size_t pos = line.find(nameEnd);
  if (pos == std::string::npos) {
    return std::string();
  }
  return line.substr(0, pos);
}

std::string TNetHeaderList::LineValue(std::int32_t Index) const {
  if (Index < 0 || Index >= Count()) {
    return std::string();
  }
  const std::string& line = Strings(Index);
  // Everything after the ":" that ends the name (the name's length plus one, 0-based).
  const std::size_t start = LineName(Index).size() + 1;
  std::string value = start < line.size() ? line.substr(start) : std::string();
  if (JoinFoldedLines) {
    for (std::int32_t i = Index + 1; IsContinuation(i); ++i) {
      value = Trim(value) + " " + Trim(Strings(i));
    }
  }
  return Trim(value);
}

std::int32_t TNetHeaderList::IndexOfHeader(const std::string& Name) const {
  for (std::int32_t i = 0; i < Count(); ++i) {
    if (SameText(LineName(i), Name)) {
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
    if (SameText(LineName(i), Name)) {
      Dest->Add(LineValue(i));
    }
  }
}

TStringList TNetHeaderList::SplitFolded(const std::string& Text) const {
  const std::string wrapped = WrapHeaderText(Text, "\r\n ", "\t ,", FoldWidth);
  TStringList lines;
  // A piece of nothing but blanks and control characters trims to an empty line, which
  // would end the header block and leave the rest of the value outside it: it is dropped
  // (reading the value would trim it away all the same).
  const auto addPiece = [&lines](std::string_view APiece) {
    std::string line = TrimRight(APiece);
    if (!line.empty() || lines.IsEmpty()) {
      lines.Add(line);
    }
  };
  std::size_t start = 0;
  for (std::size_t pos = wrapped.find("\r\n"); pos != std::string::npos;
       pos = wrapped.find("\r\n", start)) {
    addPiece(std::string_view(wrapped).substr(start, pos - start));
    start = pos + 2;
  }
  if (start < wrapped.size()) {
    addPiece(std::string_view(wrapped).substr(start));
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
  // The walk keeps 1-based positions, so Pos, LinePos and BreakPos read as in a column
  // count; At(P) is the character at position P.
  const std::int64_t Len = static_cast<std::int64_t>(Line.size());
  const std::int64_t BreakLen = static_cast<std::int64_t>(BreakStr.size());
  const auto At = [&Line](std::int64_t P) { return Line[static_cast<std::size_t>(P - 1)]; };
  const auto Piece = [&Line](std::int64_t From, std::int64_t To) {  // From..To inclusive
    return To < From ? std::string()
                     : Line.substr(static_cast<std::size_t>(From - 1),
                                   static_cast<std::size_t>(To - From + 1));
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
  std::string Result;
  Result.reserve(Line.size() + Line.size() / 16);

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
      Result += Piece(LinePos, BreakPos);  // the piece ends with its break character
      if (C != '"') {
        // Only the scan moves on: these characters open the next piece all the same.
        while (Pos <= Len && (IsBreakChar(At(Pos)) || At(Pos) == '\r' || At(Pos) == '\n')) {
          ++Pos;
        }
      }
      if (!ExistingBreak && Pos < Len) {
        Result += BreakStr;
      }
      ++BreakPos;
      LinePos = BreakPos;
      ExistingBreak = false;
    }
  }
  Result += Piece(LinePos, Len);
  return Result;
}
