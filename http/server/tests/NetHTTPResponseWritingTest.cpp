// Writing replies over a real loopback connection: the bytes that reach the peer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "http/cookies/NetCookie.h"
#include "http/messages/NetHTTPHeaderInfo.h"
#include "http/server/NetHTTPServerException.h"
#include "platform/Classes.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ScriptedIOHandler.h"

namespace {

// Runs AWrite on a response record over a connection to a loopback peer and returns every
// byte the peer received.
std::string WrittenBytes(const std::function<void(TNetHTTPResponseInfo&)>& AWrite) {
  // The peer only reads until the connection closes, so it never answers and the bytes it collects
  // are exactly what the record wrote.
  TLoopbackPeer peer([](TLoopbackPeer::TSession& ASession) { ASession.WaitForClose(); });
  {
    // The inner scope destroys the record before the connection it writes to, and both before the
    // peer is joined.
    auto connection = ConnectedClient(peer);
    TNetHTTPResponseInfo response(connection.get());
    // The server's default: no keep-alive.
    response.SetCloseAfterReply(true);
    AWrite(response);
    // Closing is what ends the peer's wait: without it the Join below would have no end of session
    // to wait for. Received is read only after Join, when the whole reply has arrived.
    connection->CloseConnection();
  }
  EXPECT_TRUE(peer.Join());
  return peer.Received();
}

// One row of the table: what to do to a fresh record, and the complete reply expected from it. The
// comparison covers every byte, so the order of the header lines counts too.
struct ReplyCase {
  const char* name;
  std::function<void(TNetHTTPResponseInfo&)> write;
  std::string bytes;
};

TEST(NetHTTPResponseWriting, SendsTheHeadAndBodyByteForByte) {
  const ReplyCase cases[] = {
      {"untouched record: head only, no length", [](TNetHTTPResponseInfo& R) { R.WriteHeader(); },
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"keep-alive value when the reply does not close",
       [](TNetHTTPResponseInfo& R) {
         R.SetCloseAfterReply(false);
         // A length of 0 is a stated length, unlike the unset value -1, so WriteHeader has no
         // reason to close the connection to mark the end of the body.
         R.SetContentLength(0);
         R.WriteHeader();
         EXPECT_FALSE(R.CloseAfterReply());
       },
       "HTTP/1.1 200 OK\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 0\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"no length on a connection that was to stay open: the reply ends with the close",
       [](TNetHTTPResponseInfo& R) {
         R.SetCloseAfterReply(false);
         // With the length at -1 and chunks not allowed, WriteHeader switches the record to
         // closing before it composes the head, which is why the Connection line already says
         // close.
         R.WriteHeader();
         EXPECT_TRUE(R.CloseAfterReply());
       },
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"length from the body text",
       [](TNetHTTPResponseInfo& R) {
         R.BodyText = "hello";
         // WriteContent writes the missing head first, and WriteHeader takes the length from the
         // five bytes of BodyText.
         R.WriteContent();
       },
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 5\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"
       "hello"},
      {"the header follows the field, not the body",
       [](TNetHTTPResponseInfo& R) {
         // A length that is already set is not measured again: the head says 100 while five bytes
         // of body follow.
         R.SetContentLength(100);
         R.BodyText = "hello";
         R.WriteContent();
       },
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 100\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"
       "hello"},
      {"length and body from a stream, from its start",
       [](TNetHTTPResponseInfo& R) {
         auto stream = std::make_unique<TStringStream>("streamed");
         // The position must not matter: the length is the stream's whole size, 8, and the body
         // starts at its first byte. Sending from position 4 would give only "amed" under a length
         // of 8.
         stream->SetPosition(4);
         R.SetOwnedBodyStream(std::move(stream));
         R.WriteContent();
         // WriteContent lets go of the stream once it is written, so the record no longer points
         // to it.
         EXPECT_EQ(R.BodyStream(), nullptr);
       },
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 8\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"
       "streamed"},
      {"no body at all: the default page",
       [](TNetHTTPResponseInfo& R) {
         R.SetStatusCode(204);
         R.WriteContent();
       },
       "HTTP/1.1 204 No Content\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"
       "<HTML><BODY><B>204 No Content</B></BODY></HTML>\r\n"},
      {"404 closes even with keep-alive",
       [](TNetHTTPResponseInfo& R) {
         R.SetCloseAfterReply(false);
         R.SetStatusCode(404);
         // Checked before WriteHeader, so that the close is known to come from the status code and
         // not from the missing length.
         EXPECT_TRUE(R.CloseAfterReply());
         R.WriteHeader();
       },
       "HTTP/1.1 404 Not Found\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"code outside the table",
       [](TNetHTTPResponseInfo& R) {
         R.SetStatusCode(402);
         R.WriteHeader();
       },
       "HTTP/1.1 402 Unknown Response Code\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"413 with the table's own text",
       [](TNetHTTPResponseInfo& R) {
         R.SetStatusCode(413);
         R.WriteHeader();
       },
       "HTTP/1.1 413 Request Entity To Long\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "\r\n"},
      {"realm: a Basic challenge with its page and no length",
       [](TNetHTTPResponseInfo& R) {
         R.Realm = "abc";
         // The handler sets no status: the 401 and the page come from composing the head. The page
         // then stands in BodyText, so WriteContent sends it instead of its own default page,
         // which would end with a line end.
         R.WriteHeader();
         R.WriteContent();
       },
       "HTTP/1.1 401 Unauthorized\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "WWW-Authenticate: Basic realm=\"abc\"\r\n"
       "\r\n"
       "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
      {"realm over a handler's body: the length is the page's",
       [](TNetHTTPResponseInfo& R) {
         R.Realm = "abc";
         // WriteHeader first measures "hello" as 5, then the page replaces it and the length
         // becomes 15 + 16 + 18 = 49. The header line is already there by then, so it keeps its
         // place before Server.
         R.BodyText = "hello";
         R.WriteContent();
       },
       "HTTP/1.1 401 Unauthorized\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Content-Length: 49\r\n"
       "Server: Ostrel/1.0\r\n"
       "WWW-Authenticate: Basic realm=\"abc\"\r\n"
       "\r\n"
       "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
      {"realm on a connection that stays open: the page with its length",
       [](TNetHTTPResponseInfo& R) {
         // On an open connection the client needs a length to find the end of the page. It is
         // added only after the head is composed, so here the line comes last.
         R.SetCloseAfterReply(false);
         R.Realm = "abc";
         R.WriteContent();
         EXPECT_FALSE(R.CloseAfterReply());
       },
       "HTTP/1.1 401 Unauthorized\r\n"
       "Connection: keep-alive\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "WWW-Authenticate: Basic realm=\"abc\"\r\n"
       "Content-Length: 49\r\n"
       "\r\n"
       "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
      {"location, custom header and content type emptied",
       [](TNetHTTPResponseInfo& R) {
         R.SetStatusCode(302);
         R.Location = "http://h/x";
         // An empty content type leaves its line out altogether rather than sending it without a
         // value.
         R.ContentType.clear();
         R.CustomHeaders().SetHeader("X-A", "1");
         R.WriteHeader();
       },
       "HTTP/1.1 302 Moved Temporarily\r\n"
       "Connection: close\r\n"
       "X-A: 1\r\n"
       "Server: Ostrel/1.0\r\n"
       "Location: http://h/x\r\n"
       "\r\n"},
      {"cookies after the headers, in collection order",
       [](TNetHTTPResponseInfo& R) {
         // A failed ASSERT leaves only this lambda; WrittenBytes still closes the connection and
         // joins the peer.
         ASSERT_NE(R.Cookies(), nullptr);
         TNetServerCookie* first = R.Cookies()->NewServerCookie();
         first->CookieName = "a";
         first->Value = "1";
         first->Path = "/";
         TNetServerCookie* second = R.Cookies()->NewServerCookie();
         second->CookieName = "b";
         // No path is set on the second cookie, so its line carries no path attribute.
         second->Value = "2";
         R.WriteHeader();
       },
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/html\r\n"
       "Server: Ostrel/1.0\r\n"
       "Set-Cookie: a=1; path=/\r\n"
       "Set-Cookie: b=2\r\n"
       "\r\n"},
  };
  for (const ReplyCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(WrittenBytes(tc.write), tc.bytes);
  }
}

TEST(NetHTTPResponseWriting, SecondHeaderRaises) {
  const std::string bytes = WrittenBytes([](TNetHTTPResponseInfo& R) {
    R.WriteHeader();
    // The second call throws before it writes anything, so the peer sees a single head.
    EXPECT_NET_RAISES(R.WriteHeader(), ENetHTTPHeaderAlreadyWritten,
                      "Header has already been written.");
    EXPECT_TRUE(R.HeaderWritten);
  });
  EXPECT_EQ(bytes,
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/html\r\n"
            "Server: Ostrel/1.0\r\n"
            "\r\n");
}

TEST(NetHTTPResponseWriting, ABorrowedStreamIsDroppedNotFreed) {
  TStringStream body("kept");
  const std::string bytes = WrittenBytes([&](TNetHTTPResponseInfo& R) {
    R.SetBodyStream(&body);
    R.WriteContent();
    EXPECT_EQ(R.BodyStream(), nullptr);
  });
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "kept");
  // The record is gone by now; the stream is still readable because SetBodyStream only borrows it.
  EXPECT_EQ(body.DataString(), "kept");
}

}  // namespace

// A streamed body whose head is still to write takes the head with its first part in one send
// (a chunk or the bytes as they are); a head written on its own goes alone, and the body
// after it.
TEST(NetHTTPResponseWriting, AHeadStillToWriteLeavesWithTheFirstPartOfTheBody) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunks" : "a stated length");
    TScriptedConnection wire;
    TNetHTTPResponseInfo response(&wire.Connection);
    if (chunked) {
      // Chunks need all three: no stated length, a connection that stays open, and a client that
      // takes them.
      response.SetCloseAfterReply(false);
      response.ChunkedAllowed = true;
    } else {
      response.SetContentLength(10);
    }
    response.WriteBody("hello", 5);
    // The head is out, so this part is a send of its own; as a chunk it gathers its size line,
    // bytes and line end into one. FinishBody is not called, so no last chunk adds a third send.
    response.WriteBody("world", 5);
    ASSERT_EQ(wire.Handler.Sends.size(), 2u);
    const std::string& first = wire.Handler.Sends[0];
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
    // The blank line that ends the head is followed directly by the body, in chunks by the size
    // line "5" first.
    const std::string part = chunked ? "\r\n\r\n5\r\nhello\r\n" : "\r\n\r\nhello";
    EXPECT_EQ(first.substr(first.size() - part.size()), part) << first;

    TScriptedConnection apart;
    TNetHTTPResponseInfo alone(&apart.Connection);
    alone.SetContentLength(5);
    // WriteHeader finishes its own gathering here, so the head has left before WriteBody starts.
    alone.WriteHeader();
    alone.WriteBody("hello", 5);
    ASSERT_EQ(apart.Handler.Sends.size(), 2u);
    EXPECT_EQ(apart.Handler.Sends[1], "hello");
  }
}
