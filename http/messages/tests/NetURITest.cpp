/*
 * Tests how a URI text is cut into its parts, put together again and freed of its escapes. The
 * constructor and SetURIText parse the text into public string fields and keep the text itself,
 * which URIText returns. ComposeURI works from the fields as they are at the call, so a test can
 * change or clear one and see the effect, and it raises when protocol or host is empty. Parsing
 * raises in none of these cases: odd input just ends up in some field.
 */
#include "http/messages/NetURI.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetAssert.h"

namespace {

// One row of the table, filled by position: since all the parts are strings, a changed field order
// would still compile and shift the values. Query keeps its leading "?" or "=", Path keeps its
// closing slash, and Fragment comes without its "#".
struct SplitCase {
  const char* name;
  std::string text;
  std::string protocol, username, password, host, port, path, fileName, query, fragment;
};

// With a scheme, the authority ends at the first slash, "?" or "#". Its last "@" ends the user
// info, whose first colon begins the password, and the first colon after that begins the port:
// "a@b:c@d@h:1" gives user "a@b", password "c@d", host "h" and port "1". An absolute URI without a
// path gets "/", while a relative reference gets nothing added.
const SplitCase kSplitCases[] = {
    {"every part", "http://h:8080/a/b/c.html?x=1#top", "http", "", "", "h", "8080", "/a/b/",
     "c.html", "?x=1", "top"},
    {"user info", "http://joe:secret@h:81/p", "http", "joe", "secret", "h", "81", "/", "p", "", ""},
    {"host alone", "http://h", "http", "", "", "h", "", "/", "", "", ""},
    {"fragment after the file name", "http://h/p#frag", "http", "", "", "h", "", "/", "p", "",
     "frag"},
    {"relative reference", "/dir/page.htm?a=b", "", "", "", "", "", "/dir/", "page.htm", "?a=b",
     ""},
    {"relative file name", "page.htm", "", "", "", "", "", "", "page.htm", "", ""},
    {"relative folder", "dir/page.htm", "", "", "", "", "", "dir/", "page.htm", "", ""},
    {"relative keeps # in the file name", "a/b#c", "", "", "", "", "", "a/", "b#c", "", ""},
    {"empty user name drops the password", "http://:pw@h/", "http", "", "", "h", "", "/", "", "",
     ""},
    {"password keeps its colons", "http://u:a:b@h/", "http", "u", "a:b", "h", "", "/", "", "", ""},
    {"backslashes become slashes", "HTTP://h\\dir\\x.htm", "HTTP", "", "", "h", "", "/dir/",
     "x.htm", "", ""},
    {"= starts the query without ?", "http://h/a/b=c", "http", "", "", "h", "", "/a/", "b", "=c",
     ""},
    {"fragment inside the query", "http://h/a?q#f", "http", "", "", "h", "", "/", "a", "?q", "f"},
    {"empty port and password", "http://u:@h:/x", "http", "u", "", "h", "", "/", "x", "", ""},
    {"IPv6 literal is cut at its first colon", "http://[::1]:8080/", "http", "", "", "[",
     ":1]:8080", "/", "", "", ""},
    {"percent escapes stay as written", "http://h/a%20b?x=%41", "http", "", "", "h", "", "/",
     "a%20b", "?x=%41", ""},
    // A "://" later in the text is no scheme: this stays a relative reference.
    {"scheme only at the start", "/login?next=http://x", "", "", "", "", "", "/", "login",
     "?next=http://x", ""},
    {"scheme characters", "svn+ssh.1-x://h/", "svn+ssh.1-x", "", "", "h", "", "/", "", "", ""},
    {"blank in the scheme", "ht tp://h/", "", "", "", "", "", "ht tp://h/", "", "", ""},
    // A scheme begins with a letter: these are relative references too.
    {"scheme beginning with a digit", "0http://h/x", "", "", "", "", "", "0http://h/", "x", "", ""},
    {"empty scheme", "://h/", "", "", "", "", "", "://h/", "", "", ""},
    // The authority ends at "?" or "#": an "@" after it cannot move the host.
    {"authority ends at ?", "http://h?u=a@evil", "http", "", "", "h", "", "/", "", "?u=a@evil", ""},
    {"authority ends at #", "http://h#a@evil", "http", "", "", "h", "", "/", "", "", "a@evil"},
    {"authority ends at ? with a port", "http://h:81?x", "http", "", "", "h", "81", "/", "", "?x",
     ""},
    {"empty text", "", "", "", "", "", "", "", "", "", ""},
    {"user info up to the last @", "http://a@b:c@d@h:1/", "http", "a@b", "c@d", "h", "1", "/", "",
     "", ""},
    {"fuzz finding: @ in what was the host", "http://:[P~:@@@ @@@@:@b=c", "http", "", "", "b=c", "",
     "/", "", "", ""},
    // The fragment goes on to the end: a "?" or "=" after the "#" is no query start.
    {"? inside the fragment", "http://h/a#b?c", "http", "", "", "h", "", "/", "a", "", "b?c"},
    {"= inside the fragment", "http://h/a#x=b", "http", "", "", "h", "", "/", "a", "", "x=b"},
    {"fuzz finding: fragment before query after the authority", "http://j@h=1#topl?x=1#top", "http",
     "j", "", "h=1", "", "/", "", "", "topl?x=1#top"},
};

TEST(NetURI, SplitsTheParts) {
  for (const SplitCase& tc : kSplitCases) {
    SCOPED_TRACE(tc.name);
    TNetURI uri(tc.text);
    EXPECT_EQ(uri.Protocol, tc.protocol);
    EXPECT_EQ(uri.Username, tc.username);
    EXPECT_EQ(uri.Password, tc.password);
    EXPECT_EQ(uri.Host, tc.host);
    EXPECT_EQ(uri.Port, tc.port);
    EXPECT_EQ(uri.Path, tc.path);
    EXPECT_EQ(uri.FileName, tc.fileName);
    EXPECT_EQ(uri.Query, tc.query);
    EXPECT_EQ(uri.Fragment, tc.fragment);
    // The kept text comes back as it was given, not composed from the parts: the row with
    // backslashes returns them although its Path has slashes.
    EXPECT_EQ(uri.URIText(), tc.text);
  }
}

TEST(NetURI, NewTextClearsEveryOldPart) {
  // All nine parts are filled at the start, so one that the second parse failed to clear would
  // show.
  TNetURI uri("http://u:p@h:1/a/b?q#f");
  uri.SetURIText("x");
  // The joined string is empty only if each of the eight parts is, so a single check covers them.
  EXPECT_EQ(uri.Protocol + uri.Username + uri.Password + uri.Host + uri.Port + uri.Path +
                uri.Query + uri.Fragment,
            "");
  EXPECT_EQ(uri.FileName, "x");
}

TEST(NetURI, ComposesWithAndWithoutUserInfoAndFragment) {
  TNetURI uri("http://joe:secret@h:8080/a/b/c.html?x=1#top");
  EXPECT_EQ(uri.ComposeURI(true, true), "http://joe:secret@h:8080/a/b/c.html?x=1#top");
  EXPECT_EQ(uri.ComposeURI(false, true), "http://h:8080/a/b/c.html?x=1#top");
  EXPECT_EQ(uri.ComposeURI(true, false), "http://joe:secret@h:8080/a/b/c.html?x=1");
  // GetURIText composes without user info and fragment, so the password is not in its result.
  // URIText on the next line gives the full kept text, which the compositions before it have not
  // changed.
  EXPECT_EQ(uri.GetURIText(), "http://h:8080/a/b/c.html?x=1");
  EXPECT_EQ(uri.URIText(), "http://joe:secret@h:8080/a/b/c.html?x=1#top");

  // An empty part takes its mark along: without password and port neither colon is written.
  uri.Password.clear();
  uri.Port.clear();
  EXPECT_EQ(uri.ComposeURI(true, false), "http://joe@h/a/b/c.html?x=1");
}

TEST(NetURI, ComposeRaisesOnMissingProtocolOrHost) {
  TNetURI uri("http://h/x");
  uri.Host.clear();
  EXPECT_NET_RAISES(uri.ComposeURI(true, true), ENetURIException, "Host field is empty");
  // Now both parts are missing and the protocol is the one reported, so it is checked before the
  // host.
  uri.Protocol.clear();
  EXPECT_NET_RAISES(uri.ComposeURI(true, true), ENetURIException, "Protocol field is empty");
  EXPECT_NET_RAISES(uri.GetURIText(), ENetURIException, "Protocol field is empty");
  EXPECT_EQ(uri.URIText(), "http://h/x");  // unchanged by the failed composition
  EXPECT_EQ(uri.FileName, "x");
}

// Composing the parts and parsing the result again gives the same parts.
TEST(NetURI, ComposedTextParsesToTheSameParts) {
  const char* const kTexts[] = {
      "http://u:p@h:1/a/b/c?x=1#f",
      "http://h/a#b?c",
      "http://h/a#x=b",
      "http://h/x#a/b",
      "http://@h/",
      "http://h:/",
      "http://u@h@x/",
      "http://h/#",
      "a+b://h?q",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    TNetURI first(text);
    // Both flags are needed, or the second parse would lack user info and fragment. The parts are
    // compared and not the texts, because composing may drop an empty port's colon or add the "/"
    // of an empty path.
    TNetURI second(first.ComposeURI(true, true));
    EXPECT_EQ(second.Protocol, first.Protocol);
    EXPECT_EQ(second.Username, first.Username);
    EXPECT_EQ(second.Password, first.Password);
    EXPECT_EQ(second.Host, first.Host);
    EXPECT_EQ(second.Port, first.Port);
    EXPECT_EQ(second.Path, first.Path);
    EXPECT_EQ(second.FileName, first.FileName);
    EXPECT_EQ(second.Query, first.Query);
    EXPECT_EQ(second.Fragment, first.Fragment);
  }
}

// The string is changed in place, one slash for each backslash. Runs are not merged, so two
// backslashes give "//".
TEST(NetURI, NormalizeSlashesTurnsEveryBackslash) {
  std::string path = "\\a\\\\b/c\\";
  TNetURI::NormalizeSlashes(path);
  EXPECT_EQ(path, "/a//b/c/");
}

TEST(NetURI, DecodesURLText) {
  struct Case {
    const char* name;
    std::string src, want;
  };
  // A plus becomes a blank before the escapes are read, which is why "%2B" can still give a plus
  // and "%+1" is no valid number. A bad escape is dropped with both of its characters: "x%4gy"
  // leaves "xy". At the end of the text a single digit is enough, so "x%4" gives the byte 4, while
  // "%00" gives nothing.
  const Case kCases[] = {
      {"plus, escapes, bad and zero escapes", "a+b%41%zz%00c", "a bAc"},
      {"escaped plus stays a plus", "%2B+", "+ "},
      {"lower-case digits and high bytes", "%e9%FF", "\xE9\xFF"},
      {"one bad digit drops the escape", "x%4gy", "xy"},
      {"one digit at the end", "x%4", "x\x04"},
      {"lone percent at the end", "x%", "x"},
      {"plus inside an escape is a blank", "%+1z", "z"},
      {"empty", "", ""},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(TNetURI::DecodeURLText(tc.src), tc.want);
  }
}

}  // namespace
