/*
 * Checks command handlers at two levels. The argument splitters are called directly on strings,
 * with each piece compared together with its position. The handlers are registered on a
 * TNetTCPServer and driven over loopback connections, where the exact reply lines show which
 * handler matched, how its arguments were cut and what became of an exception. In the
 * CommandServer tests, handlers and replies are set up before Start() activates the server,
 * because its peer threads use them from then on. Exceptions that leave a handler are collected on
 * those threads under a lock.
 */
#include "net/tcpserver/NetCommandHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tcpserver/NetTCPServer.h"
#include "net/tcpserver/tests/ServerTestClient.h"

namespace {

using namespace std::chrono_literals;

using Pieces = std::vector<std::pair<std::string, std::int32_t>>;

// Pairs each piece with its position so that one comparison covers both. Positions are 1-based and
// refer to the text handed to the splitter.
Pieces PiecesOf(const TStringList& AList) {
  Pieces result;
  for (std::int32_t i = 0; i < AList.Count(); ++i) {
    result.emplace_back(AList[i], ArgumentPosition(AList, i));
  }
  return result;
}

// A run of blanks yields no empty pieces, yet still counts in the positions: in "a  b " the b is
// the fourth character, hence 4.
TEST(TNetCommandArguments, SplitAtBlanksKeepsPiecesAndTheirPositions) {
  struct Case {
    const char* name;
    std::string text;
    Pieces want;
  };
  const Case cases[] = {
      {"runs of blanks", "a  b ", {{"a", 1}, {"b", 4}}},
      {"leading blank", " x", {{"x", 2}}},
      {"empty", "", {}},
      {"only blanks", "   ", {}},
      {"tabs are not blanks", "a\tb c", {{"a\tb", 1}, {"c", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList result;
    SplitAtBlanks(c.text, result);
    EXPECT_EQ(PiecesOf(result), c.want);
  }
}

// Blanks at the front of the whole text are passed over first, so in " x , y " the x gets 2. A
// later piece counts from the character after its delimiter, before trimming: the comma is
// character 4, so y gets 5 although the letter itself is character 6. Adjacent delimiters give no
// entry, but a blank between them gives an empty one.
TEST(TNetCommandArguments, SplitAndTrimTrimsPiecesAndCountsFromTheUntrimmedText) {
  struct Case {
    const char* name;
    std::string text;
    Pieces want;
  };
  const Case cases[] = {
      {"blanks around", " x , y ", {{"x", 2}, {"y", 5}}},
      {"empty pieces dropped", "a,,b,", {{"a", 1}, {"b", 4}}},
      {"a piece of blanks stays as an empty entry", "a, ,b", {{"a", 1}, {"", 3}, {"b", 5}}},
      {"nothing left after trimming", "   ", {}},
      {"no delimiter", " one ", {{"one", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList result;
    SplitAndTrim(c.text, ',', result);
    EXPECT_EQ(PiecesOf(result), c.want);
  }
}

// The default name ends in the handler's zero-based place in the collection. DisplayName and Name
// are two views of one value, so setting the first changes the second.
TEST(TNetCommandHandler, StartsWithItsDefaults) {
  TNetTCPServer server;
  TNetCommandHandler* first = server.CommandHandlers().Add();
  TNetCommandHandler* second = server.CommandHandlers().Add();
  EXPECT_EQ(first->Name, "TNetCommandHandler0");
  EXPECT_EQ(second->DisplayName(), "TNetCommandHandler1");
  second->SetDisplayName("quit");
  EXPECT_EQ(second->Name, "quit");
  EXPECT_EQ(first->CmdDelimiter, ' ');
  EXPECT_EQ(first->ParamDelimiter, ' ');
  EXPECT_TRUE(first->Enabled);
  EXPECT_TRUE(first->ParseParams);
  EXPECT_FALSE(first->Disconnect);
  EXPECT_FALSE(first->ReplyNormal().HasReply());
  EXPECT_EQ(first->Server(), &server);
}

// A server whose handlers answer on the wire; the test talks to it line by line.
class CommandServer : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.SetDefaultPort(0);
    FServer.OnException = [this](TNetPeerThread*, const std::exception& E) {
      std::scoped_lock lock(FLock);
      FReported.push_back(E.what());
    };
  }
  // Stops the peers while FLock and FReported still exist. FServer is declared before them and so
  // is destroyed after them, too late for an OnException call that uses either.
  void TearDown() override { FServer.SetActive(false); }

  // "200 [argument text] piece@position ..."
  TNetCommandHandler* AddEcho(const std::string& ACommand, char ACmdDelimiter,
                              char AParamDelimiter = ' ') {
    TNetCommandHandler* handler = FServer.CommandHandlers().Add();
    handler->Command = ACommand;
    handler->CmdDelimiter = ACmdDelimiter;
    handler->ParamDelimiter = AParamDelimiter;
    handler->OnCommand = [](TNetCommand& AReceived) {
      std::string text = "[" + AReceived.ArgumentText + "]";
      for (std::int32_t i = 0; i < AReceived.Arguments.Count(); ++i) {
        text += " " + AReceived.Arguments[i] + "@" +
                std::to_string(ArgumentPosition(AReceived.Arguments, i));
      }
      AReceived.CommandReply.SetCodeAndText(200, text);
    };
    return handler;
  }
  // Call this after the handlers are added. The port is read only once the server is active,
  // because port 0 lets the system choose one at binding.
  std::unique_ptr<TRawLoopbackClient> Start() {
    FServer.SetActive(true);
    return std::make_unique<TRawLoopbackClient>(FServer.Bindings().BindingAt(0)->Port);
  }
  std::vector<std::string> Reported() {
    std::scoped_lock lock(FLock);
    return FReported;
  }

  TNetTCPServer FServer;
  std::mutex FLock;
  std::vector<std::string> FReported;
};

// With a blank as CmdDelimiter the whole word must match, so USERS is unknown; with '\0' the
// command is a mere prefix, and PASSjoe leaves "joe". Case is ignored. Only one blank after the
// word is removed: "USER  a b" leaves " a b", and the positions 2 and 4 count within that text.
TEST_F(CommandServer, MatchesTheCommandWordAndSplitsItsArguments) {
  AddEcho("USER", ' ');
  AddEcho("PASS", '\0');
  AddEcho("LIST", ' ', ',');
  FServer.ReplyUnknownCommand().SetCodeAndText(500, "what?");
  auto client = Start();
  const std::pair<std::string, std::string> cases[] = {
      {"user joe", "200 [joe] joe@1"}, {"USER", "200 []"},
      {"USERS", "500 what?"},          {"USER  a b", "200 [ a b] a@2 b@4"},
      {"PASSjoe", "200 [joe] joe@1"},  {"list  x , y ", "200 [ x , y ] x@2 y@5"},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    client->Send(line + "\r\n");
    EXPECT_EQ(client->ReadLine(), want);
  }
}

TEST_F(CommandServer, DisabledHandlersAreSkippedAndOnNoCommandHandlerTakesTheRest) {
  AddEcho("ONE", ' ')->Enabled = false;
  std::vector<std::string> unknown;
  FServer.OnNoCommandHandler = [&](TNetTCPServer*, const std::string& ALine, TNetPeerThread* T) {
    // Recorded before the answer is written, so once the client has read "?" the entry is there.
    unknown.push_back(ALine);
    T->AcceptedConnection()->WriteLine("?");
  };
  auto client = Start();
  client->Send("ONE\r\n");
  EXPECT_EQ(client->ReadLine(), "?");
  EXPECT_EQ(unknown, std::vector<std::string>{"ONE"});
}

// FAIL sets no code of its own and gets the server's 500, while OWN's 451 takes precedence. The
// exception text replaces the normal reply, and the Response lines are dropped. A text of two
// lines becomes a multi-line reply, with "451-" on the first and "451 " on the last.
TEST_F(CommandServer, AnExceptionBecomesAReplyWithTheCodeOfTheHandlerOrTheServer) {
  TNetCommandHandler* fail = FServer.CommandHandlers().Add();
  fail->Command = "FAIL";
  fail->ReplyNormal().SetCodeAndText(200, "fine");
  fail->Response.Add("never sent");
  fail->OnCommand = [](TNetCommand&) { throw ENetException("went wrong"); };
  TNetCommandHandler* own = FServer.CommandHandlers().Add();
  own->Command = "OWN";
  own->ReplyExceptionCode = 451;
  own->OnCommand = [](TNetCommand&) { throw ENetException("first\nsecond"); };
  FServer.ReplyExceptionCode = 500;
  auto client = Start();
  // Both commands go out on one connection, so the second answer also shows that an exception
  // turned into a reply leaves the connection open.
  client->Send("FAIL\r\nOWN\r\n");
  EXPECT_EQ(client->ReadLine(), "500 went wrong");
  EXPECT_EQ(client->ReadLine(), "451-first");
  EXPECT_EQ(client->ReadLine(), "451 second");
  EXPECT_TRUE(Reported().empty());
}

TEST_F(CommandServer, WithoutAnExceptionCodeTheExceptionEndsTheConnection) {
  TNetCommandHandler* fail = FServer.CommandHandlers().Add();
  fail->Command = "FAIL";
  fail->OnCommand = [](TNetCommand&) { throw ENetException("went wrong"); };
  TNetCommandHandler* early = FServer.CommandHandlers().Add();
  early->Command = "EARLY";
  early->ReplyExceptionCode = 500;
  early->ReplyNormal().SetCodeAndText(250, "sent first");
  early->OnCommand = [](TNetCommand& ACommand) {
    ACommand.SendCommandReply();
    throw ENetException("after the reply");
  };
  auto client = Start();
  client->Send("FAIL\r\n");
  EXPECT_TRUE(client->ServerClosed());
  // A handler that has sent its reply gets no exception reply: the exception goes on.
  auto second = std::make_unique<TRawLoopbackClient>(FServer.Bindings().BindingAt(0)->Port);
  second->Send("EARLY\r\n");
  EXPECT_EQ(second->ReadLine(), "250 sent first");
  EXPECT_TRUE(second->ServerClosed());
  // The client can see the close before the peer thread has reported its exception, so this polls
  // for up to about one second (500 waits of 2 ms).
  for (int i = 0; i < 500 && Reported().size() < 2; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(Reported(), (std::vector<std::string>{"went wrong", "after the reply"}));
}

// The handler's fixed Response is sent only if the command added no ResponseLines: "LINES own"
// yields its own two lines without "fixed". A lone "." ends the block, so a line that is itself
// "." travels as "..".
TEST_F(CommandServer, ResponseLinesFollowTheReplyDotStuffed) {
  TNetCommandHandler* lines = FServer.CommandHandlers().Add();
  lines->Command = "LINES";
  lines->ReplyNormal().SetCodeAndText(211, "");
  lines->Response.Add("fixed");
  lines->OnCommand = [](TNetCommand& ACommand) {
    if (ACommand.ArgumentText == "own") {
      ACommand.ResponseLines.Add(".");
      ACommand.ResponseLines.Add("x");
    }
  };
  // The handler's reply has code 211 and no text, so the text is looked up here by its code.
  FServer.ReplyTexts().Add()->SetCodeAndText(211, "default text");
  auto client = Start();
  client->Send("LINES own\r\nLINES\r\n");
  const std::vector<std::string> want = {"211 default text", "..",    "x", ".",
                                         "211 default text", "fixed", "."};
  for (const std::string& line : want) {
    EXPECT_EQ(client->ReadLine(), line);
  }
}

}  // namespace
