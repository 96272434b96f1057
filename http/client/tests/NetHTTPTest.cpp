// The HTTP client against a scripted target on loopback: the request head on the wire, body
// framing and connection reuse, interim answers, time-outs and interruption, redirects,
// authentication answers, cookies, target resolution, and streamed answers with their
// bounds on progress.

#include "http/client/NetHTTP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client/tests/ScriptedTarget.h"
#include "net/connection/NetIOHandlerSocket.h"
#include "net/sockets/NetStack.h"
#include "tests/support/ExternalServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/NetAssert.h"

namespace {

using TClock = std::chrono::steady_clock;

// Builds a 200 answer whose Content-Length is taken from ABody, so its framing is right for
// whatever body a test passes. AExtraHeaders goes in just before the blank line and must consist
// of whole lines, each with its own CRLF: Ok("hi", "X: 1\r\n") gives the length line
// "Content-Length: 2", then "X: 1", the blank line and "hi". Text without the final CRLF would run
// into the blank line and leave the head without an end.
std::string Ok(const std::string& ABody, const std::string& AExtraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\n" +
         AExtraHeaders + "\r\n" + ABody;
}

// ASize bytes in a pattern that shows a piece out of place.
std::string PatternBody(std::size_t ASize) {
  std::string body(ASize, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Each byte is the low eight bits of i * 7919 / 32, which gives 0, 247, 238 for i = 0, 1, 2.
    // Neighbouring bytes therefore differ, and one lost or doubled byte shifts all that follows,
    // so a comparison with the original fails, which it would not with a body of one repeated
    // letter.
    body[i] = static_cast<char>((i * 7919) >> 5);
  }
  return body;
}

// How an answer says where its body ends.
enum class TFraming { Counted, Chunked, UntilClose };

// Gives the words that SCOPED_TRACE prints, so that a failure inside a loop over framings tells
// which one it was.
const char* FramingName(TFraming AFraming) {
  switch (AFraming) {
    case TFraming::Counted:
      return "counted";
    case TFraming::Chunked:
      return "chunked";
    case TFraming::UntilClose:
      return "until the close";
  }
  // Reached only with a value that is none of the enumerators; it gives the function a result on
  // every path.
  return "";
}

// An answer "HTTP/1.1 " AStatus with the header lines AExtra and ABody framed as AFraming
// (chunks of 16 KiB at most); the target closes after a body that ends with the close.
TTargetReply Framed(const std::string& AStatus, const std::string& ABody, TFraming AFraming,
                    const std::string& AExtra = "") {
  // AExtra stands between the status line and the framing's own header, so it has to be empty or
  // made of whole lines that end in CRLF. None of the branches checks it for a framing header of
  // its own.
  std::string head = "HTTP/1.1 " + AStatus + "\r\n" + AExtra;
  switch (AFraming) {
    case TFraming::Counted:
      return {head + "Content-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody};
    case TFraming::Chunked: {
      std::string bytes = head + "Transfer-Encoding: chunked\r\n\r\n";
      // Cuts the body into chunks of 16384 bytes and a shorter last one: 40000 bytes go out as
      // chunks of sizes 4000, 4000 and 1c40 in hexadecimal (16384 + 16384 + 7232). An empty body
      // skips the loop and leaves only the closing "0" chunk, which is still a complete chunked
      // body.
      for (std::size_t at = 0; at < ABody.size(); at += 16384) {
        const std::string piece = ABody.substr(at, 16384);
        char size[16];
        // Chunk sizes are hexadecimal on the wire. A piece has at most 16384 bytes, which is four
        // digits, so the buffer of 16 has room to spare.
        std::snprintf(size, sizeof size, "%zx", piece.size());
        bytes += std::string(size) + "\r\n" + piece + "\r\n";
      }
      return {bytes + "0\r\n\r\n"};
    }
    case TFraming::UntilClose:
      // No header tells the length here, so the reply asks the target to close (the second value);
      // without that the client would wait for more until its read time-out.
      return {head + "\r\n" + ABody, true};
  }
  return {};
}

std::string Url(const TScriptedTarget& ATarget, const std::string& APath) {
  // Uses the address and not a name, so no lookup is involved, and the port is part of each URL
  // because every target listens on one of its own. APath has to bring its leading slash.
  return "http://127.0.0.1:" + std::to_string(ATarget.Port()) + APath;
}

// A client whose reads are bounded, so that a test that goes wrong fails instead of hanging.
std::unique_ptr<TNetHTTP> NewClient(std::int32_t AReadTimeoutMs = 3000) {
  auto client = std::make_unique<TNetHTTP>();
  client->ReadTimeout = AReadTimeoutMs;
  return client;
}

// The request line of a recorded request head.
std::string RequestLine(const std::string& AHead) {
  // Without a CRLF, find returns npos and substr hands back the whole text, so a broken head shows
  // up in the failure message instead of as an empty string.
  return AHead.substr(0, AHead.find("\r\n"));
}

bool HasHeaderLine(const std::string& AHead, const std::string& ALine) {
  // The CRLF on both sides makes this match a whole line only: "Host: a" is not found in "X-Host:
  // a" nor in "Host: ab". The first line of the head can never match, as no CRLF precedes it,
  // while the last header line can, since its own line end comes before the blank line. Letter
  // case counts.
  return AHead.find("\r\n" + ALine + "\r\n") != std::string::npos;
}

// Exposes the request loop for methods that GetString does not issue.
class TTestHTTP : public TNetHTTP {
 public:
  using TNetCustomHTTP::ExecuteRequest;
};

// ---------------------------------------------------------------------------------------
// The request head

TEST(NetHTTPRequestHead, IsWrittenInFieldOrderWithTheTargetAsHost) {
  // Sets the request fields and then compares the recorded head byte for byte, so this is the
  // place that fixes the order of the header lines. A new default header in the client, or a
  // changed order, has to be entered here.
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Ok("x")}; });
  auto client = NewClient();
  client->Request().Host = "caller.example";  // replaced by the target's host and port
  client->Request().Accept = "text/html";
  client->Request().AcceptLanguage = "ru";
  client->Request().AcceptEncoding = "gzip";
  client->Request().UserAgent = "Mozilla/5.0 (X11; FreeBSD i686) Firefox/3.6";
  EXPECT_EQ(client->GetString(Url(target, "/index.html")), "x");
  const std::string port = std::to_string(target.Port());
  // An ASSERT and not an EXPECT, because the next statement indexes the first request and must not
  // run when there is none.
  ASSERT_EQ(target.Requests().size(), 1u);
  // Two things here do not come from the fields set above: Content-Type goes out with text/html
  // although the GET has no body, and there is no Connection line, in contrast to the HTTP/1.0
  // request further down.
  EXPECT_EQ(target.Requests()[0],
            "GET /index.html HTTP/1.1\r\n"
            "Content-Type: text/html\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\n"
                "Accept: text/html\r\n"
                "Accept-Encoding: gzip\r\n"
                "Accept-Language: ru\r\n"
                "User-Agent: Mozilla/5.0 (X11; FreeBSD i686) Firefox/3.6\r\n"
                "\r\n");
}

// Nothing the client sends is folded, however long: 20 cookies of about 60 bytes and long
// Referer, Accept-Language and User-Agent values each go out whole on one line.
TEST(NetHTTPRequestHead, LongValuesGoOutOnOneLineEach) {
  // Each pair is "cookie100=" and so on, 10 bytes, followed by 50 copies of one letter from 'a' to
  // 't': 60 bytes a pair. The pairs are kept one by one as well, because the check at the end
  // looks for each of them without assuming an order.
  std::string setCookies;
  std::vector<std::string> pairs;
  for (int i = 0; i < 20; ++i) {
    const std::string pair =
        "cookie" + std::to_string(100 + i) + "=" + std::string(50, static_cast<char>('a' + i));
    pairs.push_back(pair);
    setCookies += "Set-Cookie: " + pair + "; Path=/\r\n";
  }
  // Only the first answer sets cookies; the second request then carries all 20. The handler refers
  // to setCookies by reference, so that string has to be declared before the target and outlive
  // it.
  TScriptedTarget target([&setCookies](const std::string&, int AIndex) {
    return TTargetReply{Ok("x", AIndex == 0 ? setCookies : "")};
  });
  std::string words;
  // About 950 characters of words parted by a blank or by a comma and a blank, which are the
  // places where a header writer that folds lines would break them.
  for (int i = 0; i < 200; ++i) {
    words += "w" + std::to_string(i) + (i % 3 == 0 ? ", " : " ");
  }
  // The last index is 199, and 199 % 3 is 1, so the text ends in one blank, and dropping one
  // character leaves it ending in "w199". With a count whose last index is a multiple of 3, a
  // comma would stay behind.
  words.pop_back();
  struct Case {
    const char* header;
    // A pointer to member lets one table both fill the field before the request and name the
    // expected header after it.
    std::string TNetHTTPRequest::*field;
    std::string value;
  };
  const Case cases[] = {
      {"Referer", &TNetHTTPRequest::Referer, "http://127.0.0.1/search?q=" + words},
      {"Accept-Language", &TNetHTTPRequest::AcceptLanguage, "en-US,en;q=0.9, " + words},
      {"User-Agent", &TNetHTTPRequest::UserAgent, "Mozilla/5.0 (" + words + ")"},
  };
  auto client = NewClient();
  // This request has to come first: it brings the cookies into the client, and the long fields are
  // set only for the one after it.
  client->GetString(Url(target, "/set"));
  for (const Case& c : cases) {
    client->Request().*c.field = c.value;
  }
  client->GetString(Url(target, "/page"));

  const std::string head = target.Requests().at(1);
  // Guards the loop below, which ends at the blank line: it stops when the next CRLF stands right
  // at the position where a line would start. In a head without that blank line, find would return
  // npos and the loop would not end properly.
  ASSERT_EQ(head.compare(head.size() - 4, 4, "\r\n\r\n"), 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != at; at = end + 2) {
    lines.push_back(head.substr(at, end - at));
  }
  // Returns the value after "Name: ", or an empty string when the header is missing, which then
  // fails the comparison with the long expected value. The check inside notices a header that was
  // split into two lines of the same name, where otherwise only the last would be looked at.
  const auto valueOf = [&lines](const std::string& AName) {
    std::string found;
    for (const std::string& line : lines) {
      if (line.compare(0, AName.size() + 2, AName + ": ") == 0) {
        EXPECT_EQ(found, "") << AName << " twice";
        found = line.substr(AName.size() + 2);
      }
    }
    return found;
  };
  for (const std::string& line : lines) {
    ASSERT_FALSE(line.empty());
    // The continuation of a folded header begins with a blank or a tab, so no line may start with
    // either. Only 40 characters are printed, as the lines can be about a thousand long.
    EXPECT_NE(line[0], ' ') << line.substr(0, 40);
    EXPECT_NE(line[0], '\t') << line.substr(0, 40);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(valueOf(c.header), c.value);
  }
  const std::string cookie = valueOf("Cookie");
  // Twenty pairs of 60 bytes and 19 separators of two bytes make 1238, so the line is well over
  // 1024 and the test does exercise a long Cookie header.
  EXPECT_GT(cookie.size(), 1024u);
  for (const std::string& pair : pairs) {
    EXPECT_NE(cookie.find(pair), std::string::npos) << pair;
  }
}

TEST(NetHTTPRequestHead, HTTP10AsksToKeepTheConnection) {
  TScriptedTarget target([](const std::string&, int) {
    // Written out by hand because Ok answers as HTTP/1.1. A 1.0 answer lets the connection live on
    // only when it says keep-alive itself, so without that header the second request would arrive
    // on a new connection.
    return TTargetReply{"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx"};
  });
  auto client = NewClient();
  client->ProtocolVersion = TNetHTTPProtocolVersion::pv1_0;
  EXPECT_EQ(client->GetString(Url(target, "/a?q=1")), "x");
  EXPECT_EQ(client->GetString(Url(target, "/b")), "x");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestLine(requests[0]), "GET /a?q=1 HTTP/1.0");
  EXPECT_TRUE(HasHeaderLine(requests[0], "Connection: keep-alive"));
  // RequestConnections holds one number for each request, in order of arrival: that of the
  // connection it came on, counted from 1. {1, 1} means both requests shared the first connection,
  // {1, 2} that the second one opened another. Most of the checks on reuse below read this list,
  // which also shows how many requests arrived.
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1}));
}

// ---------------------------------------------------------------------------------------
// Body framing and connection reuse. After each answer the client asks for /next; the
// connection must be reused exactly when the first answer's end was certain, and the
// second answer must never see bytes of the first.

struct FramingCase {
  // One first answer and what has to follow from it. The body and the error text exclude each
  // other in the loop below: when errorText is set, body is not looked at.
  const char* name;
  std::string reply;
  // True where the end of the connection is part of the case. With false the target leaves it
  // open, so a client that waits for bytes that never come fails with a read time-out instead of
  // the expected result.
  bool targetCloses;
  const char* body;       // nullptr: not checked (the framing is ambiguous)
  const char* errorText;  // nullptr: no error
  // Says whether /next has to arrive on the connection of the first answer. It is as much a
  // failure to keep a doubtful connection as to give up one that is in step.
  bool reused;
};

// An answer with ACount header lines of AWidth bytes each, after AInterim "100 Continue"
// answers, with the body "x".
std::string AnswerWithHead(int AInterim, int ACount, std::size_t AWidth = 10) {
  std::string answer;
  for (int i = 0; i < AInterim; ++i) {
    answer += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  answer += "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n";
  // Starts at 1 because the Content-Length line already counts as one of the ACount lines: with
  // ACount 1000 the loop adds 999. At the default width each added line takes 12 bytes with its
  // CRLF, so 1001 lines come to about 12 KB, far below the 64 KiB limit, and only the limit on
  // lines can be what refuses them.
  for (int i = 1; i < ACount; ++i) {
    std::string line = "X-" + std::to_string(i) + ": ";
    // Fills the line up to AWidth without its CRLF: "X-7: " gets five letters for a width of 10. A
    // name that is already that wide still gets one letter, so the value is never empty.
    line += std::string(AWidth > line.size() ? AWidth - line.size() : 1, 'v');
    answer += line + "\r\n";
  }
  return answer + "\r\nx";
}

// An answer whose header lines take ABytes bytes, line ends included, with the body "x".
std::string AnswerOfHeadBytes(std::size_t ABytes) {
  // The status line and the blank line are kept apart from the counted part, since ABytes covers
  // the header lines only. Content-Length takes 19 bytes of it; whatever ABytes asks beyond those
  // has to have room for at least one whole X line.
  std::string answer = "HTTP/1.1 200 OK\r\n";
  std::string head = "Content-Length: 1\r\n";
  for (int i = 0; head.size() < ABytes; ++i) {
    const std::string name = "X-" + std::to_string(i) + ": ";
    const std::size_t left = ABytes - head.size();
    // Lines of at most 16000 bytes; none shorter than its name and a byte.
    std::size_t width = std::min<std::size_t>(left, 16000);
    // If the rest after this line would be too short for a name, one letter and a CRLF, this line
    // gives up that much. With 16004 bytes left and the name "X-0: ", 4 bytes would remain but 8
    // are needed, so the line shrinks to 15992 and leaves 12. For 65536 this never happens: after
    // the first 19 come four lines of 16000 and one of 1517.
    if (left - width < name.size() + 3 && left > width) {
      width -= name.size() + 3;
    }
    // The width includes the name and the CRLF, so both are taken off the filling; this is what
    // makes the total come out at exactly ABytes.
    head += name + std::string(width - name.size() - 2, 'v') + "\r\n";
  }
  return answer + head + "\r\nx";
}

// Some numbers are chosen with care. Chunk size 1A is 26, the length of the alphabet.
// Content-Length 15 is the size of the chunked bytes themselves (3 + 7 + 5), so it looks plausible
// and must still lose to the chunked framing. 9223372036854775808 is 2^63, one more than a signed
// 64-bit number holds. 5000000000 would turn into 705032704 if cut to 32 bits. The limits are
// tested in pairs, with the last value accepted and the first one refused.
const FramingCase kFramingCases[] = {
    {"counted", Ok("hello"), false, "hello", nullptr, true},
    {"chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
     false, "abcdefghijklmnopqrstuvwxyz", nullptr, true},
    {"chunked in other letter case",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, "hello",
     nullptr, true},
    {"chunk extensions and trailers",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0;last\r\nX-Trailer: a\r\nY: b\r\n\r\n",
     false, "hello world", nullptr, true},
    {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + Ok("after"), false, "after", nullptr,
     true},
    {"other interim answers first",
     "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + Ok("x"),
     false, "x", nullptr, true},
    {"until the target closes", "HTTP/1.1 200 OK\r\n\r\nall of it", true, "all of it", nullptr,
     false},
    {"counted body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, nullptr,
     "Connection Closed Gracefully.", false},
    {"chunk size that does not parse",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false,
     nullptr, "Invalid chunk size.", false},
    {"chunk longer than its size",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", false, nullptr,
     "Invalid chunk size.", false},
    {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
     true, nullptr, "Connection Closed Gracefully.", false},
    // Chunked framing wins over a length, and the connection is not used again.
    {"length and chunked both",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n",
     false, "hello", nullptr, false},
    {"chunked after a length that is the framing's",
     "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n",
     false, "hello", nullptr, false},
    {"chunked after a length that is no number",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n",
     false, "hello", nullptr, false},
    // A length that is no length fails at once (the target keeps the connection open, so a
    // wait would end in the read time-out instead).
    {"length that is not a plain number", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello",
     false, nullptr, "Invalid Content-Length.", false},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", false, nullptr,
     "Invalid Content-Length.", false},
    {"length beyond 63 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello",
     false, nullptr, "Invalid Content-Length.", false},
    {"two different lengths",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello", false, nullptr,
     "Invalid Content-Length.", false},
    {"the same length twice",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", false, "hello",
     nullptr, true},
    // A length beyond 32 bits is a length: a body that ends before it is no page.
    {"length beyond 32 bits cut short",
     "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n0123456789", true, nullptr,
     "Connection Closed Gracefully.", false},
    // The head of an answer is bounded: 1000 lines, 64 KiB, 20 interim answers.
    {"1000 header lines", AnswerWithHead(0, 1000), false, "x", nullptr, true},
    {"1001 header lines", AnswerWithHead(0, 1001), false, nullptr,
     "Too many response header lines.", false},
    {"a head of 64 KiB", AnswerOfHeadBytes(65536), false, "x", nullptr, true},
    {"a head over 64 KiB", AnswerOfHeadBytes(65537), false, nullptr, "Response header too large.",
     false},
    {"20 interim answers", AnswerWithHead(20, 1), false, "x", nullptr, true},
    {"21 interim answers", AnswerWithHead(21, 1), false, nullptr, "Too many interim responses.",
     false},
    {"transfer coding other than chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nhello", true, "hello", nullptr, false},
    {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false, "",
     nullptr, false},
    {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok",
     nullptr, false},
    {"HTTP/1.0 with keep-alive",
     "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false, "ok",
     nullptr, true},
    {"Connection: close", Ok("ok", "Connection: close\r\n"), false, "ok", nullptr, false},
    {"bytes after the body", Ok("ok") + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nJUNK", false,
     "ok", nullptr, false},
};

TEST(NetHTTPBodyFraming, ReusesTheConnectionOnlyAfterAnAnswerWithACertainEnd) {
  for (const FramingCase& tc : kFramingCases) {
    SCOPED_TRACE(tc.name);
    // Only the first request gets the answer under test. Each later one gets "next", so a client
    // that reads left-over bytes of the first answer as the second, such as the JUNK case offers,
    // returns something else.
    TScriptedTarget target([&tc](const std::string&, int AIndex) {
      if (AIndex == 0) {
        return TTargetReply{tc.reply, tc.targetCloses};
      }
      return TTargetReply{Ok("next")};
    });
    auto client = NewClient();
    if (tc.errorText != nullptr) {
      // Checks for the base class with the text, so the table needs no exception type for each
      // row; the text tells a bad length from a time-out.
      EXPECT_NET_RAISES(client->GetString(Url(target, "/first")), ENetException, tc.errorText);
    } else {
      std::string body;
      ASSERT_NO_THROW(body = client->GetString(Url(target, "/first")));
      if (tc.body != nullptr) {
        EXPECT_EQ(body, tc.body);
      }
    }
    // Runs after a failed first request too: an error must leave the client ready for use, without
    // bytes of the broken answer in its buffer.
    EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
    EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, tc.reused ? 1 : 2}));
  }
}

TEST(NetHTTPBodyFraming, AKeptConnectionThatTheTargetEndedIsReplaced) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    // The two ways in which a peer can end an idle connection. Close and Reset are set as
    // opposites, so each pass tests one of them alone, after the first answer has gone out whole.
    TScriptedTarget target([reset](const std::string&, int AIndex) {
      TTargetReply reply{Ok(AIndex == 0 ? "first" : "next")};
      if (AIndex == 0) {
        reply.Close = !reset;
        reply.Reset = reset;
      }
      return reply;
    });
    auto client = NewClient();
    EXPECT_EQ(client->GetString(Url(target, "/first")), "first");
    // Time for the target's close to arrive while the connection is idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
    // Two entries and not three: the client notices the dead connection before it sends, so the
    // target never sees /next on the first connection.
    EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 2}));
  }
}

// The target closes the kept connection just as the next request arrives: it reads the
// request and ends the connection without a byte of answer.
TEST(NetHTTPBodyFraming, ARequestThatMayBeRepeatedGoesOnceMoreWhenAKeptConnectionFails) {
  // The method decides: a GET or HEAD may be sent a second time without harm, whereas a POST may
  // already have been acted on when the connection ended, so its failure goes to the caller. Both
  // ways of ending the connection are tried for each of GET and POST.
  struct Case {
    const char* name;
    TNetHTTPMethod method;
    bool reset;
    bool repeated;
  };
  const Case cases[] = {
      {"GET, close", TNetHTTPMethod::hmGet, false, true},
      {"GET, reset", TNetHTTPMethod::hmGet, true, true},
      {"HEAD, close", TNetHTTPMethod::hmHead, false, true},
      {"POST, close", TNetHTTPMethod::hmPost, false, false},
      {"POST, reset", TNetHTTPMethod::hmPost, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedTarget target([&tc](const std::string&, int AIndex) {
      // Index 1 is the second request, the one on the kept connection. The target has read it by
      // then and ends the connection with an empty reply, so this is not a connection found dead
      // before sending. Index 2 is reached only if the client repeats the request.
      if (AIndex == 1) {
        TTargetReply reply;
        reply.Close = !tc.reset;
        reply.Reset = tc.reset;
        return reply;
      }
      return TTargetReply{Ok(AIndex == 0 ? "first" : "again")};
    });
    TTestHTTP client;
    client.ReadTimeout = 3000;
    EXPECT_EQ(client.GetString(Url(target, "/first")), "first");
    TStringStream body;
    TStringStream upload("form=1");
    const auto started = TClock::now();
    // Wrapped in a lambda so that the same call can be expected to succeed or to throw. Only the
    // POST passes a source stream.
    const auto send = [&] {
      client.ExecuteRequest(tc.method, Url(target, "/next"), &body,
                            tc.method == TNetHTTPMethod::hmPost ? &upload : nullptr);
    };
    if (tc.repeated) {
      ASSERT_NO_THROW(send());
      EXPECT_EQ(body.DataString(), tc.method == TNetHTTPMethod::hmHead ? "" : "again");
      // The first page, the request that got no answer and its repetition on a new connection. For
      // a POST the third entry must be missing.
      EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1, 2}));
    } else {
      EXPECT_THROW(send(), ENetException);
      EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1}));
    }
    // Half of the 3000 ms read time-out, so the client has to notice the end of the connection
    // itself and not wait the time-out out.
    EXPECT_LT(TClock::now() - started, std::chrono::milliseconds(1500));
  }
}

TEST(NetHTTPBodyFraming, AFreshConnectionThatFailsIsNotTriedAgain) {
  TScriptedTarget target([](const std::string&, int) {
    TTargetReply reply;
    reply.Close = true;
    return reply;
  });
  auto client = NewClient();
  EXPECT_NET_RAISES(client->GetString(Url(target, "/")), ENetConnClosedGracefully,
                    "Connection Closed Gracefully.");
  // A single request is recorded: the repetition is meant for a kept connection, which may have
  // gone stale unnoticed. When a new one fails, another attempt has no better prospects, and with
  // a target like this one it could go on for ever.
  EXPECT_EQ(target.Requests().size(), 1u);
  // The second request opens a connection of its own, which fails the same way, once.
  EXPECT_THROW(client->GetString(Url(target, "/")), ENetConnClosedGracefully);
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 2}));
}

TEST(NetHTTPBodyFraming, AKeptConnectionThatFailsAfterTheAnswerBeganIsNotTriedAgain) {
  TScriptedTarget target([](const std::string&, int AIndex) {
    if (AIndex == 1) {
      // Stops in the middle of a header name and closes. Some of the answer has arrived by then,
      // so the target did handle the request, and the client must not repeat it although it is a
      // GET on a kept connection.
      return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Le", true};
    }
    return TTargetReply{Ok("page")};
  });
  auto client = NewClient();
  EXPECT_EQ(client->GetString(Url(target, "/")), "page");
  EXPECT_THROW(client->GetString(Url(target, "/")), ENetException);
  // The same two entries as for a POST that fails: a repetition would add a 2 and would have got
  // "page" as its answer.
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1}));
}

// ---------------------------------------------------------------------------------------
// A target that never answers, and interruption from another thread

TEST(NetHTTPTimeouts, SilentTargetRaisesReadTimeoutAndLeavesTheClientUsable) {
  TScriptedTarget target([](const std::string&, int AIndex) {
    if (AIndex == 0) {
      // No bytes, no close, and the third value true, which makes the target hold the connection
      // open without a further byte. Most of the time-out tests below use replies of this form.
      return TTargetReply{"", false, true};
    }
    return TTargetReply{Ok("next")};
  });
  auto client = NewClient(300);
  EXPECT_NET_RAISES(client->GetString(Url(target, "/silent")), ENetReadTimeout, "Read Timeout");
  EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
  // The timed-out connection is given up. If it were kept, a late answer to /silent could be read
  // as the answer to /next.
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 2}));
}

TEST(NetHTTPTimeouts, ConnectTimeoutPutsTheConnectUnderALimitOfItsOwn) {
  // Without any limit the connect is a plain blocking one; with ConnectTimeout it runs under
  // that limit (the refusal then comes back from the connect thread).
  const std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
  // The URL names a port on which nobody listens, so the connect is refused at once in both calls,
  // and what differs is the path the refusal takes: ENetSocketError from the plain connect,
  // ENetConnectException from the one under a limit.
  TNetHTTP client;
  EXPECT_THROW(client.GetString(url), ENetSocketError);
  client.ConnectTimeout = 1000;
  const auto start = TClock::now();
  EXPECT_THROW(client.GetString(url), ENetConnectException);
  // Below the ConnectTimeout of 1000 ms, so the exception is the refusal passed on and not the
  // limit running out.
  EXPECT_LT(TClock::now() - start, std::chrono::milliseconds(900));
}

// The connect, the head and a body that stops coming each run out of time as one kind of
// ENetTimeout.
TEST(NetHTTPTimeouts, EachTimeOutIsCaughtAsTheOneBase) {
  // One peer for each phase in which a request can hang: this one for the connect, silent for the
  // head, and stalling for the body, which announces 100 bytes and sends two.
  TFullListener unanswered;
  TScriptedTarget silent([](const std::string&, int) { return TTargetReply{"", false, true}; });
  TScriptedTarget stalling([](const std::string&, int) {
    return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab", false, true};
  });
  struct TCase {
    std::string url;
    const char* message;
  };
  const TCase cases[] = {
      {"http://127.0.0.1:" + std::to_string(unanswered.Port()) + "/", "Connect timed out."},
      {Url(silent, "/"), "Read Timeout"},
      {Url(stalling, "/"), "Read Timeout"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto client = NewClient(300);  // the read time-out
    client->ConnectTimeout = 300;
    // Starts with a text that equals none of the messages, so a request that returns normally
    // fails the comparison as well.
    std::string caught = "nothing caught";
    try {
      client->GetString(tc.url);
    } catch (const ENetTimeout& e) {
      caught = e.what();
    } catch (const std::exception& e) {
      caught = std::string("another failure: ") + e.what();
    }
    EXPECT_EQ(caught, tc.message);
  }
}

TEST(NetHTTPTimeouts, HeadThatStopsHalfWayRaisesReadTimeout) {
  TScriptedTarget target([](const std::string&, int) {
    // The bytes that did arrive must not count as an answer: a partial head ends in the same
    // exception as complete silence.
    return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Le", false, true};
  });
  auto client = NewClient(300);
  EXPECT_NET_RAISES(client->GetString(Url(target, "/")), ENetReadTimeout, "Read Timeout");
}

TEST(NetHTTPInterrupt, EndsABlockedRequestFromAnotherThread) {
  TScriptedTarget target([](const std::string&, int AIndex) {
    if (AIndex == 0) {
      return TTargetReply{Ok("kept")};
    }
    if (AIndex == 1) {
      return TTargetReply{"", false, true};
    }
    return TTargetReply{Ok("next")};
  });
  // Twenty seconds, far more than the five allowed below, so that a request that ends in time can
  // have been ended only by Interrupt and not by its own read time-out.
  auto client = NewClient(20000);
  EXPECT_EQ(client->GetString(Url(target, "/kept")), "kept");
  client->Interrupt();  // no request runs: nothing happens, the connection stays
  std::thread stopper([&] {
    // Gives the main thread time to get into the blocking read. Interrupt does nothing while no
    // request runs, as the call above shows, so one that came too early would be lost and the
    // request would last the full 20 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client->Interrupt();
  });
  const auto start = TClock::now();
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
  // which ends the whole program.
  EXPECT_THROW(client->GetString(Url(target, "/silent")), ENetException);
  stopper.join();
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
  // The idle Interrupt left connection 1 in place, as the second request still used it; the one
  // during the request cost the connection, and /next opened the second.
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1, 2}));
}

// ---------------------------------------------------------------------------------------
// Status decisions and redirects

TEST(NetHTTPStatus, RefusedAnswerRaisesWithStatusLineCodeAndBody) {
  TScriptedTarget target([](const std::string&, int AIndex) {
    if (AIndex == 0) {
      return TTargetReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing"};
    }
    return TTargetReply{Ok("next")};
  });
  auto client = NewClient();
  // A try block and not EXPECT_THROW, because the exception itself is examined: its text is the
  // status line, and it carries the code and the body.
  try {
    client->GetString(Url(target, "/missing"));
    ADD_FAILURE() << "no exception";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(e.ReplyCode(), 404);
    EXPECT_EQ(e.ErrorBody(), "missing");
  }
  // The error body was read whole, so the connection stays in step.
  EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1}));
}

// GetString keeps only the start of a long error body; the rest is read and dropped while
// that is cheap, else left unread with the connection.
TEST(NetHTTPStatus, ARefusedAnswerKeepsOnlyTheStartOfALongBody) {
  // Taken from the client's own constants and not written as numbers, so the test follows when the
  // limits change. It does need MaxErrorBody + 1000 to stay within what the client is willing to
  // drop.
  const std::int64_t keep = TNetHTTPProtocol::MaxErrorBody;
  struct TCase {
    TFraming framing;
    std::int64_t size;
    std::vector<int> connections;
  };
  // The rows lie on both sides of the limit. A body 1000 bytes over what is kept is read to its
  // end and the connection stays; one byte over MaxDroppedBody costs the connection, and so do 4
  // MiB, whether counted or chunked. A body that lasts until the close can never leave a
  // connection to reuse, so its size does not matter there.
  const TCase cases[] = {
      {TFraming::Counted, keep + 1000, {1, 1}},
      {TFraming::Counted, TNetHTTPProtocol::MaxDroppedBody + 1, {1, 2}},
      {TFraming::Counted, std::int64_t{4} << 20, {1, 2}},
      {TFraming::Chunked, keep + 1000, {1, 1}},
      {TFraming::Chunked, std::int64_t{4} << 20, {1, 2}},
      {TFraming::UntilClose, std::int64_t{4} << 20, {1, 2}},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(std::string(FramingName(tc.framing)) + ", " + std::to_string(tc.size));
    const std::string body = PatternBody(static_cast<std::size_t>(tc.size));
    TScriptedTarget target([&](const std::string&, int AIndex) {
      return AIndex == 0 ? Framed("404 Not Found", body, tc.framing) : TTargetReply{Ok("next")};
    });
    auto client = NewClient();
    try {
      client->GetString(Url(target, "/"));
      ADD_FAILURE() << "no exception";
    } catch (const ENetHTTPProtocolException& e) {
      EXPECT_EQ(e.ReplyCode(), 404);
      EXPECT_EQ(e.ErrorBody().size(), static_cast<std::size_t>(keep));
      // A plain comparison inside EXPECT_TRUE, so that a failure does not print thousands of
      // unreadable bytes, as EXPECT_EQ would.
      EXPECT_TRUE(e.ErrorBody() == body.substr(0, static_cast<std::size_t>(keep)));
    }
    EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
    EXPECT_EQ(target.RequestConnections(), tc.connections);
  }
}

// A row with a body expects GetString to return it; a null body expects the exception. The code is
// compared in both cases, in the response and, where there is one, in the exception.
struct StatusCase {
  const char* name;
  std::string reply;
  const char* body;  // nullptr: raises ENetHTTPProtocolException
  std::int32_t code;
};

// A Location alone makes no redirect: with 200 and 201 the body is still the result. The 304 has
// neither a body nor a length and must not make the client wait for one. A status line without a
// number gives the code -1, and so is refused like an error status.
const StatusCase kStatusCases[] = {
    {"201 with a Location is no redirect",
     "HTTP/1.1 201 Created\r\nLocation: /elsewhere\r\nContent-Length: 7\r\n\r\ncreated", "created",
     201},
    {"200 with a Location is no redirect", Ok("fine", "Location: /elsewhere\r\n"), "fine", 200},
    {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", nullptr, 304},
    {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", nullptr, 500},
    {"status line without a number", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", nullptr, -1},
};

TEST(NetHTTPStatus, OnlyTwoHundredsGiveABody) {
  for (const StatusCase& tc : kStatusCases) {
    SCOPED_TRACE(tc.name);
    TScriptedTarget target([&tc](const std::string&, int) { return TTargetReply{tc.reply}; });
    auto client = NewClient();
    if (tc.body != nullptr) {
      EXPECT_EQ(client->GetString(Url(target, "/")), tc.body);
    } else {
      try {
        client->GetString(Url(target, "/"));
        ADD_FAILURE() << "no exception";
      } catch (const ENetHTTPProtocolException& e) {
        EXPECT_EQ(e.ReplyCode(), tc.code);
      }
    }
    // The response keeps the status after the exception too, so a caller can read it there without
    // having caught the exception.
    EXPECT_EQ(client->Response().StatusCode(), tc.code);
  }
}

TEST(NetHTTPStatus, SuccessAfterWhichTheConnectionIsGoneIsUndefined) {
  // The header block ends with the target's close: no body can follow.
  TScriptedTarget target([](const std::string&, int) {
    // The header lines are whole, but the blank line is missing, and then the connection closes.
    // The status alone looks like success with five bytes to come, yet none can, so the client has
    // to raise and not return an empty page.
    return TTargetReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true};
  });
  auto client = NewClient();
  EXPECT_NET_RAISES(client->GetString(Url(target, "/")), ENetException, "Undefined situation");
  EXPECT_FALSE(client->Response().CanKeepAlive);
}

// ALocation goes into the header as it stands, which lets tests send relative targets and raw
// control bytes. The Content-Length of 5 is that of "moved"; these five bytes have to be read off
// before the connection can carry the next request.
std::string Found(const std::string& ALocation) {
  return "HTTP/1.1 302 Found\r\nLocation: " + ALocation + "\r\nContent-Length: 5\r\n\r\nmoved";
}

TEST(NetHTTPRedirect, WithoutHandlingRaisesAndKeepsTheLocation) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Found("/b")}; });
  auto client = NewClient();
  try {
    client->GetString(Url(target, "/a"));
    ADD_FAILURE() << "no exception";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_STREQ(e.what(), "HTTP/1.1 302 Found");
    EXPECT_EQ(e.ReplyCode(), 302);
    EXPECT_EQ(e.ErrorBody(), "moved");
  }
  // The reference is kept as the target sent it, not resolved to a full URL, so the caller has to
  // do that himself.
  EXPECT_EQ(client->Response().Location, "/b");
  EXPECT_EQ(target.Requests().size(), 1u);
}

TEST(NetHTTPRedirect, AHandlerThatAcceptsEndsWithAnEmptyBody) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Found("/b")}; });
  auto client = NewClient();
  std::string seen;
  // HandleRedirects is left at its default here, and the handler alone accepts the redirect. It
  // sees the Location as received, gets it by reference along with the method, and answers through
  // handled. With true the request neither raises nor returns the "moved" of the answer.
  client->OnRedirect = [&](TObject*, std::string& dest, std::int32_t&, bool& handled,
                           TNetHTTPMethod&) {
    seen = dest;
    handled = true;
  };
  EXPECT_EQ(client->GetString(Url(target, "/a")), "");
  EXPECT_EQ(seen, "/b");
  EXPECT_EQ(client->Response().Location, "/b");
}

TEST(NetHTTPRedirect, HandledRedirectIsFollowedOnTheSameConnection) {
  TScriptedTarget target([](const std::string& AHead, int) {
    if (RequestLine(AHead) == "GET /a HTTP/1.1") {
      // Resolved against /a, whose directory is the root, "b" becomes /b. The target tells the two
      // requests apart by their request line, so a wrongly resolved path would show in the second
      // request line checked below.
      return TTargetReply{Found("b")};  // relative to /
    }
    return TTargetReply{Ok("page b")};
  });
  auto client = NewClient();
  client->HandleRedirects = true;
  EXPECT_EQ(client->GetString(Url(target, "/a")), "page b");
  // The counter is back at zero once a request has succeeded, although one redirect was followed;
  // after a failure it keeps its value, as a later test shows.
  EXPECT_EQ(client->RedirectCount, 0);
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestLine(requests[1]), "GET /b HTTP/1.1");
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1}));
}

TEST(NetHTTPRedirect, BlanksAndControlBytesOfATargetStayInsideItsWord) {
  // A blank, a tab or DEL in a Location (or a URL) would split or bend the request line.
  TScriptedTarget target([](const std::string& AHead, int) {
    // Matches by prefix because the blank in the path is escaped by the time it gets here. The
    // literal below is split after \x7f, since a hexadecimal escape takes all the digits that
    // follow and "\x7fe" would be read as a single character.
    if (RequestLine(AHead).starts_with("GET /a")) {
      return TTargetReply{
          Found("/b c\td\x7f"
                "e")};
    }
    return TTargetReply{Ok("page")};
  });
  auto client = NewClient();
  client->HandleRedirects = true;
  EXPECT_EQ(client->GetString(Url(target, "/a x")), "page");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestLine(requests[0]), "GET /a%20x HTTP/1.1");
  // The blank becomes %20, the tab %09 and DEL %7F, while the letters between them stay as they
  // are. The request line keeps exactly three words, which is what a server splits it into.
  EXPECT_EQ(RequestLine(requests[1]), "GET /b%20c%09d%7Fe HTTP/1.1");
}

TEST(NetHTTPRedirect, EndlessRedirectsStopAtTheMaximum) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Found("/again")}; });
  auto client = NewClient();
  client->HandleRedirects = true;
  EXPECT_EQ(client->GetString(Url(target, "/a")), "");
  // The maximum, 15 unless set otherwise, counts requests and not extra hops: the first one is
  // included. Reaching it raises nothing; the caller gets an empty result and finds the last
  // target in Location.
  EXPECT_EQ(target.Requests().size(), 15u);
  EXPECT_EQ(client->Response().Location, "/again");
}

TEST(NetHTTPRedirect, EveryRequestCountsFromZero) {
  TScriptedTarget target([](const std::string& AHead, int) {
    // Two scenarios on one target: /fail leads to /fail2 and there to a 404, two requests in all,
    // while anything else leads to /loop without end.
    if (RequestLine(AHead) == "GET /fail HTTP/1.1") {
      return TTargetReply{Found("/fail2")};
    }
    if (RequestLine(AHead) == "GET /fail2 HTTP/1.1") {
      return TTargetReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    }
    return TTargetReply{Found("/loop")};
  });
  auto client = NewClient();
  client->HandleRedirects = true;
  // Small enough to show a counter that is not reset: the failed request leaves 2 behind, and
  // counting on from there only one more request would fit under 3.
  client->RedirectMaximum = 3;
  EXPECT_THROW(client->GetString(Url(target, "/fail")), ENetHTTPProtocolException);
  EXPECT_EQ(client->RedirectCount, 2);  // left as the failed request had it
  EXPECT_EQ(client->GetString(Url(target, "/loop")), "");
  EXPECT_EQ(target.Requests().size(), 2u + 3u);  // three passes, not one
}

TEST(NetHTTPRedirect, ALaterFailureShowsNoEarlierLocation) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Found("/b")}; });
  auto client = NewClient();
  EXPECT_THROW(client->GetString(Url(target, "/a")), ENetHTTPProtocolException);
  // First makes sure there is an old value, as the empty Location at the end would otherwise prove
  // nothing.
  EXPECT_EQ(client->Response().Location, "/b");
  // A port where nothing listens: the request fails before any answer.
  EXPECT_THROW(client->GetString("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/"),
               ENetException);
  EXPECT_EQ(client->Response().Location, "");
}

// ---------------------------------------------------------------------------------------
// Authentication

const std::string kChallenge =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
    "Content-Length: 6\r\n\r\ndenied";

TEST(NetHTTPAuthorization, WithoutAHandlerRaisesAndSendsNoCredentialsLater) {
  TScriptedTarget target([](const std::string&, int AIndex) {
    return TTargetReply{AIndex == 0 ? kChallenge : Ok("open")};
  });
  auto client = NewClient();
  // A user name alone is no permission to answer the challenge: without a handler the 401 goes to
  // the caller. The second request, which is not challenged, shows that no credentials were stored
  // for later either.
  client->Request().Username = "someone";
  try {
    client->GetString(Url(target, "/private"));
    ADD_FAILURE() << "no exception";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 401);
    EXPECT_EQ(e.ErrorBody(), "denied");
  }
  EXPECT_EQ(client->Request().Authentication, nullptr);
  EXPECT_EQ(client->GetString(Url(target, "/public")), "open");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].find("Authorization"), std::string::npos) << requests[1];
}

TEST(NetHTTPAuthorization, HandlerCredentialsAreSentInProcess) {
  TScriptedTarget target([](const std::string& AHead, int) {
    // "u:p" in Base64.
    return TTargetReply{HasHeaderLine(AHead, "Authorization: Basic dTpw") ? Ok("secret")
                                                                          : kChallenge};
  });
  auto client = NewClient();
  // Without this option an accepted challenge is not answered within the same call; the test after
  // the next shows what happens then.
  client->HTTPOptions.insert(TNetHTTPOption::hoInProcessAuth);
  int asked = 0;
  client->OnAuthorization = [&](TObject*, TNetAuthentication* AAuth, bool& AHandled) {
    // Counts the calls: one challenge must lead to one question. The handler supplies the
    // credentials through the authentication object and says with AHandled that they are to be
    // used.
    ++asked;
    AAuth->SetAuthUser("u");
    AAuth->SetAuthPassword("p");
    AHandled = true;
  };
  EXPECT_EQ(client->GetString(Url(target, "/private")), "secret");
  EXPECT_EQ(asked, 1);
  // The name given to the authentication object is also found in the request afterwards, so the
  // program can see which user was sent.
  EXPECT_EQ(client->Request().Username, "u");
  EXPECT_EQ(target.Requests().size(), 2u);
}

TEST(NetHTTPAuthorization, RefusedCredentialsAreTriedAuthRetriesTimes) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{kChallenge}; });
  auto client = NewClient();
  client->HTTPOptions.insert(TNetHTTPOption::hoInProcessAuth);
  client->Request().Username = "u";
  // Accepts each challenge without changing anything, so the same refused credentials go out again
  // and again. Only the client's own limit on retries can end this.
  client->OnAuthorization = [](TObject*, TNetAuthentication*, bool& AHandled) { AHandled = true; };
  EXPECT_THROW(client->GetString(Url(target, "/private")), ENetHTTPProtocolException);
  EXPECT_EQ(target.Requests().size(), 4u);  // the first answer and three retries
  // The refused credentials are dropped at the end; if the object stayed, the next request could
  // send them unasked.
  EXPECT_EQ(client->Request().Authentication, nullptr);
}

TEST(NetHTTPAuthorization, WithoutInProcessAuthTheChallengeBodyIsTheResult) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{kChallenge}; });
  auto client = NewClient();
  client->Request().Username = "u";
  client->OnAuthorization = [](TObject*, TNetAuthentication*, bool& AHandled) { AHandled = true; };
  // The 401 does not raise here, because the handler has accepted it. With the in-process option
  // off the client sends no second request but returns the body of the challenge, so the caller
  // has to look at the status code to tell it from a page.
  EXPECT_EQ(client->GetString(Url(target, "/private")), "denied");
  EXPECT_EQ(target.Requests().size(), 1u);
}

TEST(NetHTTPAuthorization, UnregisteredSchemeRaises) {
  TScriptedTarget target([](const std::string&, int) {
    return TTargetReply{
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Strange x=1\r\nContent-Length: 0\r\n\r\n"};
  });
  auto client = NewClient();
  // The handler would accept anything, so the exception can only come from the scheme: no class is
  // known for "Strange", and there is nothing to build an answer with.
  client->OnAuthorization = [](TObject*, TNetAuthentication*, bool& AHandled) { AHandled = true; };
  EXPECT_THROW(client->GetString(Url(target, "/")), ENetHTTPProtocolException);
  EXPECT_EQ(client->Request().Authentication, nullptr);
}

// ---------------------------------------------------------------------------------------
// Cookies

TEST(NetHTTPCookies, AreStoredAndSentBackByPath) {
  TScriptedTarget target([](const std::string& AHead, int) {
    if (RequestLine(AHead) == "GET /x/set HTTP/1.1") {
      // Two cookies with nested paths: a=1 belongs to /x/ only, b=2 to the whole site. A request
      // below /x/ has to carry both, with the longer path first although b=2 came later, and one
      // below /y/ only the second.
      return TTargetReply{Ok("set", "Set-Cookie: a=1; path=/x/\r\nSet-Cookie: b=2; path=/\r\n")};
    }
    return TTargetReply{Ok("page")};
  });
  auto client = NewClient();
  client->GetString(Url(target, "/x/set"));
  // The program never assigned a cookie manager. The client made one itself when it needed it and
  // therefore owns it.
  ASSERT_NE(client->CookieManager(), nullptr);
  EXPECT_TRUE(client->OwnsCookieManager());
  client->GetString(Url(target, "/x/page"));
  client->GetString(Url(target, "/y/page"));
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
  EXPECT_TRUE(HasHeaderLine(requests[1], "Cookie: a=1; b=2")) << requests[1];
  EXPECT_TRUE(HasHeaderLine(requests[2], "Cookie: b=2")) << requests[2];
}

TEST(NetHTTPCookies, NoStoreWithoutAllowCookies) {
  TScriptedTarget target(
      [](const std::string&, int) { return TTargetReply{Ok("x", "Set-Cookie: a=1; path=/\r\n")}; });
  auto client = NewClient();
  client->AllowCookies = false;
  client->GetString(Url(target, "/"));
  client->GetString(Url(target, "/"));
  // With cookies disallowed no manager is made at all, not even an empty one, although both
  // answers try to set a cookie.
  EXPECT_EQ(client->CookieManager(), nullptr);
  EXPECT_EQ(target.Requests()[1].find("Cookie:"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Target resolution

TEST(NetHTTPTarget, RelativeReferencesKeepHostAndPortAbsoluteOnesUseTheSchemeDefault) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Ok("x")}; });
  // The short time-out is for the request to port 80 at the end. That one leaves the scripted
  // target and is expected to fail, so it needs a machine on which no web server answers on
  // loopback port 80.
  auto client = NewClient(500);
  const std::string hostHeader = "Host: 127.0.0.1:" + std::to_string(target.Port());
  EXPECT_EQ(client->GetString(Url(target, "/dir/a.html")), "x");
  // A URL without scheme and host is completed from the previous request: "b.html?x=1" after
  // /dir/a.html becomes /dir/b.html?x=1, while "/c" replaces the whole path. Order matters here,
  // as each call builds on the one before.
  EXPECT_EQ(client->GetString("b.html?x=1"), "x");  // relative to /dir/ on the same target
  EXPECT_EQ(client->GetString("/c"), "x");
  const auto requests = target.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(RequestLine(requests[1]), "GET /dir/b.html?x=1 HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[2]), "GET /c HTTP/1.1");
  for (const std::string& head : requests) {
    EXPECT_TRUE(HasHeaderLine(head, hostHeader)) << head;
  }
  // The field back at 80 drops the port from the URL: port 80 again, not the last one.
  EXPECT_THROW(client->GetString("http://127.0.0.1/d"), ENetException);
  EXPECT_EQ(client->TargetURI().Port, "80");
  EXPECT_EQ(client->Port(), 80);
  // The default port is left out of the Host header, in contrast to the first three requests,
  // whose Host had to name the target's port.
  EXPECT_EQ(client->Request().Host, "127.0.0.1");
}

TEST(NetHTTPTarget, UnsupportedURLsAreRefusedBeforeConnecting) {
  auto client = NewClient();
  // The client has no transport that can encrypt, so https is refused outright and never falls
  // back to a plain connection.
  EXPECT_NET_RAISES(client->GetString("https://127.0.0.1/"), ENetIOHandlerPropInvalid,
                    "IOHandler value is not valid");
  EXPECT_NET_RAISES(client->GetString("ftp://127.0.0.1/file"), ENetUnknownProtocol, "");
  TTestHTTP old;
  old.ProtocolVersion = TNetHTTPProtocolVersion::pv1_0;
  // These methods are refused under HTTP/1.0 by the client itself. The exact message matters: a
  // connect that was tried and failed would raise something else.
  for (const TNetHTTPMethod method :
       {TNetHTTPMethod::hmOptions, TNetHTTPMethod::hmTrace, TNetHTTPMethod::hmPut,
        TNetHTTPMethod::hmDelete, TNetHTTPMethod::hmPatch}) {
    EXPECT_NET_RAISES(old.ExecuteRequest(method, "http://127.0.0.1/", nullptr, nullptr),
                      ENetException, "This request method is supported in HTTP 1.1");
  }
}

TEST(NetHTTPTarget, PostSendsItsBodyWithItsLength) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Ok("posted")}; });
  TTestHTTP client;
  client.ReadTimeout = 3000;
  TStringStream source("a=1&b=2");
  TStringStream result;
  // The stream for the answer comes first, the one with the body to send second; both are given,
  // so swapping them would compile and send an empty body.
  client.ExecuteRequest(TNetHTTPMethod::hmPost, Url(target, "/form"), &result, &source);
  EXPECT_EQ(result.DataString(), "posted");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(RequestLine(target.Requests()[0]), "POST /form HTTP/1.1");
  EXPECT_TRUE(HasHeaderLine(target.Requests()[0], "Content-Length: 7"));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Through an HTTP proxy

namespace {

void UseProxy(TNetHTTP& AClient, const TScriptedTarget& AProxy) {
  // The scripted target plays the proxy. It records what reaches it but forwards nothing, so the
  // origin names in these tests need not exist: names under .test are reserved for such use, and
  // the client must not look them up itself.
  AClient.ProxyParams().SetProxyServer("127.0.0.1");
  AClient.ProxyParams().SetProxyPort(AProxy.Port());
}

TEST(NetHTTPProxy, AsksTheProxyForTheAbsoluteURLOnOneConnection) {
  TScriptedTarget proxy([](const std::string&, int) { return TTargetReply{Ok("via proxy")}; });
  auto client = NewClient();
  UseProxy(*client, proxy);
  EXPECT_EQ(client->GetString("http://origin.test/a/b?c=1"), "via proxy");
  EXPECT_EQ(client->GetString("http://other.test:8080/"), "via proxy");
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The request line has the absolute URL with the port written out even when it is 80, while the
  // Host header leaves the default port away. For port 8080 both name it.
  EXPECT_EQ(RequestLine(requests[0]), "GET http://origin.test:80/a/b?c=1 HTTP/1.1");
  EXPECT_TRUE(HasHeaderLine(requests[0], "Host: origin.test"));
  EXPECT_EQ(RequestLine(requests[1]), "GET http://other.test:8080/ HTTP/1.1");
  EXPECT_TRUE(HasHeaderLine(requests[1], "Host: other.test:8080"));
  // Two different origins share one connection, since what the client is connected to is the
  // proxy.
  EXPECT_EQ(proxy.RequestConnections(), (std::vector<int>{1, 1}));
  EXPECT_EQ(client->TargetURI().Host, "other.test");
  // Host is the machine the client is connected to, here the proxy; the origin of the last request
  // is in TargetURI.
  EXPECT_EQ(client->Host(), "127.0.0.1");
}

const std::string kProxyChallenge =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";

TEST(NetHTTPProxy, ChallengeIsAnsweredWithTheProgramsCredentials) {
  TScriptedTarget proxy([](const std::string& AHead, int) {
    // Accepts only the Proxy-Authorization header; credentials sent in the Authorization header,
    // which is meant for the origin, would be challenged again. The value is "u:p" in Base64.
    return TTargetReply{HasHeaderLine(AHead, "Proxy-Authorization: Basic dTpw") ? Ok("in")
                                                                                : kProxyChallenge};
  });
  auto client = NewClient();
  UseProxy(*client, proxy);
  client->HTTPOptions.insert(TNetHTTPOption::hoInProcessAuth);
  client->OnProxyAuthorization = [](TObject*, TNetAuthentication* AAuth, bool& AHandled) {
    AAuth->SetAuthUser("u");
    AAuth->SetAuthPassword("p");
    AHandled = true;
  };
  EXPECT_EQ(client->GetString("http://origin.test/"), "in");
  // The name ends up with the proxy settings and not in the request's own user name, so the two
  // sets of credentials stay apart.
  EXPECT_EQ(client->ProxyParams().ProxyUsername, "u");
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST(NetHTTPProxy, ChallengeWithoutAHandlerRaises) {
  TScriptedTarget proxy([](const std::string&, int) { return TTargetReply{kProxyChallenge}; });
  auto client = NewClient();
  UseProxy(*client, proxy);
  try {
    client->GetString("http://origin.test/");
    ADD_FAILURE() << "no exception";
  } catch (const ENetHTTPProtocolException& e) {
    EXPECT_EQ(e.ReplyCode(), 407);
    EXPECT_STREQ(e.what(), "HTTP/1.1 407 Proxy Authentication Required");
  }
}

TEST(NetHTTPProxy, HttpsOpensATunnelButFindsNoEncryptedTransport) {
  TScriptedTarget proxy([](const std::string&, int) {
    // The tunnel itself succeeds, so the failure that follows comes from the client's side: it has
    // no transport to encrypt with. Without a proxy the same error comes before any connection is
    // made.
    return TTargetReply{"HTTP/1.1 200 Connection established\r\n\r\n"};
  });
  auto client = NewClient();
  UseProxy(*client, proxy);
  EXPECT_NET_RAISES(client->GetString("https://origin.test/"), ENetIOHandlerPropInvalid,
                    "IOHandler value is not valid");
  const auto requests = proxy.Requests();
  // One request only, the CONNECT. After the error nothing may go through the open tunnel, above
  // all not the page request in the clear.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(RequestLine(requests[0]), "CONNECT origin.test:443 HTTP/1.1");
  EXPECT_TRUE(HasHeaderLine(requests[0], "Host: origin.test:443"));
  EXPECT_TRUE(HasHeaderLine(requests[0], "Proxy-Connection: keep-alive"));
  EXPECT_TRUE(HasHeaderLine(requests[0], "Pragma: no-cache"));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Streamed answers

namespace {

// A sink that records what it is told: the head's status and body length, then the body.
class TRecordingSink : public TNetHTTPBodySink {
 public:
  // Returns WantBody, by which a test accepts or declines the body. The status lines are collected
  // in a list, so a test can also prove that no head, or no more than one, was reported. OnHead is
  // tested first because calling an empty std::function throws.
  bool HeadReceived(TNetHTTPResponse& AResponse, std::int64_t ABodyLength) override {
    Heads.push_back(AResponse.StatusLine);
    Length = ABodyLength;
    if (OnHead) {
      OnHead();
    }
    return WantBody;
  }
  // AData is copied at once, so nothing depends on how long the caller's buffer lives. The number
  // of pieces and the largest of them let tests tell a streamed body from one that was collected
  // first and handed over whole.
  void BodyReceived(const char* AData, std::int64_t ASize) override {
    Body.append(AData, static_cast<std::size_t>(ASize));
    ++Pieces;
    LargestPiece = std::max(LargestPiece, ASize);
  }
  bool ReceiverGone() override { return Gone ? Gone() : false; }

  bool WantBody = true;
  std::function<void()> OnHead;
  std::function<bool()> Gone;  // what ReceiverGone says; never gone without one
  std::vector<std::string> Heads;
  // Starts at -2 because -1 already has a meaning: a body whose length the framing does not state.
  // A value of -2 after a request shows that no head was reported.
  std::int64_t Length = -2;
  std::string Body;
  int Pieces = 0;
  std::int64_t LargestPiece = 0;
};

}  // namespace

// The sink learns the body's length as the framing states it, lengths over 2^31 and 2^32
// included, and gets the body as it arrives; a body that ends before its length raises with
// what came given.
TEST(NetHTTPStream, TheSinkGetsTheHeadWithTheBodysLengthThenTheBody) {
  struct TCase {
    const char* name;
    std::string reply;
    bool targetCloses;
    std::int64_t length;
    std::string body;
    const char* errorText;  // nullptr: no error
  };
  // The big numbers would betray 32-bit arithmetic: 4294967301 is 2^32 + 5 and would shrink to 5,
  // as would the chunk size 100000005, which is the same number in hexadecimal. The target sends
  // only three bytes and closes, so no large body is needed: the length reported and the failure
  // at the close are the proof.
  const TCase cases[] = {
      {"counted", Ok("hello"), false, 5, "hello", nullptr},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, -1, "hello", nullptr},
      {"until the close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, -1, "all of it", nullptr},
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, 0, "",
       nullptr},
      {"a length of 2^31", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nfew", true,
       2147483648LL, "few", "Connection Closed Gracefully."},
      {"a length of 2^32+5", "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nfew", true,
       4294967301LL, "few", "Connection Closed Gracefully."},
      {"a chunk over 2^32", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000005\r\nfew",
       true, -1, "few", "Connection Closed Gracefully."},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedTarget target([&](const std::string&, int) {
      return TTargetReply{tc.reply, tc.targetCloses};
    });
    auto client = NewClient();
    TRecordingSink sink;
    if (tc.errorText != nullptr) {
      EXPECT_NET_RAISES(client->GetToSink(Url(target, "/"), sink), ENetException, tc.errorText);
    } else {
      client->GetToSink(Url(target, "/"), sink);
    }
    // Holds for the failing rows as well: the head is reported before the body is read, so the
    // sink knows the length and has the bytes that came when the exception is raised.
    ASSERT_EQ(sink.Heads.size(), 1u);
    EXPECT_EQ(sink.Length, tc.length);
    EXPECT_EQ(sink.Body, tc.body);
  }
}

TEST(NetHTTPStream, TheHeadComesBeforeTheBodyHasArrived) {
  // Ties the two sides together: the target sends the body only after the sink has reported the
  // head. A client that held the head back until the body arrived would keep the target waiting,
  // and the request would run into its read time-out.
  std::promise<void> headSeen;
  std::shared_future<void> seen = headSeen.get_future().share();
  bool headFirst = false;
  TLoopbackPeer target([&](TLoopbackPeer::TSession& ASession) {
    ASession.ReceiveUntil("\r\n\r\n");
    ASession.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    headFirst = seen.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ASession.Send("body");
  });
  auto client = NewClient();
  TRecordingSink sink;
  // A promise can be fulfilled only once, and a second set_value throws, so this also depends on
  // the head being reported a single time.
  sink.OnHead = [&] { headSeen.set_value(); };
  client->GetToSink("http://127.0.0.1:" + std::to_string(target.Port()) + "/", sink);
  client->CloseConnection();
  // headFirst is an ordinary bool written by the target's thread. It may be read only after Join
  // has ended that thread.
  EXPECT_TRUE(target.Join());
  EXPECT_TRUE(headFirst);
  EXPECT_EQ(sink.Body, "body");
}

// A body far larger than one receive goes through in pieces of a receive's size at most.
TEST(NetHTTPStream, ALargeBodyPassesInPiecesOfOneReceive) {
  // 8 MiB, filled with the same formula as PatternBody.
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7919) >> 5);
  }
  for (const bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "counted" : "until the close");
    TScriptedTarget target([&](const std::string&, int) {
      return counted ? TTargetReply{Ok(body)}
                     : TTargetReply{"HTTP/1.1 200 OK\r\n\r\n" + body, true};
    });
    auto client = NewClient();
    TRecordingSink sink;
    client->GetToSink(Url(target, "/"), sink);
    EXPECT_EQ(sink.Body.size(), body.size());
    EXPECT_TRUE(sink.Body == body);
    // The client's own buffer size is the bound: no piece may be larger, so memory use does not
    // grow with the body. The next check shows that there was more than one piece, without which
    // the bound would say little.
    EXPECT_LE(sink.LargestPiece, client->RecvBufferSize);
    EXPECT_GT(sink.Pieces, 1);
  }
}

TEST(NetHTTPStream, ADeclinedBodyIsNotReadAndTheConnectionNotKept) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Ok("unread")}; });
  auto client = NewClient();
  TRecordingSink sink;
  sink.WantBody = false;
  client->GetToSink(Url(target, "/a"), sink);
  EXPECT_EQ(sink.Body, "");
  // The sink still learned the length from the head; declining concerns only the bytes that
  // follow.
  EXPECT_EQ(sink.Length, 6);
  EXPECT_EQ(client->GetString(Url(target, "/b")), "unread");
  // The six unread bytes are still on the way on the first connection, where they would be taken
  // for the start of the next answer. Giving the connection up is cheaper than reading a body that
  // nobody wants and that may be of any length.
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 2}));
}

// The status that makes GetString raise reaches a sink as an answer like any other.
TEST(NetHTTPStream, AnErrorStatusGoesToTheSinkAndRaisesOnlyForTheWholeBody) {
  TScriptedTarget target([](const std::string&, int) {
    return TTargetReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"};
  });
  auto client = NewClient();
  TRecordingSink sink;
  // No exception here: the status is in the head that the sink got, and judging it is the sink's
  // affair. The same answer through GetString below raises.
  client->GetToSink(Url(target, "/"), sink);
  EXPECT_EQ(sink.Heads, (std::vector<std::string>{"HTTP/1.1 404 Not Found"}));
  EXPECT_EQ(sink.Body, "nope");
  EXPECT_NET_RAISES(client->GetString(Url(target, "/")), ENetHTTPProtocolException,
                    "HTTP/1.1 404 Not Found");
}

// The final answer reaches the sink whatever its status, its body streamed in pieces as it
// comes, in every framing; the connection stays for the next request where the framing
// allows.
TEST(NetHTTPStream, EveryFinalStatusGivesTheSinkItsHeadAndItsStreamedBody) {
  // Longer than what the client would read and drop of an unwanted body, so the reuse checked
  // below shows that this limit does not apply to a body that a sink takes.
  const std::string body = PatternBody(TNetHTTPProtocol::MaxDroppedBody + 1000);
  struct TCase {
    const char* status;
    std::string extra;  // header lines of the answer
  };
  const TCase cases[] = {
      {"200 OK", ""},
      {"302 Found", "Location: /elsewhere\r\n"},  // not followed
      {"404 Not Found", ""},
      {"500 Internal Server Error", ""},
  };
  for (const TCase& tc : cases) {
    for (const TFraming framing : {TFraming::Counted, TFraming::Chunked, TFraming::UntilClose}) {
      SCOPED_TRACE(std::string(tc.status) + ", " + FramingName(framing));
      TScriptedTarget target([&](const std::string&, int AIndex) {
        return AIndex == 0 ? Framed(tc.status, body, framing, tc.extra) : TTargetReply{Ok("next")};
      });
      auto client = NewClient();
      TRecordingSink sink;
      client->GetToSink(Url(target, "/"), sink);
      EXPECT_EQ(sink.Heads, (std::vector<std::string>{std::string("HTTP/1.1 ") + tc.status}));
      // Only a counted body has a length to report. For the other two framings the sink has to
      // cope with -1.
      EXPECT_EQ(sink.Length,
                framing == TFraming::Counted ? static_cast<std::int64_t>(body.size()) : -1);
      EXPECT_EQ(sink.Body.size(), body.size());
      EXPECT_TRUE(sink.Body == body);
      EXPECT_GT(sink.Pieces, 1);
      EXPECT_LE(sink.LargestPiece, client->RecvBufferSize);
      if (!tc.extra.empty()) {
        // The redirect was handed over like a page, yet its target is still kept for a caller who
        // wants to follow it himself.
        EXPECT_EQ(client->Response().Location, "/elsewhere");
      }
      EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
      EXPECT_EQ(target.RequestConnections(), framing == TFraming::UntilClose
                                                 ? (std::vector<int>{1, 2})
                                                 : (std::vector<int>{1, 1}));
    }
  }
  // This 204 announces five bytes but sends none, as is right for its status. The client must not
  // wait for them and may keep the connection, unlike in the framing table, where five bytes do
  // follow a 204 and the connection is given up.
  SCOPED_TRACE("204 with a length");
  TScriptedTarget target([](const std::string&, int AIndex) {
    return TTargetReply{AIndex == 0 ? "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"
                                    : Ok("next")};
  });
  auto client = NewClient();
  TRecordingSink sink;
  client->GetToSink(Url(target, "/"), sink);
  EXPECT_EQ(sink.Heads, (std::vector<std::string>{"HTTP/1.1 204 No Content"}));
  EXPECT_EQ(sink.Length, 0);
  EXPECT_EQ(sink.Pieces, 0);
  EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
  EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1}));
}

// A redirect that is followed and a challenge that is answered never reach the sink; their
// bodies are read and dropped when short, and the connection goes with a long one.
TEST(NetHTTPStream, AnswersThatTheRequestGoesPastNeverReachTheSink) {
  const std::string longBody = PatternBody(TNetHTTPProtocol::MaxDroppedBody + 1);
  const std::string redirect = "302 Found";
  const std::string location = "Location: /final\r\n";
  struct TCase {
    const char* name;
    TTargetReply first;
    std::vector<int> connections;
  };
  // The limit is tested from just above: longBody has one byte more than the client will drop, so
  // it costs the connection, counted or chunked. A body that ends with the close needs a new
  // connection however short it is. The challenge has a body of six bytes and behaves like a short
  // redirect.
  const TCase cases[] = {
      {"a redirect with a short body",
       Framed(redirect, "moved", TFraming::Counted, location),
       {1, 1}},
      {"a redirect with short chunks",
       Framed(redirect, "moved", TFraming::Chunked, location),
       {1, 1}},
      {"a redirect with a long body",
       Framed(redirect, longBody, TFraming::Counted, location),
       {1, 2}},
      {"a redirect with long chunks",
       Framed(redirect, longBody, TFraming::Chunked, location),
       {1, 2}},
      {"a redirect whose body ends with the close",
       Framed(redirect, "moved", TFraming::UntilClose, location),
       {1, 2}},
      {"a challenge", TTargetReply{kChallenge}, {1, 1}},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedTarget target([&](const std::string&, int AIndex) {
      return AIndex == 0 ? tc.first : TTargetReply{Ok("final")};
    });
    auto client = NewClient();
    // Both mechanisms are switched on for each row, and the first answer decides which of them is
    // used. The target does not check the credentials; its second answer is "final" in any case.
    client->HandleRedirects = true;
    client->HTTPOptions.insert(TNetHTTPOption::hoInProcessAuth);
    client->OnAuthorization = [](TObject*, TNetAuthentication* AAuth, bool& AHandled) {
      AAuth->SetAuthUser("u");
      AAuth->SetAuthPassword("p");
      AHandled = true;
    };
    TRecordingSink sink;
    client->GetToSink(Url(target, "/"), sink);
    // Exactly one head, that of the last answer. A sink that passes its input on to somebody else
    // could not take back an earlier one.
    EXPECT_EQ(sink.Heads, (std::vector<std::string>{"HTTP/1.1 200 OK"}));
    EXPECT_EQ(sink.Body, "final");
    EXPECT_EQ(target.RequestConnections(), tc.connections);
  }
}

// While the request waits for the head or for more of the body, the sink is asked every
// check interval whether its receiver is still there; once it has gone the request ends with
// its connection, and the next request opens a new one.
TEST(NetHTTPStream, ASinkWhoseReceiverHasGoneEndsTheWait) {
  struct TCase {
    const char* name;
    std::string bytes;  // sent for the first request, then nothing more
    std::size_t heads;  // heads the sink hears of before its receiver goes
  };
  const TCase cases[] = {
      {"silent target", "", 0},
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab", 1},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TScriptedTarget target([&](const std::string&, int AIndex) {
      return AIndex == 0 ? TTargetReply{tc.bytes, false, true} : TTargetReply{Ok("next")};
    });
    // A read time-out of 20 seconds, so that only the question to the sink, put every 100 ms, can
    // end the request within the second allowed below.
    auto client = NewClient(20000);
    client->ReceiverCheckInterval = 100;
    TRecordingSink sink;
    // Both values are atomic because two threads are at work: leaver sets gone while the request
    // is reading it.
    std::atomic<bool> gone{false};
    std::atomic<int> asked{0};
    sink.Gone = [&] {
      ++asked;
      return gone.load();
    };
    std::thread leaver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gone = true;
    });
    const auto start = TClock::now();
    EXPECT_NET_RAISES(client->GetToSink(Url(target, "/"), sink), ENetHTTPReceiverGone,
                      "The receiver of the answer has gone.");
    leaver.join();
    EXPECT_LT(TClock::now() - start, std::chrono::milliseconds(1000));
    // The receiver goes after 300 ms and the question comes every 100 ms, so about three are
    // expected; asking for two leaves room for a slow machine and still proves that it was put
    // repeatedly during the wait.
    EXPECT_GE(asked, 2);
    EXPECT_EQ(sink.Heads.size(), tc.heads);
    EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
    // The old connection may still deliver the rest of the abandoned answer, so it cannot serve
    // the next request.
    EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 2}));
  }
}

// A request is bounded only where it makes no progress: a head must be whole within the
// read time-out (interim answers each count as one, up to their limit), and a body may wait
// that long for each of its bytes; a slow answer that keeps coming (a byte every 300 ms, an
// event stream) takes as long as it needs, far past the read time-out.
TEST(NetHTTPStream, AHeadMustComeInTimeAndABodyThatKeepsComingTakesAsLongAsItNeeds) {
  struct TCase {
    const char* name;
    std::string head;                 // sent at once
    std::vector<std::string> pieces;  // then one piece per pause
    int pauseMs;
    int holdMs;             // then the connection stays open this long without a byte
    const char* errorText;  // nullptr: the request completes with the pieces as its body
  };
  std::vector<std::string> headBytes;
  // 210 characters sent one at a time. At 10 ms each the head is complete after about 2.1 seconds,
  // twice the read time-out, although no single gap comes near it. A time-out that started again
  // with each byte would let this answer through.
  for (const char c : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Slow: ") +
                          std::string(160, 'v') + "\r\n\r\nok") {
    headBytes.emplace_back(1, c);
  }
  // Forty interim answers, twice the limit of 20. At 50 ms each the 21st arrives after about 1.05
  // seconds, so the request ends by the limit well before they run out.
  const std::vector<std::string> interims(40, "HTTP/1.1 102 Processing\r\n\r\n");
  const std::vector<std::string> trickle(14, "x");
  // 40 pieces of 100 bytes make the 4000 that the head announces, and with 40 ms between them they
  // take 1.6 seconds, which is longer than the read time-out as well.
  const std::vector<std::string> steady(40, std::string(100, 's'));
  const TCase cases[] = {
      // A byte each 10 ms, but the head is not whole in 1000 ms.
      {"head trickle", "", headBytes, 10, 0, "Read Timeout"},
      // Each interim answer is whole in time, but they do not go on for ever.
      {"1xx trickle", "", interims, 50, 0, "Too many interim responses."},
      // 14 bytes over 4.2 s: four times the read time-out.
      {"byte every 300 ms", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n", trickle, 300, 0,
       nullptr},
      {"steady slow body", "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", steady, 40, 0,
       nullptr},
      // The body stops coming: cut after the read time-out.
      {"silent mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       {"ab"},
       10,
       3000,
       "Read Timeout"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLoopbackPeer target([&](TLoopbackPeer::TSession& ASession) {
      ASession.ReceiveUntil("\r\n\r\n");
      // TrySend reports failure instead of raising: in the failing rows the client leaves while
      // the target is still sending, which is expected and just ends the script.
      if (!tc.head.empty() && !ASession.TrySend(tc.head)) {
        return;
      }
      for (const std::string& piece : tc.pieces) {
        ASession.PauseMs(tc.pauseMs);
        if (!ASession.TrySend(piece)) {
          return;
        }
      }
      if (tc.holdMs > 0) {
        // Keeps the connection open after the last piece. If it closed at once, the client would
        // report a body cut short and not a time-out.
        ASession.PauseMs(tc.holdMs);
      }
    });
    auto client = NewClient(1000);
    const std::string url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/";
    TRecordingSink sink;
    const auto start = TClock::now();
    if (tc.errorText != nullptr) {
      EXPECT_NET_RAISES(client->GetToSink(url, sink), ENetException, tc.errorText);
      // Above the 1000 ms read time-out with room for a slow machine, but below the 3000 ms for
      // which the silent target holds on, so the client must have given up by itself.
      EXPECT_LT(TClock::now() - start, std::chrono::milliseconds(2500));
    } else {
      client->GetToSink(url, sink);
      std::string body;
      for (const std::string& piece : tc.pieces) {
        body += piece;
      }
      EXPECT_EQ(sink.Body, body);
      // Proves that the case did outlast the read time-out; on a faster schedule the row would
      // pass without testing anything.
      EXPECT_GT(TClock::now() - start, std::chrono::milliseconds(1000));
    }
    client->CloseConnection();
    target.Join();
  }
}

// ---------------------------------------------------------------------------------------
// Methods

namespace {

// The value of the header AName in a recorded request head; "<none>" when it has none.
std::string RequestHeader(const std::string& AHead, const std::string& AName) {
  // The leading CRLF ties the name to the start of a line, so "Length" does not match inside
  // "Content-Length".
  const std::size_t at = AHead.find("\r\n" + AName + ": ");
  if (at == std::string::npos) {
    return "<none>";
  }
  // Skips the CRLF, the name and the ": " behind it, hence the 4. In "GET / HTTP/1.1\r\nHost:
  // a\r\n" the match is at 14, and 14 + 4 + 4 = 22 is the position of "a".
  const std::size_t start = at + AName.size() + 4;
  return AHead.substr(start, AHead.find("\r\n", start) - start);
}

}  // namespace

// Each method goes out under its own word with the body its kind takes: a POST, PUT or
// PATCH always states a length (0 without a body), a DELETE or OPTIONS only with a body, and
// GET, HEAD and TRACE send none whatever stream is given. The connection serves the next
// request in each case, the HEAD's too.
TEST(NetHTTPMethods, EachMethodSendsTheBodyItsKindTakes) {
  struct TCase {
    TNetHTTPMethod method;
    bool withSource;
    // A string and not a number, because a missing header and a length of 0 are different results:
    // a POST without a body has to say 0, a DELETE without one says nothing.
    std::string length;  // the request's Content-Length, "<none>" for none
    std::string body;    // what the target receives
  };
  const TCase cases[] = {
      {TNetHTTPMethod::hmGet, true, "<none>", ""},
      {TNetHTTPMethod::hmHead, true, "<none>", ""},
      {TNetHTTPMethod::hmTrace, true, "<none>", ""},
      {TNetHTTPMethod::hmPost, true, "7", "a=1&b=2"},
      {TNetHTTPMethod::hmPost, false, "0", ""},
      {TNetHTTPMethod::hmPut, true, "7", "a=1&b=2"},
      {TNetHTTPMethod::hmPut, false, "0", ""},
      {TNetHTTPMethod::hmPatch, true, "7", "a=1&b=2"},
      {TNetHTTPMethod::hmPatch, false, "0", ""},
      {TNetHTTPMethod::hmDelete, true, "7", "a=1&b=2"},
      {TNetHTTPMethod::hmDelete, false, "<none>", ""},
      {TNetHTTPMethod::hmOptions, true, "7", "a=1&b=2"},
      {TNetHTTPMethod::hmOptions, false, "<none>", ""},
  };
  for (const TCase& tc : cases) {
    const std::string word = HTTPMethodWord(tc.method);
    SCOPED_TRACE(word + (tc.withSource ? " with a body" : " without one"));
    TScriptedTarget target([](const std::string&, int AIndex) {
      return TTargetReply{Ok(AIndex == 0 ? "answer" : "next")};
    });
    auto client = NewClient();
    // Set for each method, including those that send no body, so that the type alone must not
    // bring a length or a body with it.
    client->Request().ContentType = "text/plain";
    TStringStream source("a=1&b=2");
    source.SetPosition(4);  // sent from its start all the same
    TRecordingSink sink;
    client->RequestToSink(tc.method, Url(target, "/m"), tc.withSource ? &source : nullptr, sink);
    EXPECT_EQ(sink.Body, tc.method == TNetHTTPMethod::hmHead ? "" : "answer");
    EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
    ASSERT_EQ(target.Requests().size(), 2u);
    const std::string head = target.Requests()[0];
    EXPECT_EQ(RequestLine(head), word + " /m HTTP/1.1");
    EXPECT_EQ(RequestHeader(head, "Content-Length"), tc.length);
    // What the target received as the body, compared apart from the header: a right length with
    // the wrong bytes, such as those after position 4 only, would fail here.
    EXPECT_EQ(target.Bodies()[0], tc.body);
    // The HEAD's answer left its announced body unread on the connection: a new one.
    EXPECT_EQ(target.RequestConnections(), tc.method == TNetHTTPMethod::hmHead
                                               ? (std::vector<int>{1, 2})
                                               : (std::vector<int>{1, 1}));
  }
}

// The answer to a HEAD has no body, whatever its Content-Length or Transfer-Encoding say:
// none is offered to the sink or waited for, and the connection serves the next request.
TEST(NetHTTPMethods, TheAnswerToAHeadHasNoBody) {
  for (const std::string framing : {"Content-Length: 5000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(framing);
    TScriptedTarget target([&](const std::string&, int AIndex) {
      // Here the target behaves as it should and sends no byte after the head. That is the
      // difference from the HEAD row of the table above, where Ok adds a body, and the reason why
      // the connection can be kept in this test.
      return TTargetReply{AIndex == 0 ? "HTTP/1.1 200 OK\r\n" + framing + "\r\n" : Ok("next")};
    });
    auto client = NewClient();
    TRecordingSink sink;
    const auto start = TClock::now();
    client->RequestToSink(TNetHTTPMethod::hmHead, Url(target, "/"), nullptr, sink);
    // Far below the 3000 ms read time-out, so the client did not wait for the 5000 bytes or for a
    // first chunk.
    EXPECT_LT(TClock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(sink.Heads, (std::vector<std::string>{"HTTP/1.1 200 OK"}));
    EXPECT_EQ(sink.Length, 0);
    EXPECT_EQ(sink.Pieces, 0);
    if (framing.starts_with("Content-Length")) {
      EXPECT_EQ(client->Response().ContentLength(), 5000);  // the length a GET would get
    }
    EXPECT_EQ(client->GetString(Url(target, "/next")), "next");
    EXPECT_EQ(target.RequestConnections(), (std::vector<int>{1, 1}));
  }
}

// A redirect that is followed keeps the method and sends its body again, except a 303, after
// which a GET without a body goes (and a HEAD stays a HEAD).
TEST(NetHTTPMethods, AFollowedRedirectKeepsTheMethodButA303TurnsItIntoAGet) {
  struct TCase {
    TNetHTTPMethod method;
    const char* status;
    std::string followLine;
    std::string followLength;
    std::string followBody;
  };
  // The last three columns describe the second request. With 303 the method changes and the body
  // is left out, except that HEAD stays as it is; with 302, 307 and 308 the method stays and the
  // four bytes of "data" are sent again. The HEAD row is given a source as well and must not send
  // it.
  const TCase cases[] = {
      {TNetHTTPMethod::hmPut, "303 See Other", "GET /to HTTP/1.1", "<none>", ""},
      {TNetHTTPMethod::hmPost, "303 See Other", "GET /to HTTP/1.1", "<none>", ""},
      {TNetHTTPMethod::hmHead, "303 See Other", "HEAD /to HTTP/1.1", "<none>", ""},
      {TNetHTTPMethod::hmPut, "307 Temporary Redirect", "PUT /to HTTP/1.1", "4", "data"},
      {TNetHTTPMethod::hmDelete, "308 Permanent Redirect", "DELETE /to HTTP/1.1", "4", "data"},
      {TNetHTTPMethod::hmPatch, "302 Found", "PATCH /to HTTP/1.1", "4", "data"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(std::string(HTTPMethodWord(tc.method)) + ", " + tc.status);
    TScriptedTarget target([&](const std::string&, int AIndex) {
      // The empty body with a stated length of 0 keeps the redirect itself out of the way, so the
      // client can go on at once and only the second request matters.
      return AIndex == 0 ? TTargetReply{"HTTP/1.1 " + std::string(tc.status) +
                                        "\r\nLocation: /to\r\nContent-Length: 0\r\n\r\n"}
                         : TTargetReply{Ok("")};
    });
    auto client = NewClient();
    client->HandleRedirects = true;
    TStringStream source("data");
    TRecordingSink sink;
    client->RequestToSink(tc.method, Url(target, "/from"), &source, sink);
    EXPECT_EQ(sink.Heads, (std::vector<std::string>{"HTTP/1.1 200 OK"}));
    ASSERT_EQ(target.Requests().size(), 2u);
    EXPECT_EQ(RequestLine(target.Requests()[1]), tc.followLine);
    EXPECT_EQ(RequestHeader(target.Requests()[1], "Content-Length"), tc.followLength);
    // The first request has already read the stream to its end, so the full "data" here shows that
    // it was set back to its start before it was sent again.
    EXPECT_EQ(target.Bodies()[1], tc.followBody);
  }
}

TEST(NetHTTPMethods, ConnectIsNoRequestForASink) {
  TScriptedTarget target([](const std::string&, int) { return TTargetReply{Ok("x")}; });
  auto client = NewClient();
  TRecordingSink sink;
  // Refused from the method alone. The target would have answered, and the sink and the connection
  // count show that it was never contacted.
  EXPECT_NET_RAISES(
      client->RequestToSink(TNetHTTPMethod::hmConnect, Url(target, "/"), nullptr, sink),
      ENetException, "CONNECT opens a tunnel; it has no answer for a sink.");
  EXPECT_TRUE(sink.Heads.empty());
  EXPECT_EQ(target.Connections(), 0);
}
