// The MIME table of NetGlobal: the built-in extension list, the system's MIME database and
// the table that maps file extensions to content types.

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/SysUtils.h"
#include "util/NetGlobal.h"

namespace {

// Each entry has the form "extension=type" that LoadFromLines splits at "=", with the extension
// already in the lower-case dotted form the table stores. Order matters where an extension occurs
// twice, because LoadFromLines keeps the earlier line: with no system entry for it, ".xbm" loads
// as image/xbm and the later image/x-xbitmap is passed over.
const char* const kBuiltInMimeList[] = {
    ".aiff=audio/x-aiff",
    ".au=audio/basic",
    ".mid=midi/mid",
    ".mp3=audio/x-mpg",
    ".m3u=audio/x-mpegurl",
    ".qcp=audio/vnd.qcelp",
    ".ra=audio/x-realaudio",
    ".wav=audio/x-wav",
    ".gsm=audio/x-gsm",
    ".wax=audio/x-ms-wax",
    ".wma=audio/x-ms-wma",
    ".ram=audio/x-pn-realaudio",
    ".mjf=audio/x-vnd.audioexplosion.mjuicemediafile",
    ".bmp=image/bmp",
    ".gif=image/gif",
    ".jpg=image/jpeg",
    ".jpeg=image/jpeg",
    ".jpe=image/jpeg",
    ".pict=image/x-pict",
    ".png=image/x-png",
    ".svg=image/svg-xml",
    ".tif=image/x-tiff",
    ".rf=image/vnd.rn-realflash",
    ".rp=image/vnd.rn-realpix",
    ".ico=image/x-icon",
    ".art=image/x-jg",
    ".pntg=image/x-macpaint",
    ".qtif=image/x-quicktime",
    ".sgi=image/x-sgi",
    ".targa=image/x-targa",
    ".xbm=image/xbm",
    ".psd=image/x-photoshop",
    ".pnm=image/x-portable-anymap",
    ".pbm=image/x-portable-bitmap",
    ".pgm=image/x-portable-graymap",
    ".ppm=image/x-portable-pixmap",
    ".rgb=image/x-rgb",
    ".xbm=image/x-xbitmap",
    ".xpm=image/x-xpixmap",
    ".xwd=image/x-xwindowdump",
    ".323=text/h323",
    ".xml=text/xml",
    ".uls=text/iuls",
    ".txt=text/plain",
    ".rtx=text/richtext",
    ".wsc=text/scriptlet",
    ".rt=text/vnd.rn-realtext",
    ".htt=text/webviewhtml",
    ".htc=text/x-component",
    ".vcf=text/x-vcard",
    ".avi=video/avi",
    ".flc=video/flc",
    ".mpeg=video/x-mpeg2a",
    ".mov=video/quicktime",
    ".rv=video/vnd.rn-realvideo",
    ".ivf=video/x-ivf",
    ".wm=video/x-ms-wm",
    ".wmp=video/x-ms-wmp",
    ".wmv=video/x-ms-wmv",
    ".wmx=video/x-ms-wmx",
    ".wvx=video/x-ms-wvx",
    ".rms=video/vnd.rn-realvideo-secure",
    ".asx=video/x-ms-asf-plugin",
    ".movie=video/x-sgi-movie",
    ".wmd=application/x-ms-wmd",
    ".wms=application/x-ms-wms",
    ".wmz=application/x-ms-wmz",
    ".p12=application/x-pkcs12",
    ".p7b=application/x-pkcs7-certificates",
    ".p7r=application/x-pkcs7-certreqresp",
    ".qtl=application/x-quicktimeplayer",
    ".rtsp=application/x-rtsp",
    ".swf=application/x-shockwave-flash",
    ".sit=application/x-stuffit",
    ".tar=application/x-tar",
    ".man=application/x-troff-man",
    ".urls=application/x-url-list",
    ".zip=application/x-zip-compressed",
    ".cdf=application/x-cdf",
    ".fml=application/x-file-mirror-list",
    ".fif=application/fractals",
    ".spl=application/futuresplash",
    ".hta=application/hta",
    ".hqx=application/mac-binhex40",
    ".doc=application/msword",
    ".pdf=application/pdf",
    ".p10=application/pkcs10",
    ".p7m=application/pkcs7-mime",
    ".p7s=application/pkcs7-signature",
    ".cer=application/x-x509-ca-cert",
    ".crl=application/pkix-crl",
    ".ps=application/postscript",
    ".sdp=application/x-sdp",
    ".setpay=application/set-payment-initiation",
    ".setreg=application/set-registration-initiation",
    ".smil=application/smil",
    ".ssm=application/streamingmedia",
    ".xfdf=application/vnd.adobe.xfdf",
    ".fdf=application/vnd.fdf",
    ".xls=application/x-msexcel",
    ".sst=application/vnd.ms-pki.certstore",
    ".pko=application/vnd.ms-pki.pko",
    ".cat=application/vnd.ms-pki.seccat",
    ".stl=application/vnd.ms-pki.stl",
    ".rmf=application/vnd.rmf",
    ".rm=application/vnd.rn-realmedia",
    ".rnx=application/vnd.rn-realplayer",
    ".rjs=application/vnd.rn-realsystem-rjs",
    ".rmx=application/vnd.rn-realsystem-rmx",
    ".rmp=application/vnd.rn-rn_music_package",
    ".rsml=application/vnd.rn-rsml",
    ".vsl=application/x-cnet-vsl",
    ".z=application/x-compress",
    ".tgz=application/x-compressed",
    ".dir=application/x-director",
    ".gz=application/x-gzip",
    ".uin=application/x-icq",
    ".hpf=application/x-icq-hpf",
    ".pnq=application/x-icq-pnq",
    ".scm=application/x-icq-scm",
    ".ins=application/x-internet-signup",
    ".iii=application/x-iphone",
    ".latex=application/x-latex",
    ".nix=application/x-mix-transfer",
    ".wbmp=image/vnd.wap.wbmp",
    ".wml=text/vnd.wap.wml",
    ".wmlc=application/vnd.wap.wmlc",
    ".wmls=text/vnd.wap.wmlscript",
    ".wmlsc=application/vnd.wap.wmlscriptc",
    ".css=text/css",
    ".htm=text/html",
    ".html=text/html",
    ".shtml=server-parsed-html",
    ".xml=text/xml",
    ".sgm=text/sgml",
    ".sgml=text/x-sgml",
};

// Lower case with a leading "."; "" for an empty text.
std::string NormalExtension(const std::string& AExt) {
  // "XML", ".xml" and ".XML" all end up as ".xml", so extensions can be compared as plain strings.
  // An empty text stays empty instead of becoming ".", which lets AddExtension and LoadFromLines
  // detect it with empty().
  std::string ext = LowerCase(AExt);
  if (ext.empty() || ext[0] == '.') {
    return ext;
  }
  std::string dotted(1, '.');
  dotted += ext;
  return dotted;
}

// "\n" is not listed because std::getline has already removed it. "\r" has to be, or the last
// extension on each line of a CRLF file would keep it.
bool IsBlank(char C) {
  return C == ' ' || C == '\t' || C == '\r' || C == '\v' || C == '\f';
}

std::vector<std::string> SplitBlanks(const std::string& ALine) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < ALine.size()) {
    while (i < ALine.size() && IsBlank(ALine[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < ALine.size() && !IsBlank(ALine[i])) {
      ++i;
    }
    // Blanks at the end of a line make one more round in which no word follows, so start equals i.
    // Without this test that round would add an empty word.
    if (i > start) {
      words.push_back(ALine.substr(start, i - start));
    }
  }
  return words;
}

// A content type as the database writes it: "type/subtype" with no "=" (which would end
// the name of a list line).
bool IsContentType(const std::string& AText) {
  // There must be text on both sides of the first slash, so "text/" and "/plain" are refused.
  const std::size_t slash = AText.find('/');
  return slash != std::string::npos && slash > 0 && slash + 1 < AText.size() &&
         AText.find('=') == std::string::npos;
}

// Replaces or adds the List line of each extension of the system database.
void AddSystemMimeTypes(TStringList& List, const std::string& AFileName) {
  std::ifstream file(AFileName, std::ios::binary);
  if (!file) {
    return;  // no database: the built-in list alone
  }
  std::set<std::string> seen;  // the first type of an extension listed twice wins
  std::string line;
  while (std::getline(file, line)) {
    // A "#" ends the useful part wherever it stands. A line that is all comment becomes empty,
    // yields no words and is skipped below.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) {
      line.erase(hash);
    }
    const std::vector<std::string> words = SplitBlanks(line);
    // A type listed without extensions gives just one word and has nothing to add to the list.
    if (words.size() < 2 || !IsContentType(words[0])) {
      continue;
    }
    const std::string type = LowerCase(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string ext = NormalExtension(words[i]);
      // The search starts at 1 because position 0 holds the dot. A lone "." is refused, an "="
      // would cut the list line in the wrong place, and an extension with "/" could never match,
      // since MimeTypeOf looks only behind the last slash. The insert comes last so that only
      // usable extensions are recorded; it fails for a repeat, as for the second word of "foo
      // FOO".
      if (ext.size() < 2 || ext.find_first_of("=/", 1) != std::string::npos ||
          !seen.insert(ext).second) {
        continue;
      }
      List.SetValue(ext, type);
    }
  }
}

}  // namespace

// A list that already has lines is left untouched, so a caller can supply its own content and a
// second call adds nothing.
void FillMimeList(TStringList* List, const std::string& AMimeTypesFile) {
  if (List == nullptr || !List->IsEmpty()) {
    return;
  }
  for (const char* text : kBuiltInMimeList) {
    List->Add(text);
  }
  // Runs after the built-in lines are in place, so that SetValue can replace a line with the
  // system's type instead of leaving two lines for one extension.
  AddSystemMimeTypes(*List, AMimeTypesFile);
}

// Without AutoFill the table stays empty until the first failed lookup in MimeTypeOf fills it.
// With it, the fill happens before the caller can assign OnFillTable to the new object.
TNetMimeTable::TNetMimeTable(bool AutoFill) {
  if (AutoFill) {
    FillTable();
  }
}

TNetMimeTable::~TNetMimeTable() = default;

// LoadFromLines clears the table first, so calling this directly discards entries made with
// AddExtension. FillTable calls it only for an empty table.
void TNetMimeTable::FillDefaultTable() {
  TStringList lines;
  FillMimeList(&lines, MimeTypesFile);
  LoadFromLines(lines, '=');
}

// A handler replaces the default fill altogether and runs even when the table has entries.
// MimeTypeOf comes here on each miss, so a handler must expect repeated calls: adding the same
// extension again with AddExtension raises.
void TNetMimeTable::FillTable() {
  if (OnFillTable) {
    OnFillTable(this);
    return;
  }
  // Once anything is loaded, a miss no longer reads the system database again.
  if (FExtensions.IsEmpty()) {
    FillDefaultTable();
  }
}

// All three checks come before the first Add, so a call that raises leaves the table as it was.
void TNetMimeTable::AddExtension(const std::string& Ext, const std::string& MimeType) {
  const std::string ext = NormalExtension(Ext);
  if (ext.empty()) {
    throw ENetException("Extension is empty");
  }
  const std::string type = LowerCase(MimeType);
  if (type.empty()) {
    throw ENetException("Mimetype is empty");
  }
  if (FExtensions.IndexOf(ext) >= 0) {
    throw ENetException("Extension already exits");
  }
  // The two lists are parallel: the type of FExtensions[i] is FMimeTypes[i]. They must grow and be
  // cleared together.
  FExtensions.Add(ext);
  FMimeTypes.Add(type);
}

std::string TNetMimeTable::MimeTypeOf(const std::string& FileName) {
  // The extension: from the last "." after the last path delimiter, the dot included.
  const std::size_t dot = FileName.rfind('.');
  const std::size_t slash = FileName.rfind('/');
  std::string ext;
  // A dot in a folder name does not count: "/a.b/c" has no extension, while "x.tar.gz" gives
  // ".gz".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = LowerCase(FileName.substr(dot));
  }
  std::int32_t i = FExtensions.IndexOf(ext);
  // The table may still be unfilled, or a handler may know more, so a miss triggers one fill and
  // one more lookup.
  if (i < 0) {
    FillTable();
    i = FExtensions.IndexOf(ext);
  }
  // A name without an extension gets the general binary type whatever IndexOf returned for the
  // empty text.
  return i >= 0 && !ext.empty() ? FMimeTypes[i] : std::string("application/octet-stream");
}

// Replaces the whole table; nothing from before the call survives.
void TNetMimeTable::LoadFromLines(const TStringList& Lines, char Separator) {
  FExtensions.Clear();
  FMimeTypes.Clear();
  for (const std::string& line : Lines.Lines()) {
    const std::size_t sep = line.find(Separator);
    if (sep == std::string::npos) {
      continue;
    }
    // Compared in the form AddExtension stores, so that "xml" and ".XML" are one entry
    // and no line can make AddExtension raise.
    const std::string ext = NormalExtension(line.substr(0, sep));
    // Only the first separator splits the line, so any later one stays part of the type.
    const std::string type = line.substr(sep + 1);
    if (ext.empty() || type.empty() || FExtensions.IndexOf(ext) >= 0) {
      continue;
    }
    AddExtension(ext, type);
  }
}
