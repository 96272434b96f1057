#ifndef TESTS_SUPPORT_LOOPBACKPEER_H
#define TESTS_SUPPORT_LOOPBACKPEER_H

// Test helpers for behaviour on the wire: a scripted peer on 127.0.0.1 that runs on its own
// thread, and a connection connected to it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "tests/support/LoopbackIOHandler.h"
#include "tests/support/NetAssert.h"

// A TCP socket listening on 127.0.0.1 at a port the system picks, with an accept queue of
// AQueue; its port goes to VPort. -1 when that fails (errno tells why; nothing is left open).
int ListenOnLoopback(int AQueue, std::int32_t& VPort);

// Waits until AHandle is readable (or has a connection to accept), at most ATimeoutMs, in
// short slices so that a raised AStopping ends the wait early; false when it does, when time
// is up, or when the wait fails.
bool PollReadable(int AHandle, int ATimeoutMs, const std::atomic<bool>& AStopping);

// Sends all of ABytes on AHandle (as few send calls as the system allows); false when the
// other side has gone or a send fails.
bool SendAllBytes(int AHandle, const std::string& ABytes);

// A client on a raw socket: connects to 127.0.0.1:APort, sends ABytes and returns everything
// that comes back until the other side closes, at most ATimeoutMs in all. VReached (when
// given) tells whether the connect and the send succeeded; when they did not, the result is
// "".
std::string LoopbackExchange(std::int32_t APort, const std::string& ABytes, int ATimeoutMs = 10000,
                             bool* VReached = nullptr);

// A peer that listens on 127.0.0.1 at a port the system picks, accepts ONE connection and
// runs a script on it on its own thread. Every wait of the peer is bounded (Timeout ms), so
// a test that goes wrong fails instead of hanging. The destructor stops and joins.
class TLoopbackPeer {
 public:
  // The peer's end of the accepted connection, as the script sees it.
  class TSession {
   public:
    // Sends all bytes (one send call per piece as far as the system allows); a failure
    // fails the test.
    void Send(const std::string& ABytes);
    // The same; false when the other side has gone (no failure recorded).
    bool TrySend(const std::string& ABytes);
    // A pause that gives the previous piece its own receive on the other side.
    void PauseMs(int AMilliseconds);
    // Sends each piece followed by a pause, so that each arrives in a receive of its own.
    void SendPieces(const std::vector<std::string>& APieces, int APauseMs = 15);
    // Reads exactly ACount bytes (fewer only when the other side closes first).
    std::string Receive(std::size_t ACount);
    // Reads up to and including ATerminator.
    std::string ReceiveUntil(const std::string& ATerminator);
    // Reads and records everything until the other side closes.
    void WaitForClose();
    // Closes our sending direction (the other side reads end of stream).
    void ShutdownSend();
    // Closes the connection with a reset instead of an orderly close.
    void Reset();
    // The socket (for tests that need a raw call).
    int Handle() const { return FHandle; }

   private:
    friend class TLoopbackPeer;
    TSession(TLoopbackPeer& APeer, int AHandle) : FPeer(APeer), FHandle(AHandle) {}
    // Waits until the socket is readable; false when the peer is stopping or time is up.
    bool WaitReadable();
    std::size_t ReceiveSome(char* ABuffer, std::size_t ALength);
    TLoopbackPeer& FPeer;
    int FHandle;
  };

  using TScript = std::function<void(TSession& ASession)>;

  // Starts listening and the script's thread; the script runs once a client connects. After
  // the script returns, the connection is closed (unless the script reset it).
  explicit TLoopbackPeer(TScript AScript, int ATimeoutMs = 10000);
  ~TLoopbackPeer();
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  std::int32_t Port() const { return FPort; }
  // Waits until the script has ended and the other side has closed (bounded by the
  // time-out); true when it did.
  bool Join();
  // Everything the session read so far. Thread safe.
  std::string Received() const;

 private:
  void Run();
  void MarkDone();

  TScript FScript;
  int FTimeoutMs;
  int FListener = -1;
  std::int32_t FPort = 0;
  std::atomic<bool> FStopping{false};
  mutable std::mutex FLock;
  std::condition_variable FDoneSignal;
  bool FDone = false;     // guarded by FLock
  std::string FReceived;  // guarded by FLock
  std::thread FThread;
};

#endif  // TESTS_SUPPORT_LOOPBACKPEER_H
