/*
 * Checks how a MIME table is built from a built-in list, a system database, a line list or a
 * handler, and how file names are then resolved against it. Constructing the table with `false`
 * leaves it empty, so a test can set `MimeTypesFile` or `OnFillTable` before `FillTable` reads
 * them. Extensions are stored in lower case with a leading dot, and unknown ones resolve to
 * `application/octet-stream`. Nearly every test points the table at a path of its own, so only the
 * last one depends on the installed database.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/NetAssert.h"
#include "util/NetGlobal.h"

namespace {

// A table of the built-in list alone (no system database).
struct TBuiltInTable : TNetMimeTable {
  TBuiltInTable() : TNetMimeTable(false) {
    // Must be set before `FillTable`, which reads the database from this path.
    MimeTypesFile = "/nonexistent/mime.types";
    FillTable();
  }
};

// A scratch file removed at the end of the test.
class TScratchFile {
 public:
  explicit TScratchFile(const std::string& AContent) {
    // `mkstemp` writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char name[] = "/tmp/ostrel-mime-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    FName = name;
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before a table opens the file.
    std::ofstream(FName, std::ios::binary) << AContent;
  }
  ~TScratchFile() { std::remove(FName.c_str()); }
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
};

TEST(NetMimeTable, BuiltInList) {
  TStringList list;
  FillMimeList(&list, "/nonexistent/mime.types");
  EXPECT_EQ(list.Count(), 136);
  TBuiltInTable table;
  EXPECT_EQ(table.Extensions().Count(), 134);  // ".xml" and ".xbm" twice
  EXPECT_EQ(table.MimeTypes().Count(), 134);

  struct Case {
    const char* file;
    const char* type;
  };
  // Only the text after the last dot of the final path component counts: `archive.tar.gz` is
  // looked up as `.gz`, while the dot in `dir.d/README` belongs to the directory.
  const Case kCases[] = {
      {"index.HTML", "text/html"},
      {"a.htm", "text/html"},
      {"archive.tar.gz", "application/x-gzip"},
      {"README", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {"pic.xbm", "image/xbm"},  // the first occurrence wins
      {"page.shtml", "server-parsed-html"},
      {"a.png", "image/x-png"},
      {"a.svg", "image/svg-xml"},
      {"a.mid", "midi/mid"},
      {"a.mp3", "audio/x-mpg"},
      {"a.zip", "application/x-zip-compressed"},
      {"a.JPE", "image/jpeg"},
      {"a.xml", "text/xml"},
      {"a.sgml", "text/x-sgml"},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.file);
    EXPECT_EQ(table.MimeTypeOf(tc.file), tc.type);
  }
}

TEST(NetMimeTable, AddExtension) {
  TNetMimeTable table(false);
  table.AddExtension("XYZ", "Application/X-Test");
  EXPECT_EQ(table.Extensions().Lines(), (std::vector<std::string>{".xyz"}));
  EXPECT_EQ(table.MimeTypes().Lines(), (std::vector<std::string>{"application/x-test"}));
  // `xyz` gains a dot and so collides with the `.xyz` stored from `XYZ` above.
  EXPECT_NET_RAISES(table.AddExtension("xyz", "a/b"), ENetException, "Extension already exits");
  EXPECT_NET_RAISES(table.AddExtension("", "a/b"), ENetException, "Extension is empty");
  EXPECT_NET_RAISES(table.AddExtension("abc", ""), ENetException, "Mimetype is empty");
  EXPECT_EQ(table.Extensions().Count(), 1);
}

TEST(NetMimeTable, LoadFromLinesSkipsWhatItCannotAdd) {
  TNetMimeTable table(false);
  TStringList lines;
  // `A=dup/1` normalizes to `.a`, already taken by the first line, so it is dropped without
  // raising. `.d=d/1=x` splits at its first `=`, leaving `d/1=x` as the type.
  for (const char* line : {".a=A/One", "no separator", "=x/y", ".b=", "A=dup/1", ".c=c/1",
                           "c=dup/2", ".C=dup/3", ".d=d/1=x"}) {
    lines.Add(line);
  }
  table.LoadFromLines(lines, '=');
  EXPECT_EQ(table.Extensions().Lines(), (std::vector<std::string>{".a", ".c", ".d"}));
  EXPECT_EQ(table.MimeTypes().Lines(), (std::vector<std::string>{"a/one", "c/1", "d/1=x"}));
}

TEST(NetMimeTable, FillTableCallsTheHandlerInstead) {
  int calls = 0;
  TNetMimeTable table(false);
  table.OnFillTable = [&calls](TNetMimeTable* Sender) {
    ++calls;
    // The handler runs again on a lookup miss; without this guard the second `AddExtension` would
    // raise for a duplicate.
    if (Sender->Extensions().IsEmpty()) {
      Sender->AddExtension(".q", "q/q");
    }
  };
  table.FillTable();
  EXPECT_EQ(table.MimeTypeOf("x.q"), "q/q");
  EXPECT_EQ(table.MimeTypeOf("x.html"), "application/octet-stream");
  EXPECT_EQ(calls, 2);  // once by hand, once for the miss
}

// The system database overrides the built-in list; its oddities are skipped, never fatal.
TEST(NetMimeTable, SystemDatabaseOverridesTheBuiltInList) {
  // A rejected extension doesn't discard its line: `bad=ext` and `./slash` are skipped, yet
  // `.dotted` between them still gets `a/b`. The last line has no newline, to show that it is read
  // too.
  TScratchFile file(
      "# comment line\n"
      "image/png\t\tpng  PNG\n"
      "image/x-xbitmap xbm # trailing comment\n"
      "text/x-first dup\n"
      "text/x-second dup\n"
      "Text/X-Mixed MiXeD\r\n"
      "no-slash-type nope\n"
      "type/only\n"
      "bad=/type eq\n"
      "a/b bad=ext .dotted ./slash\n"
      "\n"
      "   \t\n"
      "application/x-last last");
  TNetMimeTable table(false);
  table.MimeTypesFile = file.Name();
  table.FillTable();
  struct Case {
    const char* file;
    const char* type;
  };
  const Case kCases[] = {
      {"a.png", "image/png"},
      {"a.xbm", "image/x-xbitmap"},
      {"a.dup", "text/x-first"},
      {"a.mixed", "text/x-mixed"},
      {"a.nope", "application/octet-stream"},
      {"a.eq", "application/octet-stream"},
      {"a.dotted", "a/b"},
      {"a.last", "application/x-last"},
      {"a.html", "text/html"},  // the built-in entry stays
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.file);
    EXPECT_EQ(table.MimeTypeOf(tc.file), tc.type);
  }
  // Searched directly, because `MimeTypeOf` gives the default type for a missing entry and
  // couldn't prove its absence.
  EXPECT_EQ(table.Extensions().IndexOf(".bad=ext"), -1);
  EXPECT_EQ(table.Extensions().IndexOf("./slash"), -1);
}

TEST(NetMimeTable, UnreadableDatabaseLeavesTheBuiltInList) {
  for (const char* path : {"/nonexistent/mime.types", "/tmp", ""}) {
    SCOPED_TRACE(path);
    TNetMimeTable table(false);
    table.MimeTypesFile = path;
    table.FillTable();
    EXPECT_EQ(table.Extensions().Count(), 134);
    // `image/x-png` is the built-in type; a loaded database would typically give `image/png`.
    EXPECT_EQ(table.MimeTypeOf("a.png"), "image/x-png");
  }
}

// The installed database (Debian's media-types) loads without a failure.
TEST(NetMimeTable, InstalledSystemDatabaseLoads) {
  std::ifstream probe(kNetSystemMimeTypesFile);
  // Stops the test here, as the expectations below need the database.
  ASSERT_TRUE(probe.good()) << kNetSystemMimeTypesFile
                            << " is missing: scripts/install-deps installs media-types";
  TNetMimeTable table;
  // Counted before any lookup, so the default constructor itself must have filled the table.
  EXPECT_GT(table.Extensions().Count(), 134);
  EXPECT_EQ(table.MimeTypeOf("index.html"), "text/html");
  EXPECT_EQ(table.MimeTypeOf("a.png"), "image/png");
}

}  // namespace
