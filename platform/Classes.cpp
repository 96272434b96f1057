/*
 * Implements the runtime class names, the copy protocol between objects, a string list and the
 * byte streams. The string list keeps its texts and their objects in two vectors that change
 * together, and its name and value look-ups split an entry at the first separator. The stream base
 * builds sizing, exact transfers and copying on the virtual Read, Write and Seek. The memory and
 * string streams supply those over their own position, which may lie outside the data until a read
 * or write checks it.
 */
#include "platform/Classes.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

#include "platform/SysUtils.h"

// ---------------------------------------------------------------------------------
// TObject, TPersistent

std::string TObject::ClassName() const {
  // The object is polymorphic, so typeid yields the class it has at run time, not TObject.
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler returns a buffer from malloc, hence std::free as the deleter instead of delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// The source does the copying, so dispatch goes through its AssignTo. A null source has nothing to
// dispatch on and is reported as "nil".
void TPersistent::Assign(const TPersistent* Source) {
  if (Source != nullptr) {
    Source->AssignTo(this);
  } else {
    AssignError(nullptr);
  }
}

// The end of the AssignTo chain. The error is raised on Dest so that its class is named as the
// destination and this one as the source.
void TPersistent::AssignTo(TPersistent* Dest) const {
  Dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* Source) const {
  const std::string sourceName = Source != nullptr ? Source->ClassName() : std::string("nil");
  throw EConvertError(
      Format("Cannot assign a %s to a %s", sourceName.c_str(), ClassName().c_str()));
}

// ---------------------------------------------------------------------------------
// TStringList

void TStringList::CheckIndex(std::int32_t Index, bool AllowEnd) const {
  // With 3 entries, AllowEnd false accepts 0 to 2 and AllowEnd true accepts 0 to 3, where 3 is the
  // append position.
  const std::int32_t limit = Count() + (AllowEnd ? 1 : 0);
  if (Index < 0 || Index >= limit) {
    throw EListError(Format("List index out of bounds (%d)", Index));
  }
}

const std::string& TStringList::Strings(std::int32_t Index) const {
  CheckIndex(Index, false);
  return FItems[static_cast<std::size_t>(Index)];
}

void TStringList::Put(std::int32_t Index, const std::string& S) {
  CheckIndex(Index, false);
  FItems[static_cast<std::size_t>(Index)] = S;
}

TObject* TStringList::Objects(std::int32_t Index) const {
  CheckIndex(Index, false);
  return FObjects[static_cast<std::size_t>(Index)];
}

void TStringList::PutObject(std::int32_t Index, TObject* AObject) {
  CheckIndex(Index, false);
  FObjects[static_cast<std::size_t>(Index)] = AObject;
}

std::int32_t TStringList::Add(const std::string& S) {
  return AddObject(S, nullptr);
}

// Every entry has a slot in both vectors, nullptr when it carries no object, so one index serves
// both. Code that adds or removes entries must touch both vectors.
std::int32_t TStringList::AddObject(const std::string& S, TObject* AObject) {
  FItems.push_back(S);
  FObjects.push_back(AObject);
  return Count() - 1;
}

void TStringList::AddStrings(const TStringList& AStrings) {
  if (&AStrings == this) {
    // Adding a list to itself reads a snapshot of it.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const TStringList copy(AStrings);
    // Without the copy, each added entry would raise the Count that the loop below tests, and it
    // would not end. The copy is a different object, so the nested call goes straight to that
    // loop.
    AddStrings(copy);
    return;
  }
  for (std::int32_t i = 0; i < AStrings.Count(); ++i) {
    AddObject(AStrings.FItems[static_cast<std::size_t>(i)],
              AStrings.FObjects[static_cast<std::size_t>(i)]);
  }
}

void TStringList::Insert(std::int32_t Index, const std::string& S) {
  InsertObject(Index, S, nullptr);
}

void TStringList::InsertObject(std::int32_t Index, const std::string& S, TObject* AObject) {
  CheckIndex(Index, true);
  FItems.insert(FItems.begin() + Index, S);
  FObjects.insert(FObjects.begin() + Index, AObject);
}

void TStringList::Delete(std::int32_t Index) {
  CheckIndex(Index, false);
  FItems.erase(FItems.begin() + Index);
  FObjects.erase(FObjects.begin() + Index);
}

void TStringList::Clear() {
  FItems.clear();
  FObjects.clear();
}

// The separator is taken over too, so names and values split the same way as in the source.
// Objects are copied as pointers and are then shared by both lists.
void TStringList::Assign(const TStringList& ASource) {
  if (&ASource == this) {
    return;
  }
  FItems = ASource.FItems;
  FObjects = ASource.FObjects;
  NameValueSeparator = ASource.NameValueSeparator;
}

// A linear scan, so with duplicates the lowest index wins.
std::int32_t TStringList::IndexOf(const std::string& S) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (SameText(FItems[i], S)) {
      return static_cast<std::int32_t>(i);
    }
  }
  return -1;
}

std::int32_t TStringList::IndexOfObject(const TObject* AObject) const {
  const auto it = std::find(FObjects.begin(), FObjects.end(), AObject);
  return it == FObjects.end() ? -1 : static_cast<std::int32_t>(it - FObjects.begin());
}

std::string TStringList::Names(std::int32_t Index) const {
  const std::string& line = Strings(Index);
  const std::size_t pos = line.find(NameValueSeparator);
  return pos == std::string::npos ? std::string() : line.substr(0, pos);
}

// Only the first separator splits: with '=', "a=b=c" has the name "a" and the value "b=c". An
// entry without a separator gives an empty string here and in Names.
std::string TStringList::ValueFromIndex(std::int32_t Index) const {
  const std::string& line = Strings(Index);
  const std::size_t pos = line.find(NameValueSeparator);
  return pos == std::string::npos ? std::string() : line.substr(pos + 1);
}

std::int32_t TStringList::IndexOfName(const std::string& AName) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    const std::size_t pos = FItems[i].find(NameValueSeparator);
    // An entry without a separator has no name and is skipped, even if its whole text equals
    // AName.
    if (pos != std::string::npos && SameText(std::string_view(FItems[i]).substr(0, pos), AName)) {
      return static_cast<std::int32_t>(i);
    }
  }
  return -1;
}

// An empty result means either that the name is missing or that its value is empty; IndexOfName
// tells the two apart.
std::string TStringList::Values(const std::string& AName) const {
  const std::int32_t i = IndexOfName(AName);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

// Only the first entry with the name is changed or removed; later duplicates stay. Replacing goes
// through Put, which leaves the entry's object in place, while an appended entry starts with none.
void TStringList::SetValue(const std::string& AName, const std::string& AValue) {
  const std::int32_t i = IndexOfName(AName);
  if (AValue.empty()) {
    if (i >= 0) {
      Delete(i);
    }
    return;
  }
  const std::string line = AName + NameValueSeparator + AValue;
  if (i < 0) {
    Add(line);
  } else {
    Put(i, line);
  }
}

std::string TStringList::Text() const {
  std::size_t total = 0;
  for (const std::string& s : FItems) {
    // The 2 counts the CR LF after each line, so the reserved size is exactly what the loop below
    // appends.
    total += s.size() + 2;
  }
  std::string result;
  result.reserve(total);
  for (const std::string& s : FItems) {
    result += s;
    result += "\r\n";
  }
  return result;
}

void TStringList::SetText(const std::string& AText) {
  Clear();
  // When there is no NUL, find returns npos, the largest size_t, and min then picks the full
  // length.
  const std::size_t end = std::min(AText.find('\0'), AText.size());
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < end) {
    const char c = AText[i];
    if (c == '\r' || c == '\n') {
      Add(AText.substr(start, i - start));
      // Steps over the LF of a CR LF pair so that the pair ends one line, not two. "a\r\n\nb"
      // gives "a", "" and "b": the pair ends "a", and the lone LF then ends an empty line.
      if (c == '\r' && i + 1 < end && AText[i + 1] == '\n') {
        ++i;
      }
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // Adds the last line when no break follows it. After a closing break start equals end, and
  // nothing is added.
  if (start < end) {
    Add(AText.substr(start, end - start));
  }
}

// Entries are joined as they are, without quoting, so a delimiter inside an entry looks the same
// as one between entries.
std::string TStringList::CommaText(char ADelimiter) const {
  std::string result;
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) {
      result += ADelimiter;
    }
    result += FItems[i];
  }
  return result;
}

namespace {

// The position that a seek from AOrigin by AOffset reaches in a stream of ASize bytes.
std::int64_t SeekTarget(std::int64_t APosition, std::int64_t ASize, std::int64_t AOffset,
                        TSeekOrigin AOrigin) {
  // The result is not clamped. In a stream of 10 bytes, soEnd with -4 gives 6 and with 5 gives 15;
  // Read returns 0 at such a position past the end.
  switch (AOrigin) {
    case TSeekOrigin::soBeginning:
      return AOffset;
    case TSeekOrigin::soCurrent:
      return APosition + AOffset;
    case TSeekOrigin::soEnd:
      return ASize + AOffset;
  }
  return APosition;
}

}  // namespace

// ---------------------------------------------------------------------------------
// TStream

std::int64_t TStream::Size() {
  // Finds the size by seeking to the end, then goes back, so the caller's position survives.
  // Streams that know their size override this.
  const std::int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(std::int64_t /*NewSize*/) {
  throw EStreamError("Stream size cannot be changed");
}

void TStream::ReadBuffer(void* Buffer, std::int64_t Count) {
  // One Read must deliver everything: a short count raises at once, without a retry, and the bytes
  // already read stay consumed.
  if (Count != 0 && Read(Buffer, Count) != Count) {
    throw EStreamError("Stream read error");
  }
}

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) {
    throw EStreamError("Stream write error");
  }
}

std::int64_t TStream::CopyFrom(TStream& ASource, std::int64_t Count) {
  if (Count == 0) {
    ASource.SetPosition(0);
    Count = ASource.Size();
  }
  const std::int64_t result = Count;
  char buffer[61440];
  while (Count > 0) {
    // Copies in blocks of at most 61440 bytes: 150000 bytes move as 61440, 61440 and 27120. An
    // error partway leaves the earlier blocks written.
    const std::int64_t n = std::min<std::int64_t>(Count, sizeof buffer);
    ASource.ReadBuffer(buffer, n);
    WriteBuffer(buffer, n);
    Count -= n;
  }
  return result;
}

// ---------------------------------------------------------------------------------
// TCustomMemoryStream, TMemoryStream

void TCustomMemoryStream::SetPointer(const char* APtr, std::int64_t ASize) {
  FMemory = APtr;
  FSize = ASize;
}

std::int64_t TCustomMemoryStream::Read(void* Buffer, std::int64_t Count) {
  if (FPosition < 0 || Count <= 0 || FPosition >= FSize) {
    return 0;
  }
  // Cuts the request to what is left: at position 7 of 10, a request for 5 moves 3 bytes.
  const std::int64_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, FMemory + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TCustomMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  FPosition = SeekTarget(FPosition, FSize, Offset, Origin);
  return FPosition;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
  if (FPosition < 0 || Count <= 0) {
    return 0;
  }
  const std::int64_t end = FPosition + Count;
  if (end > Size()) {
    // Growing fills new bytes with zeros, so a gap left by seeking past the end reads as zeros: 4
    // bytes, position 6 and a write of 3 give 9 bytes, with 4 and 5 zero. The resize may also move
    // the block, so the base's pointer is set again before anything reads through it.
    FData.resize(static_cast<std::size_t>(end));
    SetPointer(FData.data(), end);
  }
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<std::size_t>(Count));
  FPosition = end;
  return Count;
}

void TMemoryStream::SetSize(std::int64_t NewSize) {
  FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(NewSize, 0)));
  SetPointer(FData.data(), static_cast<std::int64_t>(FData.size()));
  // Shrinking pulls the position back to the new end; growing leaves it where it is.
  if (FPosition > Size()) {
    FPosition = Size();
  }
}

void TMemoryStream::Clear() {
  FData.clear();
  SetPointer(nullptr, 0);
  FPosition = 0;
}

// ---------------------------------------------------------------------------------
// TStringStream

std::int64_t TStringStream::Read(void* Buffer, std::int64_t Count) {
  const std::int64_t size = Size();
  if (FPosition < 0 || Count <= 0 || FPosition >= size) {
    return 0;
  }
  const std::int64_t n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TStringStream::Write(const void* Buffer, std::int64_t Count) {
  if (FPosition < 0 || Count <= 0) {
    return 0;
  }
  const auto position = static_cast<std::size_t>(FPosition);
  const auto count = static_cast<std::size_t>(Count);
  // Grows only when the write passes the end, filling any gap with NUL bytes; a write inside the
  // data overwrites it and keeps the length.
  if (position + count > FData.size()) {
    FData.resize(position + count);
  }
  std::memcpy(FData.data() + position, Buffer, count);
  FPosition += Count;
  return Count;
}

std::int64_t TStringStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  FPosition = SeekTarget(FPosition, Size(), Offset, Origin);
  return FPosition;
}

void TStringStream::SetSize(std::int64_t NewSize) {
  FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(NewSize, 0)));
  if (FPosition > Size()) {
    FPosition = Size();
  }
}

std::string TStringStream::ReadString(std::int64_t Count) {
  // Allocates the full Count first, lets Read fill it, then trims to the number of bytes read. A
  // negative Count gives an empty string.
  std::string result(static_cast<std::size_t>(std::max<std::int64_t>(Count, 0)), '\0');
  result.resize(static_cast<std::size_t>(Read(result.data(), Count)));
  return result;
}
