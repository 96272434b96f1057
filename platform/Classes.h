#ifndef PLATFORM_CLASSES_H
#define PLATFORM_CLASSES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exception.h"

// The root of the objects that a string list can carry beside its entries.
class TObject {
 public:
  virtual ~TObject() = default;
  // The name of the object's own class, as written in the source ("TStringList").
  std::string ClassName() const;
};

// The root of the objects that copy themselves with Assign. Assign asks the source to copy
// itself into this object (AssignTo); a class that knows how to copy into a destination
// overrides AssignTo and passes every other destination on to its base. Nobody knowing
// how raises EConvertError "Cannot assign a %s to a %s" (source class, or "nil", then
// destination class).
class TPersistent : public TObject {
 public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;

  virtual void Assign(const TPersistent* Source);

 protected:
  virtual void AssignTo(TPersistent* Dest) const;
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};

// An ordered, unsorted list of byte strings that may hold duplicates; each entry may
// carry an object (not owned). Look-up by text ignores ASCII letter case.
class TStringList {
 public:
  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;

  std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
  bool IsEmpty() const { return FItems.empty(); }

  // Raise EListError "List index out of bounds (%d)" for an index outside the list.
  const std::string& Strings(std::int32_t Index) const;
  const std::string& operator[](std::int32_t Index) const { return Strings(Index); }
  void Put(std::int32_t Index, const std::string& S);
  TObject* Objects(std::int32_t Index) const;
  void PutObject(std::int32_t Index, TObject* AObject);

  std::int32_t Add(const std::string& S);
  std::int32_t AddObject(const std::string& S, TObject* AObject);
  void AddStrings(const TStringList& AStrings);
  // Index may equal Count (append).
  void Insert(std::int32_t Index, const std::string& S);
  void InsertObject(std::int32_t Index, const std::string& S, TObject* AObject);
  void Delete(std::int32_t Index);
  void Clear();
  // Replaces every line (and object) with those of ASource.
  void Assign(const TStringList& ASource);

  // First entry equal to S without regard to ASCII letter case, or -1.
  std::int32_t IndexOf(const std::string& S) const;
  std::int32_t IndexOfObject(const TObject* AObject) const;

  // Name=value entries (separator NameValueSeparator).
  char NameValueSeparator = '=';
  std::string Names(std::int32_t Index) const;
  std::string ValueFromIndex(std::int32_t Index) const;
  std::int32_t IndexOfName(const std::string& AName) const;
  std::string Values(const std::string& AName) const;
  // An empty value removes the entry; a missing name is appended.
  void SetValue(const std::string& AName, const std::string& AValue);

  // Every line followed by CR LF.
  std::string Text() const;
  // Sets the lines from a text: a line ends at CR, LF or CR LF; the text ends at its first
  // NUL; a break at the very end adds no empty last line.
  void SetText(const std::string& AText);
  // The lines joined with ADelimiter and no trailing one.
  std::string CommaText(char ADelimiter = ',') const;

  const std::vector<std::string>& Lines() const { return FItems; }

 private:
  void CheckIndex(std::int32_t Index, bool AllowEnd) const;

  std::vector<std::string> FItems;
  std::vector<TObject*> FObjects;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream with a position.
class TStream {
 public:
  TStream() = default;
  virtual ~TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads or writes at most Count bytes; the result is the number moved.
  virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
  virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
  // Returns the new position.
  virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;
  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t NewSize);

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t APosition) { Seek(APosition, TSeekOrigin::soBeginning); }

  // Move exactly Count bytes or raise EStreamError ("Stream read error" / "Stream write error").
  void ReadBuffer(void* Buffer, std::int64_t Count);
  void WriteBuffer(const void* Buffer, std::int64_t Count);
  void WriteString(const std::string& S) {
    WriteBuffer(S.data(), static_cast<std::int64_t>(S.size()));
  }
  // Copies Count bytes from ASource's position (Count 0: all of ASource from its start).
  std::int64_t CopyFrom(TStream& ASource, std::int64_t Count);
};

// A stream over a memory block. The block belongs to whoever set it, unless a subclass
// says otherwise.
class TCustomMemoryStream : public TStream {
 public:
  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  std::int64_t Size() override { return FSize; }
  const char* Memory() const { return FMemory; }

 protected:
  void SetPointer(const char* APtr, std::int64_t ASize);
  std::int64_t FPosition = 0;

 private:
  const char* FMemory = nullptr;
  std::int64_t FSize = 0;
};

// A growable stream in memory that it owns.
class TMemoryStream : public TCustomMemoryStream {
 public:
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  void SetSize(std::int64_t NewSize) override;
  void Clear();
  char* Memory() { return FData.data(); }

 private:
  std::vector<char> FData;
};

// A stream whose content is a byte string.
class TStringStream : public TStream {
 public:
  explicit TStringStream(std::string AData = {}) : FData(std::move(AData)) {}
  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
  void SetSize(std::int64_t NewSize) override;
  const std::string& DataString() const { return FData; }
  // Reads Count bytes from the position (fewer at the end).
  std::string ReadString(std::int64_t Count);

 private:
  std::string FData;
  std::int64_t FPosition = 0;
};

#endif  // PLATFORM_CLASSES_H
