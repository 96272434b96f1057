/*
 * Checks what a component gives to the classes built on it: a stack shared by all live components,
 * formatted status reports, nested work brackets for reading and writing, and chains of intercepts
 * that filter a connection's data. Most tests install handlers that log into a list, then compare
 * the whole list, so a missing, extra or misplaced event fails. The stack, its user count and the
 * factory that makes it are global, so the stack tests need every component of earlier tests to be
 * gone.
 */
#include "net/connection/NetComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/connection/NetIntercept.h"
#include "net/sockets/NetStack.h"
#include "platform/Classes.h"
#include "tests/support/NetAssert.h"

namespace {

// ---------------------------------------------------------------------------------------
// The shared stack

TEST(TNetComponentSharedStack, ExistsExactlyWhileAComponentLives) {
  // These stop the test at once if a component is still alive, because the counts below are exact
  // and start from zero.
  ASSERT_EQ(TNetComponent::SharedStackUsers(), 0);
  ASSERT_EQ(SharedStack, nullptr);
  auto first = std::make_unique<TNetComponent>();
  // Kept to compare identity; it is not an owner and dangles once the last component has gone.
  TNetStack* stack = SharedStack.get();
  ASSERT_NE(stack, nullptr);
  auto second = std::make_unique<TNetComponent>();
  EXPECT_EQ(SharedStack.get(), stack);  // the second one shares it
  EXPECT_EQ(TNetComponent::SharedStackUsers(), 2);

  // The component that caused the stack to be made goes first. The count falls from 2 to 1, so the
  // stack must stay for the second.
  first.reset();
  EXPECT_EQ(SharedStack.get(), stack);
  second.reset();
  EXPECT_EQ(SharedStack, nullptr);
  EXPECT_EQ(TNetComponent::SharedStackUsers(), 0);

  // After the count has been back to zero, a new component must bring a stack into being again.
  TNetComponent third;
  EXPECT_NE(SharedStack, nullptr);
}

TEST(TNetComponentSharedStack, AFailedCreationGivesItsCountBackAndTheNextOneRetries) {
  const TNetStackClass saved = PlatformStackClass;
  // Stands in for the platform's factory and fails the way an unusable stack would. The factory is
  // global, so the saved one is put back before the next component is made.
  PlatformStackClass = []() -> std::unique_ptr<TNetStack> {
    throw ENetStackInitializationFailed();
  };
  try {
    // A constructor that throws gets no destructor call, so the constructor itself has to give its
    // count back. Otherwise the count would stay at 1 and the stack would outlive its last user.
    TNetComponent doomed;
    ADD_FAILURE() << "created without a stack";
  } catch (const ENetStackInitializationFailed& e) {
    EXPECT_STREQ(e.what(), "Winsock Initialization Error.");
  }
  PlatformStackClass = saved;
  EXPECT_EQ(TNetComponent::SharedStackUsers(), 0);
  EXPECT_EQ(SharedStack, nullptr);
  TNetComponent next;
  EXPECT_NE(SharedStack, nullptr);
}

// ---------------------------------------------------------------------------------------
// Status texts

TEST(TNetComponentReportStatus, FormatsTheStatusTextWithItsArguments) {
  struct Case {
    const char* name;
    TNetStatus status;
    std::vector<std::string> args;
    const char* text;
  };
  // The free text row carries a percent sign in its argument, which must come through as plain
  // text and not be read as a format.
  const Case cases[] = {
      {"no argument makes %s empty", TNetStatus::hsResolving, {}, "Resolving hostname ."},
      {"host name", TNetStatus::hsResolving, {"example.test"}, "Resolving hostname example.test."},
      {"address", TNetStatus::hsConnecting, {"127.0.0.1"}, "Connecting to 127.0.0.1."},
      {"connected", TNetStatus::hsConnected, {}, "Connected."},
      {"disconnecting", TNetStatus::hsDisconnecting, {}, "Disconnecting."},
      {"disconnected", TNetStatus::hsDisconnected, {}, "Disconnected."},
      {"free text", TNetStatus::hsStatusText, {"50% done"}, "50% done"},
      {"never reported ones are plain", TNetStatus::ftpAborted, {}, ""},
  };
  TNetComponent component;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> texts;
    component.OnStatus = [&](TNetComponent* ASender, TNetStatus AStatus, const std::string& AText) {
      EXPECT_EQ(ASender, &component);
      EXPECT_EQ(AStatus, tc.status);
      texts.push_back(AText);
    };
    component.ReportStatus(tc.status, tc.args);
    // Comparing the whole list also proves that the event fired exactly once, even in the last
    // row, where the text is empty.
    EXPECT_EQ(texts, std::vector<std::string>{tc.text});
  }
  // The last handler refers to loop variables that no longer exist, so it is removed before the
  // component reports again.
  component.OnStatus = nullptr;
  component.ReportStatus(TNetStatus::hsConnected);  // nothing to call: no failure
}

// ---------------------------------------------------------------------------------------
// Work events

struct TWorkLog {
  std::vector<std::string> Events;
  // The handlers keep a pointer to this log, so it must stay alive and in place for as long as the
  // component can fire work events.
  void Attach(TNetComponent& AComponent) {
    AComponent.OnWorkBegin = [this](TNetComponent*, TWorkMode AMode, std::int32_t AMax) {
      Events.push_back(Mode(AMode) + " begin " + std::to_string(AMax));
    };
    AComponent.OnWork = [this](TNetComponent*, TWorkMode AMode, std::int32_t ACount) {
      Events.push_back(Mode(AMode) + " " + std::to_string(ACount));
    };
    AComponent.OnWorkEnd = [this](TNetComponent*, TWorkMode AMode) {
      Events.push_back(Mode(AMode) + " end");
    };
  }
  static std::string Mode(TWorkMode AMode) { return AMode == TWorkMode::wmRead ? "read" : "write"; }
};

TEST(TNetComponentWork, OnlyTheOutermostBracketBeginsAndEndsAndTotalsRun) {
  TNetComponent component;
  TWorkLog log;
  log.Attach(component);

  // Had this been counted, the first total inside the bracket would be 17 instead of 10.
  component.AddWork(TWorkMode::wmRead, 7);  // outside any bracket: ignored
  EXPECT_EQ(component.WorkState(TWorkMode::wmRead).Current, 0);

  component.StartWork(TWorkMode::wmRead, 300);
  component.AddWork(TWorkMode::wmRead, 10);
  // Raises the level to 2 and leaves the maximum at 300. The 5 bytes added next go onto the outer
  // total, so OnWork reports 15.
  component.StartWork(TWorkMode::wmRead, 100);  // nested: no second begin
  component.AddWork(TWorkMode::wmRead, 5);
  component.StartWork(TWorkMode::wmWrite, 2);  // the other direction has its own bracket
  component.AddWork(TWorkMode::wmWrite, 2);
  component.FinishWork(TWorkMode::wmWrite);
  // Takes the level from 2 to 1 without an event; the later call takes it to 0 and fires the end.
  component.FinishWork(TWorkMode::wmRead);  // inner: no end
  EXPECT_EQ(component.WorkState(TWorkMode::wmRead).Level, 1);
  EXPECT_EQ(component.WorkState(TWorkMode::wmRead).Max, 300);
  component.FinishWork(TWorkMode::wmRead);

  EXPECT_EQ(log.Events,
            (std::vector<std::string>{"read begin 300", "read 10", "read 15", "write begin 2",
                                      "write 2", "write end", "read end"}));
  EXPECT_EQ(component.WorkState(TWorkMode::wmRead).Level, 0);
}

TEST(TNetComponentWork, AHandlerThatRaisesStillClosesTheBracket) {
  TNetComponent component;
  // If the exception left the level at 1, the next StartWork would count as nested and its begin
  // event would be lost.
  component.OnWorkEnd = [](TNetComponent*, TWorkMode) { throw ENetException("handler"); };
  component.StartWork(TWorkMode::wmWrite, 1);
  EXPECT_NET_RAISES(component.FinishWork(TWorkMode::wmWrite), ENetException, "handler");
  EXPECT_EQ(component.WorkState(TWorkMode::wmWrite).Level, 0);
}

// ---------------------------------------------------------------------------------------
// Connection intercepts

// An intercept that logs under its name and marks the data that passes it.
class TMarkingIntercept : public TNetConnectionIntercept {
 public:
  // The handlers copy the name but refer to the caller's log, so the log must be declared before
  // the intercept and outlive it.
  TMarkingIntercept(const std::string& AName, std::vector<std::string>& ALog) {
    OnConnect = [&ALog, AName](TNetConnectionIntercept*) { ALog.push_back(AName + " connect"); };
    OnDisconnect = [&ALog, AName](TNetConnectionIntercept*) {
      ALog.push_back(AName + " disconnect");
    };
    OnReceive = [&ALog, AName](TNetConnectionIntercept*, TStream& AStream) {
      ALog.push_back(AName + " receive");
      // Appending at the end makes the order of the marks show the order in which the intercepts
      // saw the data.
      AStream.Seek(0, TSeekOrigin::soEnd);
      AStream.WriteString(AName);
    };
    OnSend = [&ALog, AName](TNetConnectionIntercept*, TStream& AStream) {
      ALog.push_back(AName + " send");
      AStream.Seek(0, TSeekOrigin::soEnd);
      AStream.WriteString(AName);
    };
  }
};

TEST(TNetConnectionIntercept, AChainUndoesOnReceiptWhatItDidOnSending) {
  std::vector<std::string> log;
  TMarkingIntercept a("A", log);
  TMarkingIntercept b("B", log);
  a.SetNextIntercept(&b);
  TNetComponent connection;

  // Only the head is attached by hand; it passes the connection on to the next one. Detaching runs
  // the other way, B before A.
  a.AttachConnection(&connection);
  EXPECT_EQ(a.AttachedConnection(), &connection);
  EXPECT_EQ(b.AttachedConnection(), &connection);

  TStringStream received("x");
  // B turns x into xB, then A makes it xBA. Both leave the stream at its end, so it has to be
  // rewound for whoever reads it next.
  a.FilterReceived(received);
  EXPECT_EQ(received.DataString(), "xBA");  // the next one first
  EXPECT_EQ(received.Position(), 0);

  TStringStream outgoing("y");
  a.FilterOutgoing(outgoing);
  EXPECT_EQ(outgoing.DataString(), "yAB");  // this one first

  a.DetachConnection();
  EXPECT_EQ(a.AttachedConnection(), nullptr);
  EXPECT_EQ(b.AttachedConnection(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"A connect", "B connect", "B receive", "A receive",
                                           "A send", "B send", "B disconnect", "A disconnect"}));
}

TEST(TNetConnectionIntercept, DestroyingTheNextInterceptClearsTheLink) {
  TNetConnectionIntercept a;
  auto b = std::make_unique<TNetConnectionIntercept>();
  // The link does not own the next intercept, so destroying that one must clear it, or the filter
  // call below would follow a dangling pointer.
  a.SetNextIntercept(b.get());
  b.reset();
  EXPECT_EQ(a.NextIntercept(), nullptr);
  TStringStream data("z");
  a.FilterReceived(data);  // no next one to reach
  EXPECT_EQ(data.DataString(), "z");
}

}  // namespace
