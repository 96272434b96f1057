#ifndef UTIL_NETGLOBAL_H
#define UTIL_NETGLOBAL_H

// Text helpers shared by every protocol parser, Internet dates, and a read-only memory
// stream. Texts are byte strings; positions are 1-based and 0 means "not found" unless an
// operation says otherwise. Every function here is re-entrant: it is called from the main
// thread and from connection threads alike.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "platform/Threads.h"
#include "util/NetException.h"

// ---------------------------------------------------------------------------------------
// Text helpers

// A substring search: 1-based position of the first match of ASubstring in AText, or 0.
using TNetPosProc = std::int32_t (*)(const std::string& ASubstring, const std::string& AText);

// The substring search used here and by the protocol layers. It is fixed before any code
// runs and never changes afterwards, so any thread may call it. Texts on this platform
// carry no multi-byte code page, so it is the plain byte search.
extern const TNetPosProc TextPos;

// Returns the text before the first ADelimiter in VInput (all of VInput when the delimiter
// is absent). With ADelete, VInput loses that text and the delimiter (becomes empty when
// the delimiter is absent). ACaseSensitive false hands the call to CutTokenNoCase.
std::string CutToken(std::string& VInput, const std::string& ADelimiter, bool ADelete = true,
                     bool ACaseSensitive = true);
// The same, finding the delimiter without regard to ASCII letter case.
std::string CutTokenNoCase(std::string& VInput, const std::string& ADelimiter, bool ADelete = true);

// First exact match at or after AStart (0 counts as 1), counted from the start of AText;
// 0 when ASubstring is empty, longer than AText, or not found.
std::int32_t TextPosFrom(const std::string& ASubstring, const std::string& AText,
                         std::int32_t AStart);
// Last match that starts at or before AStart (-1: from the end), ignoring ASCII letter case.
std::int32_t LastTextPos(const std::string& ASubstring, const std::string& AText,
                         std::int32_t AStart = -1);

// 0-based index of the first value equal to AText (exact bytes when ACaseSensitive, else
// ignoring ASCII letter case), or -1.
std::int32_t IndexOfText(const std::string& AText, std::span<const std::string> AValues,
                         bool ACaseSensitive = false);
std::int32_t IndexOfText(const std::string& AText, std::span<const char* const> AValues,
                         bool ACaseSensitive = false);

// 1-based offset of the first exact match of ASubstring in the ABlockSize bytes at ABlock,
// or 0 (also for an empty ASubstring or a block shorter than it).
std::int32_t FindInMemory(const std::string& ASubstring, const void* ABlock,
                          std::int32_t ABlockSize);

// True when the text, blanks trimmed, starts with four dot-separated numbers 0..255, each
// written in plain decimal digits (anything after the fourth is not looked at).
bool IsDottedQuad(const std::string& AText);
// False when the text begins with "." or is a dotted quad; true otherwise (even empty).
bool IsNamedHost(const std::string& AText);
// The host name from its first "." (included) on; a name without a dot comes back whole.
std::string DomainPart(const std::string& AHostName);

// Joins the path of a previous request with a new one: an absolute APath comes back
// unchanged; a relative one is appended to ABasePath with runs of delimiters collapsed
// and ".." segments resolved (only ".." itself: "..x" is a name).
std::string CombinePath(const std::string& ABasePath, const std::string& APath,
                        const std::string& ADelimiter);

// True on the thread that started the process.
bool IsMainThread();
// True when AThread is the calling thread.
bool IsCurrentThread(const TThread* AThread);

// Size in bytes of the named file; raises EFOpenError when it cannot be opened for reading.
std::int64_t FileSizeByName(const std::string& AFileName);

// A stream that reads a caller's memory block in place (no copy). Writing stores nothing
// and reports 0 bytes written. The block must outlive its use through the stream.
class TNetReadMemoryStream : public TCustomMemoryStream {
 public:
  // Points the stream at ASize bytes at APtr and moves the position to 0.
  void SetPointer(const void* APtr, std::int64_t ASize);
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
};

// ---------------------------------------------------------------------------------------
// Internet dates (Date, Last-Modified, Expires, cookie expiry). Zone offsets are signed
// day fractions, like the date/time values they adjust.

// The local time-zone state could not be read.
class ENetFailedToRetreiveTimeZoneInfo : public ENetException {
 public:
  ENetFailedToRetreiveTimeZoneInfo()
      : ENetException("Failed attempting to retrieve time zone information.") {}
  using ENetException::ENetException;
};

// "Tue, 5 Mar 2024 07:08:09 +0300": AValue as it is (not converted to UTC), followed by the
// local offset ("GMT" instead of "+0000" when AIsGMT and the offset is 0). The year has at
// least four digits ("0005"), so that every year reads back as written.
std::string FormatInternetDate(TDateTime AValue, bool AIsGMT = false);
// Reads an RFC 1123, RFC 850 or asctime date from VText (the asctime layout may be followed
// by a zone); 0 when it does not parse, a missing year included. A year of one or two
// digits is a short year (0-79: 20xx, 80-99: 19xx). VText is trimmed and keeps the unread
// rest (normally the zone text).
TDateTime ParseInternetDate(std::string& VText);
// A parsed date moved from its own zone (0 when none is given) to local time.
TDateTime InternetDateToLocal(const std::string& AText);

// "+0300", "-0500"; "GMT" for an offset of exactly 0 when ASubstituteGMT.
std::string FormatZoneOffset(TDateTime AOffset, bool ASubstituteGMT);
// "+hhmm" / "-hhmm" as a day fraction; 0 for anything else (zone names included).
TDateTime ParseZoneOffset(const std::string& AText);

// Local time minus UTC now; raises ENetFailedToRetreiveTimeZoneInfo.
TDateTime LocalOffsetFromUTC();
// UTC minus local time now (positive west of Greenwich); raises ENetException.
TDateTime LocalTimeZoneBias();

// 1 = "Sun" .. 7 = "Sat", any letter case; 0 for anything else (longer names included).
std::int32_t DayNameToNumber(const std::string& AText);
// 1 = "Jan" .. 12 = "Dec", any letter case; 0 for anything else.
std::int32_t MonthNameToNumber(const std::string& AText);

// ---------------------------------------------------------------------------------------
// MIME table: file extensions to content types.

// The system's MIME database: one content type per line followed by its extensions,
// "#" starting a comment.
inline constexpr const char* kNetSystemMimeTypesFile = "/etc/mime.types";

// Fills an existing, empty List with "extension=type" lines: the built-in list (136 lines;
// ".xml" and ".xbm" occur twice, the first occurrence wins when loaded), then the system's
// database AMimeTypesFile, whose entries replace the built-in line of the same extension
// (letter case ignored) or are added. A file that is missing or unreadable adds nothing;
// in it, an extension listed twice keeps its first type, and a line or an extension in an
// unexpected form is skipped. A null or non-empty List is left alone.
void FillMimeList(TStringList* List, const std::string& AMimeTypesFile = kNetSystemMimeTypesFile);

// Maps file extensions (lower case, with their leading ".") to lower-case MIME types.
// Filled on the main thread when the HTTP server is made; afterwards only read, so
// MimeTypeOf may then be called from any thread (a miss fills nothing once the table holds
// entries, unless OnFillTable is set).
class TNetMimeTable {
 public:
  // With AutoFill, FillTable.
  explicit TNetMimeTable(bool AutoFill = true);
  virtual ~TNetMimeTable();
  TNetMimeTable(const TNetMimeTable&) = delete;
  TNetMimeTable& operator=(const TNetMimeTable&) = delete;

  // Parallel lists: the extension at index i has the type at index i.
  const TStringList& Extensions() const { return FExtensions; }
  const TStringList& MimeTypes() const { return FMimeTypes; }

  // When set, FillTable calls it and does nothing else.
  std::function<void(TNetMimeTable* Sender)> OnFillTable;
  // The system database that FillDefaultTable reads beside the built-in list.
  std::string MimeTypesFile = kNetSystemMimeTypesFile;

  // Loads FillMimeList's lines (of MimeTypesFile).
  virtual void FillDefaultTable();
  // OnFillTable when set; otherwise FillDefaultTable when the table is empty.
  virtual void FillTable();

  // Adds one entry: the extension in lower case with a leading "." (added when missing),
  // the type in lower case. Raises ENetException "Extension is empty", "Mimetype is empty"
  // or "Extension already exits".
  void AddExtension(const std::string& Ext, const std::string& MimeType);
  // The type for the file name's extension (letter case ignored); "application/octet-stream"
  // when it has none or an unknown one. Fills the table on a miss (see FillTable).
  std::string MimeTypeOf(const std::string& FileName);
  // Replaces the table with the "extension<Separator>type" lines of Lines. A line without
  // an extension or a type, or whose extension is already in the table, is skipped.
  void LoadFromLines(const TStringList& Lines, char Separator);

 private:
  TStringList FExtensions;
  TStringList FMimeTypes;
};

#endif  // UTIL_NETGLOBAL_H
