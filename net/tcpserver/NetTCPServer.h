#ifndef NET_TCPSERVER_NETTCPSERVER_H
#define NET_TCPSERVER_NETTCPSERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/connection/NetComponent.h"
#include "net/connection/NetIntercept.h"
#include "net/connection/NetRFCReply.h"
#include "net/connection/NetTCPConnection.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/tcpserver/NetCommandHandler.h"
#include "net/tcpserver/NetServerIOHandler.h"
#include "net/tcpserver/NetThread.h"
#include "net/tcpserver/NetThreadMgr.h"
#include "platform/Threads.h"

// ---------------------------------------------------------------------------------------
// Exceptions of the TCP server.

// "No command handler found." for a line no handler took, or an empty text for a peer
// without I/O handler.
class ENetTCPServerError : public ENetException {
 public:
  using ENetException::ENetException;
};

// The peer has neither OnExecute nor a command table to serve it.
class ENetNoExecuteSpecified : public ENetTCPServerError {
 public:
  ENetNoExecuteSpecified() : ENetTCPServerError("No execute handler found.") {}
};

// Deactivation waited TerminateWaitTime for the peer threads in vain.
class ENetTerminateThreadTimeout : public ENetTCPServerError {
 public:
  ENetTerminateThreadTimeout() : ENetTCPServerError("Terminate Thread Timeout") {}
};

// ---------------------------------------------------------------------------------------

enum class TNetReuseSocket { rsOSDependent, rsTrue, rsFalse };

class TNetTCPServer;
class TNetPeerThread;
class TNetListenerThread;

using TNetServerThreadEvent = std::function<void(TNetPeerThread* AThread)>;
using TNetServerThreadExceptionEvent =
    std::function<void(TNetPeerThread* AThread, const std::exception& AException)>;
using TNetListenExceptionEvent =
    std::function<void(TNetListenerThread* AThread, const std::exception& AException)>;
// A connection from APeerIP was refused over MaxConnections (after RefuseConnection).
using TNetConnectionRefusedEvent =
    std::function<void(TNetListenerThread* AThread, const std::string& APeerIP)>;
using TNetNoCommandHandlerEvent =
    std::function<void(TNetTCPServer* ASender, const std::string& AData, TNetPeerThread* AThread)>;
using TNetBeforeCommandHandlerEvent =
    std::function<void(TNetTCPServer* ASender, const std::string& AData, TNetPeerThread* AThread)>;
using TNetAfterCommandHandlerEvent =
    std::function<void(TNetTCPServer* ASender, TNetPeerThread* AThread)>;

// True when AList is absent, otherwise whether it holds fewer than N items (under its lock).
template <class T>
bool CountBelow(TThreadList<T>* AList, std::int32_t N) {
  return AList == nullptr || static_cast<std::int64_t>(AList->Count()) < N;
}

// What a served connection is doing, as the protocol served on it says (SetPhase). A full
// connection table makes room by closing a connection that waits on its client (see
// TNetTCPServer::ShedAfter); one at work is never closed for room.
enum class TNetPeerPhase : std::uint8_t {
  ppServing,  // at work for its client, or nothing said of it: never closed for room
  ppWaiting,  // accepted; nothing of a request has arrived yet
  ppHead,     // a request has begun and its head is not complete
  ppIdle,     // kept open between requests; nothing of the next one has arrived yet
  ppBody,     // the body of a request is arriving (closed for room after the others)
};

// A connection that a TCP server accepted.
class TNetTCPServerConnection : public TNetTCPConnection {
 public:
  explicit TNetTCPServerConnection(TNetTCPServer* AServer);

  TNetTCPServer* OwnerServer() const { return FOwnerServer; }

  // The phase and the steady-clock time (ms) it began at. Set by the peer thread, read by
  // any thread.
  TNetPeerPhase Phase() const { return FPhase.load(); }
  std::int64_t PhaseSinceMs() const { return FPhaseSince.load(); }
  void SetPhase(TNetPeerPhase AValue);
  // The table closed it to make room for a new connection. Any thread.
  bool ClosedForRoom() const { return FClosedForRoom.load(); }

 private:
  friend class TNetTCPServer;
  TNetTCPServer* FOwnerServer;  // not owned; outlives the connection
  std::atomic<TNetPeerPhase> FPhase{TNetPeerPhase::ppServing};
  std::atomic<std::int64_t> FPhaseSince;
  std::atomic<bool> FClosedForRoom{false};
};

// The thread that serves one accepted connection, from its first byte to its close, and
// then frees itself (or, from a manager that reuses threads, parks for the next
// connection). Each connection is one cycle: CycleStarting greets the client, RunStep calls the
// server's ServePeer as long as the connection stays open, CycleFinished fires
// OnDisconnect, and CycleCleanup releases the thread and its connection and leaves the
// server's PeerThreads, in that order, so that a server that sees the list empty can go.
class TNetPeerThread : public TNetThread {
 public:
  explicit TNetPeerThread(bool ACreateSuspended = true,
                          std::size_t AStackSize = NetDefaultThreadStackSize);
  ~TNetPeerThread() override;

  // The connection served; owned. Set by the listener before the thread starts; the thread
  // gives it up at the end of its cycle (under the PeerThreads lock, which also guards the
  // reads of other threads).
  TNetTCPServerConnection* AcceptedConnection() const { return FAcceptedConnection.get(); }
  void SetAcceptedConnection(std::unique_ptr<TNetTCPServerConnection> AValue);

  void CycleStarting() override;
  void CycleFinished() override;
  void CycleCleanup() override;
  void RunStep() override;

 private:
  std::unique_ptr<TNetTCPServerConnection> FAcceptedConnection;
};

// Accepts the connections of one binding and starts a peer thread for each.
class TNetListenerThread : public TNetThread {
 public:
  // Made suspended.
  TNetListenerThread(TNetTCPServer* AServer, TNetSocketHandle* ABinding,
                     std::size_t AStackSize = NetDefaultThreadStackSize);
  ~TNetListenerThread() override;

  TNetSocketHandle* ListenBinding() const { return FListenBinding; }
  TNetTCPServer* OwnerServer() const { return FOwnerServer; }

  // Releases the listening socket.
  void CycleFinished() override;
  // Accepts one connection (waiting in slices of 100 ms for a stop request) and starts its
  // peer thread, or refuses it through the server's RefuseConnection when MaxConnections
  // peers are running. An accept that fails for want of descriptors or memory leaves the
  // connection waiting in the queue, so the next try would fail at once again: after such a
  // failure the listener waits before it tries again, 10 ms at first and twice as long after
  // each further one, up to 1 s; an accept that succeeds starts again at 10 ms. A stop
  // request ends the wait at once.
  void RunStep() override;

 private:
  // The wait after a failure for want of descriptors or memory: the next back-off, ended
  // early by a stop request.
  void BackOff();

  TNetSocketHandle* FListenBinding;  // a binding of the server; not owned
  TNetTCPServer* FOwnerServer;       // not owned; outlives its listeners
  std::int32_t FBackOffMs = 0;       // the last back-off; 0 since the last accept
};

// A multi-threaded TCP server: one listener thread per binding, one peer thread per
// accepted connection (made for it, or reused, as the thread manager decides).
//
// Thread rule: the settings, Active, and the setters are used by one thread (the one that
// activates the server). While the server is active the listener and peer threads read the
// settings, the replies and the command table; they are not changed then. The events fire
// on the listener (OnListenException) or on the peer thread (all others).
class TNetTCPServer : public TNetComponent {
 public:
  explicit TNetTCPServer(TComponent* AOwner = nullptr);
  // Deactivates the server (waiting for every peer thread to end) and frees what it made.
  ~TNetTCPServer() override;

  bool Active() const { return FActive; }
  virtual void SetActive(bool AValue);

  TNetSocketHandles& Bindings() { return *FBindings; }
  // Empties Bindings and copies AValue's bindings into it.
  virtual void SetBindings(const TNetSocketHandles& AValue);

  TNetCommandHandlers& CommandHandlers() { return *FCommandHandlers; }
  bool CommandHandlersEnabled = true;

  // The port of bindings made later (Bindings' DefaultPort), and of the binding that
  // activation makes itself, at every activation.
  std::int32_t DefaultPort() const { return FBindings->DefaultPort; }
  virtual void SetDefaultPort(std::int32_t AValue);

  TNetRFCReply& Greeting() { return *FGreeting; }

  TNetServerIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TNetServerIntercept* AValue);

  // Accepts the connections; a TNetServerIOHandlerSocket owned by the server is made at
  // activation when none is set.
  TNetServerIOHandler* IOHandler() const { return FIOHandler; }
  virtual void SetIOHandler(TNetServerIOHandler* AValue);

  std::int32_t ListenQueue = 15;
  TNetRFCReply& MaxConnectionReply() { return *FMaxConnectionReply; }
  // Limit of simultaneous peer threads; 0 or less: none.
  std::int32_t MaxConnections = 0;
  // Room for clients that are served under a full table: a new connection that finds
  // MaxConnections taken closes the connection that has waited longest on its client, in
  // the phase it is in for at least ShedAfter ms (ppWaiting, ppHead or ppIdle; only when
  // there is none of those, ppBody), and takes its place; when none waits that long it is
  // refused. 0: any of them may go, however young (an attacker that opens a new connection
  // for each one closed must not keep the table full of young ones); less than 0: none is
  // closed for room.
  std::int32_t ShedAfter = 0;
  // The share of MaxConnections (in percent) from which the server is pressed for room.
  std::int32_t PressurePercent = 75;
  // Whether the open connections (closed ones that have not gone yet among them) reach
  // PressurePercent of MaxConnections. Any thread.
  bool UnderPressure();
  // The connections closed for room so far. Any thread.
  std::int64_t ClosedForRoomCount() const { return FClosedForRoomCount.load(); }

  TNetAfterCommandHandlerEvent OnAfterCommandHandler;
  TNetBeforeCommandHandlerEvent OnBeforeCommandHandler;
  TNetServerThreadEvent OnConnect;
  TNetServerThreadEvent OnExecute;
  TNetServerThreadEvent OnDisconnect;
  TNetServerThreadExceptionEvent OnException;
  TNetListenExceptionEvent OnListenException;
  // Fires on the listener; a failure inside it is dropped.
  TNetConnectionRefusedEvent OnConnectionRefused;
  TNetNoCommandHandlerEvent OnNoCommandHandler;

  std::int32_t ReplyExceptionCode = 0;
  TNetRFCReplies& ReplyTexts() { return *FReplyTexts; }
  TNetRFCReply& ReplyUnknownCommand() { return *FReplyUnknownCommand; }
  TNetReuseSocket ReuseSocket = TNetReuseSocket::rsOSDependent;
  std::int32_t TerminateWaitTime = 5000;

  // Makes the peer threads; a TNetThreadMgrDefault owned by the server is made on first
  // read when none is set.
  TNetThreadMgr* ThreadMgr();
  virtual void SetThreadMgr(TNetThreadMgr* AValue);

  // Stack size of the listener threads, and of the peer threads (handed to the thread
  // manager at activation).
  std::size_t ThreadStackSize = NetDefaultThreadStackSize;

  // Run-time state.
  TThreadList<TNetPeerThread>& PeerThreads() { return FPeerThreads; }
  TThreadList<TNetListenerThread>* Listeners() { return FListeners.get(); }
  TNetThreadClass PeerThreadClass = ThreadClassOf<TNetPeerThread>();
  bool OwnsThreadMgr() const { return FOwnedThreadMgr != nullptr; }
  bool OwnsServerIOHandler() const { return FOwnedIOHandler != nullptr; }

  // Writes the greeting and fires OnConnect. Peer thread.
  virtual void PeerConnected(TNetPeerThread* AThread);
  // Fires OnDisconnect. Peer thread.
  virtual void PeerDisconnected(TNetPeerThread* AThread);
  // Answers a connection over MaxConnections and closes it: MaxConnectionReply when it
  // has a code or text. Runs on the listener, before any peer thread is taken for the
  // connection, so it must not wait for the client.
  virtual void RefuseConnection(TNetTCPServerConnection& AConnection);
  // Serves the peer's connection: OnExecute when the command table is off or empty, else
  // one line through the table. False when there is nothing to serve it with. Peer thread.
  virtual bool ServePeer(TNetPeerThread* AThread);
  // Runs once, before the first activation; nothing here.
  virtual void PrepareCommandHandlers() {}
  // OnNoCommandHandler, else ReplyUnknownCommand when it is set, else raises
  // ENetTCPServerError "No command handler found.".
  virtual void HandleUnknownCommand(const std::string& ALine, TNetPeerThread* AThread);
  // Fire OnException / OnListenException when set; OnException not for a connection that
  // was closed for room.
  virtual void ReportPeerException(TNetPeerThread* AThread, const std::exception& AException);
  virtual void ReportListenException(TNetListenerThread* AThread, const std::exception& AException);

  // A stored Active of true starts the server now.
  void Loaded() override;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  friend class TNetPeerThread;
  friend class TNetListenerThread;
  void Activate();
  void Deactivate();
  void StopListeners();
  // Whether a new connection fits under MaxConnections, counting none closed for room, or
  // after closing the stalest one (see ShedAfter). Listener.
  bool MakeRoom();
  // Drops every peer's socket and waits up to TerminateWaitTime for the peer threads to
  // end; raises ENetTerminateThreadTimeout when they do not.
  void CloseAllPeers();
  // Closes the listening sockets of a failed activation.
  void UndoActivation();
  // The manager as it is set (never made here); for the peer threads.
  TNetThreadMgr* CurrentThreadMgr() const { return FThreadMgr; }

  bool FActive = false;
  bool FHandlersPrepared = false;
  std::unique_ptr<TNetSocketHandles> FBindings;
  std::unique_ptr<TNetRFCReplies> FReplyTexts;
  std::unique_ptr<TNetCommandHandlers> FCommandHandlers;
  std::unique_ptr<TNetRFCReply> FGreeting;
  std::mutex FGreetingLock;  // the default text is filled in by peer threads
  std::unique_ptr<TNetRFCReply> FMaxConnectionReply;
  std::unique_ptr<TNetRFCReply> FReplyUnknownCommand;
  TThreadList<TNetPeerThread> FPeerThreads;
  std::unique_ptr<TThreadList<TNetListenerThread>> FListeners;
  // The binding that activation made itself (its collection ID), or -1.
  std::int32_t FOwnBindingID = -1;
  std::atomic<std::int64_t> FClosedForRoomCount{0};

  TNetServerIntercept* FIntercept = nullptr;  // not owned; cleared by its removal notice
  // Not owned, unless FOwnedIOHandler / FOwnedThreadMgr holds the same object.
  TNetServerIOHandler* FIOHandler = nullptr;
  std::unique_ptr<TNetServerIOHandler> FOwnedIOHandler;
  TNetThreadMgr* FThreadMgr = nullptr;
  std::unique_ptr<TNetThreadMgr> FOwnedThreadMgr;
};

#endif  // NET_TCPSERVER_NETTCPSERVER_H
