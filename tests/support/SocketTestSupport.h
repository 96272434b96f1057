#ifndef TESTS_SUPPORT_SOCKETTESTSUPPORT_H
#define TESTS_SUPPORT_SOCKETTESTSUPPORT_H

// Helpers of the socket tests: a stack that records (and may script) some of its calls, a
// scope that keeps SharedStack alive or puts such a stack in its place, loopback socket
// pairs, and a bounded run of a call that must not block for long.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/connection/NetComponent.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/sockets/NetStackPosix.h"

// The real stack, with a record of the waits and binds it was asked for. Scripted results
// replace the real call while any are queued.
class TRecordingStack : public TNetStackPosix {
 public:
  std::int32_t SelectSockets(TNetSocketDescriptorList* AReadList,
                             TNetSocketDescriptorList* AWriteList, std::int32_t ATimeOut,
                             TNetSocketDescriptorList* AErrorList) override {
    std::optional<std::int32_t> scripted;
    {
      std::scoped_lock lock(FLock);
      FSelectTimeOuts.push_back(ATimeOut);
      if (!SelectResults.empty()) {
        scripted = SelectResults.front();
        SelectResults.pop_front();
      }
    }
    if (scripted) {
      return *scripted;
    }
    return TNetStackPosix::SelectSockets(AReadList, AWriteList, ATimeOut, AErrorList);
  }

  std::int32_t BindSocket(TNetSocketDescriptor ASocket, std::int32_t AFamily,
                          const std::string& AIP, std::int32_t APort) override {
    {
      std::scoped_lock lock(FLock);
      FBoundPorts.push_back(APort);
      if (BindsInUse) {
        FScriptedError = WSAEADDRINUSE;
        return NetSocketError;
      }
    }
    return TNetStackPosix::BindSocket(ASocket, AFamily, AIP, APort);
  }

  std::int32_t ReceiveData(TNetSocketDescriptor ASocket, void* ABuffer, std::int32_t ABufferLength,
                           std::int32_t AFlags) override {
    if (BeforeReceive) {
      BeforeReceive();
    }
    return TNetStackPosix::ReceiveData(ASocket, ABuffer, ABufferLength, AFlags);
  }

  TNetSocketDescriptor AcceptSocket(TNetSocketDescriptor ASocket, std::string& VIP,
                                    std::int32_t& VPort) override {
    if (BeforeAccept) {
      BeforeAccept();
    }
    return TNetStackPosix::AcceptSocket(ASocket, VIP, VPort);
  }

  std::string LookupHostAddress(const std::string& AHostName) override {
    std::scoped_lock lock(FLock);
    FLookedUp.push_back(AHostName);
    return "192.0.2.1";  // never asks the resolver
  }

  std::int32_t LastPlatformError() override {
    std::scoped_lock lock(FLock);
    if (FScriptedError != 0) {
      return std::exchange(FScriptedError, 0);
    }
    return TNetStackPosix::LastPlatformError();
  }

  std::vector<std::int32_t> SelectTimeOuts() {
    std::scoped_lock lock(FLock);
    return FSelectTimeOuts;
  }
  std::vector<std::int32_t> BoundPorts() {
    std::scoped_lock lock(FLock);
    return FBoundPorts;
  }
  std::vector<std::string> LookedUp() {
    std::scoped_lock lock(FLock);
    return FLookedUp;
  }

  // Set before use, on the test's thread.
  std::deque<std::int32_t> SelectResults;
  bool BindsInUse = false;  // every bind fails with "address in use" without a real call
  // Runs on the receiving thread before each real receive (a call held there is "in
  // progress" on its socket).
  std::function<void()> BeforeReceive;
  // The same before each real accept (a call in progress on the listening socket).
  std::function<void()> BeforeAccept;

 private:
  std::mutex FLock;
  std::vector<std::int32_t> FSelectTimeOuts;
  std::vector<std::int32_t> FBoundPorts;
  std::vector<std::string> FLookedUp;
  std::int32_t FScriptedError = 0;
};

// Keeps SharedStack alive for the scope (through a network component, as the program
// does); given a stack (a recording one, or any other test stack), puts it in place of the
// shared one for the scope.
class TStackScope {
 public:
  TStackScope() : FComponent(std::make_unique<TNetComponent>()) {}
  explicit TStackScope(std::unique_ptr<TNetStack> AStack) : TStackScope() {
    FStack = AStack.get();
    FSaved = std::move(SharedStack);
    SharedStack = std::move(AStack);
  }
  ~TStackScope() {
    if (FSaved) {
      SharedStack = std::move(FSaved);
    }
  }
  TStackScope(const TStackScope&) = delete;
  TStackScope& operator=(const TStackScope&) = delete;

  // The stack given to the constructor, as the type it was made as.
  template <class S>
  S& Stack() {
    return static_cast<S&>(*FStack);
  }
  TRecordingStack& Recording() { return Stack<TRecordingStack>(); }

 private:
  std::unique_ptr<TNetComponent> FComponent;
  std::unique_ptr<TNetStack> FSaved;
  TNetStack* FStack = nullptr;
};

// A listening handle on 127.0.0.1 with a port chosen by the platform.
inline std::unique_ptr<TNetSocketHandle> LoopbackListener() {
  auto listener = std::make_unique<TNetSocketHandle>();
  listener->AllocateHandle();
  listener->IP = "127.0.0.1";
  listener->BindLocal();
  listener->StartListening(5);
  return listener;
}

// Both ends of one loopback connection.
struct TSocketPair {
  std::unique_ptr<TNetSocketHandle> Client;
  std::unique_ptr<TNetSocketHandle> Server;
};

inline TSocketPair LoopbackPair(TNetSocketHandle& AListener) {
  TSocketPair pair{std::make_unique<TNetSocketHandle>(), std::make_unique<TNetSocketHandle>()};
  pair.Client->AllocateHandle();
  pair.Client->SetRemote("127.0.0.1", AListener.Port);
  SharedStack->CheckSocketResult(pair.Client->ConnectToPeer(NetAddressFamilyIPv4));
  // The connection is already queued, so this accept does not block.
  EXPECT_TRUE(pair.Server->AcceptFrom(AListener));
  return pair;
}

// Installs a handler that does nothing for ASignal (with SA_RESTART, as a program that
// catches a signal usually does) for the scope, and restores the previous one afterwards.
class TNoOpSignalHandler {
 public:
  explicit TNoOpSignalHandler(int ASignal) : FSignal(ASignal) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(ASignal, &action, &FPrevious);
  }
  ~TNoOpSignalHandler() { ::sigaction(FSignal, &FPrevious, nullptr); }
  TNoOpSignalHandler(const TNoOpSignalHandler&) = delete;
  TNoOpSignalHandler& operator=(const TNoOpSignalHandler&) = delete;

 private:
  int FSignal;
  struct sigaction FPrevious {};
};

// A call run on its own thread, for calls that block until another thread acts. Finish
// waits a bounded time: a call still blocked then is a fault that cannot be undone from
// here, so the test run stops at once instead of hanging.
class TBackgroundCall {
 public:
  explicit TBackgroundCall(std::function<void()> ACall)
      : FTask(std::move(ACall)), FDone(FTask.get_future()), FRunner([this] {
          FThreadId = static_cast<int>(::gettid());
          FTask();
        }) {}
  ~TBackgroundCall() {
    if (FRunner.joinable()) {
      try {
        Finish(std::chrono::seconds(5), "background call");
      } catch (...) {  // the test has already failed where it left Finish out
      }
    }
  }
  TBackgroundCall(const TBackgroundCall&) = delete;
  TBackgroundCall& operator=(const TBackgroundCall&) = delete;

  // Waits (at most 5 s) until the call's thread sleeps in the kernel (blocked in its call)
  // or the call has ended; a blocking call is then surely under way.
  void WaitUntilBlocked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (FDone.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        return;
      }
      const int id = FThreadId.load();
      if (id != 0) {
        std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state follows the command name in parentheses: "pid (name) S ...".
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Sends ASignal to the call's thread.
  void Signal(int ASignal) { ::pthread_kill(FRunner.native_handle(), ASignal); }

  // Waits at most ALimit for the call, then passes on what it raised.
  void Finish(std::chrono::milliseconds ALimit, const char* AWhat) {
    if (FDone.wait_for(ALimit) != std::future_status::ready) {
      std::fprintf(stderr, "%s still blocked after %lld ms; stopping the test run\n", AWhat,
                   static_cast<long long>(ALimit.count()));
      std::_Exit(1);
    }
    FRunner.join();
    FDone.get();
  }

 private:
  std::packaged_task<void()> FTask;
  std::future<void> FDone;
  std::atomic<int> FThreadId{0};
  std::thread FRunner;
};

#endif  // TESTS_SUPPORT_SOCKETTESTSUPPORT_H
