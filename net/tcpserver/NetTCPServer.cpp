#include "net/tcpserver/NetTCPServer.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "net/tcpserver/NetServerIOHandlerSocket.h"
#include "net/tcpserver/NetThreadMgrDefault.h"
#include "platform/SysUtils.h"

namespace {

// Deactivation tests for ended peer threads after each pause of this length.
constexpr std::int32_t kTerminatePauseMs = 250;

// The listener's back-off after an accept that failed for want of resources: the first
// wait, the longest, and the slice after which it tests for a stop request.
constexpr std::int32_t kFirstBackOffMs = 10;
constexpr std::int32_t kLongestBackOffMs = 1000;
constexpr std::int32_t kBackOffSliceMs = 10;

// A failure that repeats at once for as long as the process or the system lacks descriptors
// or memory: the pending connection stays queued and is tried again straight away.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A failure that repeats at once for as long as the process or the system lacks descriptors
// or memory: the pending connection stays queued and is tried again straight away.
bool LacksResources(const std::exception& AException) {
  if (dynamic_cast<const std::bad_alloc*>(&AException) != nullptr) {
    return true;
  }
  const auto* socketError = dynamic_cast<const ENetSocketError*>(&AException);
  if (socketError == nullptr) {
    return false;
  }
  // Only these shortages make the listener pause; after any other socket error it goes straight to
  // its next pass.
  switch (socketError->ErrorNumber()) {
    case WSAEMFILE:
    case NetErrorFileTableFull:
    case WSAENOBUFS:
    case NetErrorNoMemory:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TNetTCPServerConnection

TNetTCPServerConnection::TNetTCPServerConnection(TNetTCPServer* AServer)
    : TNetTCPConnection(nullptr), FOwnerServer(AServer), FPhaseSince(SteadyMs()) {}

void TNetTCPServerConnection::SetPhase(TNetPeerPhase AValue) {
  // The time first: a reader that sees the new phase sees its start (or a later one).
  FPhaseSince.store(SteadyMs());
  FPhase.store(AValue);
}

// ---------------------------------------------------------------------------------------
// TNetPeerThread

TNetPeerThread::TNetPeerThread(bool ACreateSuspended, std::size_t AStackSize)
    : TNetThread(ACreateSuspended, AStackSize) {}

TNetPeerThread::~TNetPeerThread() {
  // The body uses the connection: it ends first.
  SetFreeOnTerminate(false);
  EndThread();
}

void TNetPeerThread::SetAcceptedConnection(std::unique_ptr<TNetTCPServerConnection> AValue) {
  FAcceptedConnection = std::move(AValue);
}

// Every failure before the greeting marks the thread to free itself and then goes on to the
// thread's own exception handling.
void TNetPeerThread::CycleStarting() {
  TNetTCPServerConnection* connection = FAcceptedConnection.get();
  try {
    if (connection == nullptr || connection->IOHandler() == nullptr) {
      SetFreeOnTerminate(true);
      throw ENetTCPServerError("");
    }
    // Done on the peer thread, not in the listener's accept pass, so the time it takes does not
    // hold up other clients.
    connection->IOHandler()->AcceptDone();
  } catch (...) {
    SetFreeOnTerminate(true);
    throw;
  }
  TNetTCPServer* server = connection->OwnerServer();
  // Attached before PeerConnected, so the greeting is already written with the intercept in place.
  if (server->Intercept() != nullptr) {
    connection->SetIntercept(server->Intercept()->InterceptFor(connection));
  }
  server->PeerConnected(this);
  // OnConnect may have closed the connection, in which case there is nothing for RunStep to serve.
  if (!connection->IsConnected()) {
    StopRunning();
  }
}

// The inner handlers report socket failures and a closed connection without passing them on;
// whether the cycle continues then depends on IsConnected. Anything else, including
// ENetNoExecuteSpecified thrown here, reaches the outer handler, which reports it and throws it
// on.
void TNetPeerThread::RunStep() {
  TNetTCPServerConnection* connection = FAcceptedConnection.get();
  TNetTCPServer* server = connection->OwnerServer();
  try {
    try {
      if (!server->ServePeer(this)) {
        throw ENetNoExecuteSpecified();
      }
    } catch (const ENetSocketError& E) {
      server->ReportPeerException(this, E);
      // After an abort or reset the own side is closed too, so that the IsConnected test below
      // ends the cycle. Other socket errors leave the connection as it is, and an open one is
      // served again.
      if (E.ErrorNumber() == WSAECONNABORTED || E.ErrorNumber() == WSAECONNRESET) {
        connection->CloseConnection();
      }
    } catch (const ENetClosedSocket& E) {
      server->ReportPeerException(this, E);
    } catch (const ENetConnClosedGracefully& E) {
      server->ReportPeerException(this, E);
    }
    if (!connection->IsConnected()) {
      StopRunning();
    }
  } catch (const std::exception& E) {
    server->ReportPeerException(this, E);
    throw;
  }
}

void TNetPeerThread::CycleFinished() {
  TNetThread::CycleFinished();
  // The connection is still held at this point, so OnDisconnect can use AcceptedConnection;
  // CycleCleanup takes it away afterwards.
  if (FAcceptedConnection != nullptr) {
    FAcceptedConnection->OwnerServer()->PeerDisconnected(this);
  }
}

void TNetPeerThread::CycleCleanup() {
  TNetThread::CycleCleanup();
  // The server is reached only through the connection, so without one there is no manager or list
  // to deal with.
  if (FAcceptedConnection == nullptr) {
    return;
  }
  TNetTCPServer* server = FAcceptedConnection->OwnerServer();
  // While this thread is in PeerThreads the server, its thread manager and the list stay;
  // so everything that touches them comes first and leaving the list comes last.
  if (TNetThreadMgr* manager = server->CurrentThreadMgr()) {
    manager->DiscardThread(this);  // on this thread: it frees itself once its body returns
  }
  std::unique_ptr<TNetTCPServerConnection> connection;
  {
    // CloseAllPeers reads the connection under this lock.
    auto peers = server->PeerThreads().LockList();
    // Only the pointer is moved under the lock. The close comes after it is released, so a slow
    // close does not block the other threads that need the list.
    connection = std::move(FAcceptedConnection);
  }
  connection.reset();  // closes the socket and frees the I/O handler
  server->PeerThreads().Remove(this);
}

// ---------------------------------------------------------------------------------------
// TNetListenerThread

TNetListenerThread::TNetListenerThread(TNetTCPServer* AServer, TNetSocketHandle* ABinding,
                                       std::size_t AStackSize)
    : TNetThread(true, AStackSize), FListenBinding(ABinding), FOwnerServer(AServer) {}

TNetListenerThread::~TNetListenerThread() {
  EndThread();
}

void TNetListenerThread::CycleFinished() {
  TNetThread::CycleFinished();
  FListenBinding->CloseDescriptor();
}

void TNetListenerThread::RunStep() {
  if (FOwnerServer == nullptr) {
    return;
  }
  TNetThreadMgr* manager = nullptr;
  TNetPeerThread* peer = nullptr;  // made in this pass and not yet running
  try {
    for (;;) {
      auto connection = std::make_unique<TNetTCPServerConnection>(FOwnerServer);
      std::unique_ptr<TNetIOHandler> handler =
          FOwnerServer->IOHandler()->AcceptConnection(FListenBinding, this);
      if (handler == nullptr) {
        connection.reset();
        StopRunning();
        return;
      }
      FBackOffMs = 0;
      connection->SetOwnedIOHandler(std::move(handler));
      if (FOwnerServer->MaxConnections > 0 && !FOwnerServer->MakeRoom()) {
        // Refused before any thread is taken for it: the refusal and the close.
        TNetSocketHandle* peerBinding = connection->IOHandler()->SocketBinding();
        const std::string peerIP = peerBinding != nullptr ? peerBinding->RemoteIP : std::string();
        FOwnerServer->RefuseConnection(*connection);
        if (FOwnerServer->OnConnectionRefused) {
          try {
            FOwnerServer->OnConnectionRefused(this, peerIP);
          } catch (...) {  // NOLINT(bugprone-empty-catch): the listener goes on accepting
          }
        }
        continue;
      }
      manager = FOwnerServer->ThreadMgr();
      TNetThread* thread = manager->AcquireThread();
      peer = dynamic_cast<TNetPeerThread*>(thread);
      if (peer == nullptr) {
        manager->DiscardThread(thread);
        throw ENetThreadClassNotSpecified();
      }
      peer->SetAcceptedConnection(std::move(connection));
      FOwnerServer->PeerThreads().Add(peer);
      peer->BeginRunning();
      return;
    }
  } catch (const std::exception& E) {
    if (peer != nullptr) {
      FOwnerServer->PeerThreads().Remove(peer);
      if (peer->Suspended()) {
        manager->DiscardThread(peer);
      }
    }
    FOwnerServer->ReportListenException(this, E);
    if (LacksResources(E)) {
      BackOff();
    }
  }
}

void TNetListenerThread::BackOff() {
  // Repeated failures give 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 ms from there on, since
  // 1280 exceeds the limit.
  FBackOffMs = FBackOffMs == 0 ? kFirstBackOffMs : std::min(2 * FBackOffMs, kLongestBackOffMs);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(FBackOffMs);
  while (!IsHalted()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return;
    }
    // Sleeps for one slice or for the remainder if that is shorter, so a stop request is noticed
    // after about 10 ms even in a one-second wait.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(kBackOffSliceMs)));
  }
}

// ---------------------------------------------------------------------------------------
// TNetTCPServer

TNetTCPServer::TNetTCPServer(TComponent* AOwner)
    : TNetComponent(AOwner),
      FBindings(std::make_unique<TNetSocketHandles>(this)),
      FReplyTexts(std::make_unique<TNetRFCReplies>(this)),
      FCommandHandlers(std::make_unique<TNetCommandHandlers>(this)),
      FGreeting(std::make_unique<TNetRFCReply>()),
      FMaxConnectionReply(std::make_unique<TNetRFCReply>()),
      FReplyUnknownCommand(std::make_unique<TNetRFCReply>()) {}

TNetTCPServer::~TNetTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
    // A peer still running after TerminateWaitTime: its socket is dropped; it must end
    // before the server it uses goes away.
    while (!CountBelow(&FPeerThreads, 1)) {
      Sleep(kTerminatePauseMs);
    }
    FActive = false;
  }
  // A manager set from outside outlives this call, so it must forget the server, or it would later
  // notify a destroyed object.
  if (FThreadMgr != nullptr && FOwnedThreadMgr == nullptr) {
    FThreadMgr->RemoveFreeNotification(this);
  }
  // Cleared before it goes, so that its removal notice finds nothing to do.
  FThreadMgr = nullptr;
  FOwnedThreadMgr.reset();
  if (FIOHandler != nullptr && FOwnedIOHandler == nullptr) {
    FIOHandler->RemoveFreeNotification(this);
  }
  FIOHandler = nullptr;
  FOwnedIOHandler.reset();
  if (FIntercept != nullptr) {
    FIntercept->RemoveFreeNotification(this);
    FIntercept = nullptr;
  }
}

void TNetTCPServer::SetActive(bool AValue) {
  // While the component is loading, the value is only stored; Loaded acts on it later. Setting the
  // current value again does nothing.
  if (IsLoading() || AValue == FActive) {
    FActive = AValue;
    return;
  }
  if (AValue) {
    Activate();
  } else {
    Deactivate();
  }
}

void TNetTCPServer::Activate() {
  if (!FHandlersPrepared) {
    // Set before the call, so a PrepareCommandHandlers that throws is not run a second time at the
    // next activation.
    FHandlersPrepared = true;
    PrepareCommandHandlers();
  }
  // The binding made here follows DefaultPort at every activation; bindings that a caller
  // made keep their own.
  if (FBindings->Count() == 0) {
    FOwnBindingID = FBindings->AddBinding()->ID();
  } else if (FOwnBindingID >= 0) {
    if (auto* own = static_cast<TNetSocketHandle*>(FBindings->FindItemID(FOwnBindingID))) {
      own->Port = DefaultPort();
    }
  }
  TNetThreadMgr* manager = ThreadMgr();
  // Handed over at each activation, so values changed while the server was inactive reach the
  // manager before it is asked for a peer.
  manager->PeerThreadClass = PeerThreadClass;
  manager->ThreadStackSize = ThreadStackSize;
  if (FIOHandler == nullptr) {
    auto handler = std::make_unique<TNetServerIOHandlerSocket>(this);
    // Ownership is taken only after this call, because SetIOHandler destroys whatever
    // FOwnedIOHandler holds when the handler changes.
    SetIOHandler(handler.get());
    FOwnedIOHandler = std::move(handler);
  }
  FListeners = std::make_unique<TThreadList<TNetListenerThread>>();
  try {
    FIOHandler->PrepareHandler();
    for (std::int32_t i = 0; i < FBindings->Count(); ++i) {
      TNetSocketHandle* binding = FBindings->BindingAt(i);
      binding->AllocateHandle(NetSocketTypeStream, NetProtocolDefault);
      // The option has to be set before BindLocal to affect the bind. Both other values leave the
      // socket at the system's default.
      if (ReuseSocket == TNetReuseSocket::rsTrue) {
        const std::int32_t one = 1;
        binding->SetOption(NetSocketLevel, NetOptionReuseAddress, &one, sizeof(one));
      }
      binding->BindLocal();
      binding->StartListening(ListenQueue);
      auto listener = std::make_unique<TNetListenerThread>(this, binding, ThreadStackSize);
      // Listed before it is released and started: if Add throws, the unique_ptr still frees the
      // listener, and if BeginRunning throws, UndoActivation finds it in the list and deletes it.
      FListeners->Add(listener.get());
      listener.release()->BeginRunning();
    }
  } catch (...) {
    UndoActivation();
    throw;
  }
  FActive = true;
}

void TNetTCPServer::UndoActivation() {
  StopListeners();
  // Covers bindings without a listener as well. If the second of three bindings fails in
  // BindLocal, the first is closed with its listener, but the second has an open descriptor that
  // only this loop releases.
  for (std::int32_t i = 0; i < FBindings->Count(); ++i) {
    FBindings->BindingAt(i)->CloseDescriptor();
  }
}

void TNetTCPServer::Deactivate() {
  StopListeners();
  // A timeout is held back so that the cleanup below can still run if the last peer has left
  // meanwhile. It is rethrown in either case and FActive stays true, so a later SetActive(false)
  // goes through the whole sequence again.
  std::exception_ptr failure;
  try {
    CloseAllPeers();
  } catch (...) {
    failure = std::current_exception();
  }
  // The manager is touched only once the list is empty, because a peer still in it calls
  // DiscardThread on its way out.
  if (CountBelow(&FPeerThreads, 1)) {
    if (FOwnedThreadMgr != nullptr) {
      // Cleared first: its removal notice must not find it. Its destructor joins the peer
      // threads that have left the list.
      std::unique_ptr<TNetThreadMgr> manager = std::move(FOwnedThreadMgr);
      FThreadMgr = nullptr;
      manager.reset();
    } else if (FThreadMgr != nullptr) {
      FThreadMgr->ReapDiscardedThreads(true);
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  FActive = false;
}

void TNetTCPServer::StopListeners() {
  if (FListeners == nullptr) {
    return;
  }
  {
    auto listeners = FListeners->LockList();
    for (TNetListenerThread* listener : listeners.Items()) {
      // The stop request comes before the close, so an accept that the close breaks off finds the
      // thread halted and does not retry. The list stays locked during the wait, so code running
      // on a listener, such as an event, must not lock Listeners().
      listener->RequestTermination();
      listener->ListenBinding()->CloseDescriptor();
      listener->WaitFor();
      delete listener;
    }
    listeners.Items().clear();
  }
  FListeners.reset();
}

void TNetTCPServer::CloseAllPeers() {
  {
    // The lock is held only while the sockets are dropped; the peers need it themselves to leave
    // the list during the wait below.
    auto peers = FPeerThreads.LockList();
    for (TNetPeerThread* peer : peers.Items()) {
      // A peer that is finishing has already given its connection up.
      if (TNetTCPServerConnection* connection = peer->AcceptedConnection()) {
        connection->DropSocket();
      }
    }
  }
  // Whole pauses only: 5000 ms gives 20 rounds and 600 ms gives 2, or 500 ms. Below 250 ms there
  // is no round at all and the timeout is raised at once.
  const std::int32_t R = TerminateWaitTime / kTerminatePauseMs;
  for (std::int32_t i = 0; i < R; ++i) {
    Sleep(kTerminatePauseMs);
    if (CountBelow(&FPeerThreads, 1)) {
      return;
    }
  }
  throw ENetTerminateThreadTimeout();
}

bool TNetTCPServer::UnderPressure() {
  return MaxConnections > 0 && static_cast<std::int64_t>(FPeerThreads.Count()) * 100 >=
                                   static_cast<std::int64_t>(MaxConnections) * PressurePercent;
}

bool TNetTCPServer::MakeRoom() {
  if (CountBelow(&FPeerThreads, MaxConnections)) {
    return true;
  }
  const std::int64_t now = SteadyMs();
  auto peers = FPeerThreads.LockList();
  std::int64_t open = 0;
  TNetTCPServerConnection* stalest = nullptr;
  bool stalestInBody = false;
  std::int64_t stalestSince = 0;
  for (TNetPeerThread* peer : peers.Items()) {
    TNetTCPServerConnection* connection = peer->AcceptedConnection();
    if (connection == nullptr || connection->ClosedForRoom()) {
      continue;  // going already
    }
    ++open;
    const TNetPeerPhase phase = connection->Phase();
    const std::int64_t since = connection->PhaseSinceMs();
    if (phase == TNetPeerPhase::ppServing || ShedAfter < 0 || now - since < ShedAfter) {
      continue;
    }
    const bool inBody = phase == TNetPeerPhase::ppBody;
    // The ones that have sent nothing or too little go before a body that is arriving;
    // among equals the one that has waited longest.
    if (stalest == nullptr || (stalestInBody && !inBody) ||
        (stalestInBody == inBody && since < stalestSince)) {
      stalest = connection;
      stalestInBody = inBody;
      stalestSince = since;
    }
  }
  if (open < MaxConnections) {
    return true;
  }
  if (stalest == nullptr) {
    return false;
  }
  // Its thread wakes to a closed socket and ends; it counts no more meanwhile.
  stalest->FClosedForRoom.store(true);
  stalest->DropSocket();
  ++FClosedForRoomCount;
  return true;
}

void TNetTCPServer::Loaded() {
  TNetComponent::Loaded();
  if (FActive) {
    // Cleared first, because SetActive returns early when the value equals FActive and would start
    // nothing.
    FActive = false;
    SetActive(true);
  }
}

void TNetTCPServer::Notification(TComponent* AComponent, TOperation AOperation) {
  TNetComponent::Notification(AComponent, AOperation);
  if (AOperation != TOperation::opRemove) {
    return;
  }
  // The peers are ended while the manager can still be called, since each of them returns itself
  // to it in CycleCleanup.
  if (AComponent == FThreadMgr) {
    try {
      CloseAllPeers();
    } catch (...) {
      // The manager is going whatever the peers do.
    }
    // The object is already being destroyed, so the owning pointer is released, not reset, to
    // avoid deleting it twice.
    FThreadMgr = nullptr;
    (void)FOwnedThreadMgr.release();
  }
  if (AComponent == FIntercept) {
    FIntercept = nullptr;
  }
  if (AComponent == FIOHandler) {
    FIOHandler = nullptr;
    (void)FOwnedIOHandler.release();
  }
}

void TNetTCPServer::SetBindings(const TNetSocketHandles& AValue) {
  FBindings->Clear();
  // With the own binding forgotten, Activate leaves the ports of the copied bindings alone instead
  // of overwriting them with DefaultPort.
  FOwnBindingID = -1;
  FBindings->Assign(&AValue);
}

void TNetTCPServer::SetDefaultPort(std::int32_t AValue) {
  FBindings->DefaultPort = AValue;
}

void TNetTCPServer::SetIntercept(TNetServerIntercept* AValue) {
  if (FIntercept != nullptr) {
    FIntercept->RemoveFreeNotification(this);
  }
  FIntercept = AValue;
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
  }
}

void TNetTCPServer::SetIOHandler(TNetServerIOHandler* AValue) {
  if (AValue == FIOHandler) {
    return;
  }
  if (FIOHandler != nullptr) {
    FIOHandler->RemoveFreeNotification(this);
  }
  // The pointer is cleared before the old handler is destroyed, so its removal notice matches
  // nothing in Notification and only this unique_ptr deletes it.
  if (FOwnedIOHandler != nullptr) {
    std::unique_ptr<TNetServerIOHandler> owned = std::move(FOwnedIOHandler);
    FIOHandler = nullptr;
    owned.reset();
  }
  FIOHandler = AValue;
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
  }
}

TNetThreadMgr* TNetTCPServer::ThreadMgr() {
  if (FThreadMgr == nullptr) {
    auto manager = std::make_unique<TNetThreadMgrDefault>(this);
    SetThreadMgr(manager.get());
    FOwnedThreadMgr = std::move(manager);
  }
  return FThreadMgr;
}

void TNetTCPServer::SetThreadMgr(TNetThreadMgr* AValue) {
  if (AValue == FThreadMgr) {
    return;
  }
  if (FThreadMgr != nullptr) {
    FThreadMgr->RemoveFreeNotification(this);
  }
  // Same order as in SetIOHandler; here a match in Notification would also start CloseAllPeers.
  if (FOwnedThreadMgr != nullptr) {
    std::unique_ptr<TNetThreadMgr> owned = std::move(FOwnedThreadMgr);
    FThreadMgr = nullptr;
    owned.reset();
  }
  FThreadMgr = AValue;
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
  }
}

void TNetTCPServer::PeerConnected(TNetPeerThread* AThread) {
  TNetRFCReply greeting;
  {
    // One Greeting for every peer: its default text is filled in under a lock and a copy is
    // sent.
    std::scoped_lock lock(FGreetingLock);
    FReplyTexts->FillDefaultText(*FGreeting);
    greeting.Assign(FGreeting.get());
  }
  // Written from the copy outside the lock, so a client that is slow to read does not delay the
  // greetings of others.
  AThread->AcceptedConnection()->WriteReply(greeting);
  if (OnConnect) {
    OnConnect(AThread);
  }
}

void TNetTCPServer::RefuseConnection(TNetTCPServerConnection& AConnection) {
  AConnection.WriteReply(*FMaxConnectionReply);
  AConnection.CloseConnection();
}

void TNetTCPServer::PeerDisconnected(TNetPeerThread* AThread) {
  if (OnDisconnect) {
    OnDisconnect(AThread);
  }
}

bool TNetTCPServer::ServePeer(TNetPeerThread* AThread) {
  if (!CommandHandlersEnabled || FCommandHandlers->Count() == 0) {
    if (OnExecute) {
      OnExecute(AThread);
      return true;
    }
    // RunStep turns this into ENetNoExecuteSpecified, which ends the peer's service instead of
    // looping with nothing to do.
    return false;
  }
  TNetTCPServerConnection* connection = AThread->AcceptedConnection();
  if (connection->IsConnected()) {
    const std::string line = connection->ReadLine("\n", -1, -1);
    // An empty line is skipped without any event or reply; the next RunStep reads the following
    // one.
    if (!line.empty()) {
      if (OnBeforeCommandHandler) {
        OnBeforeCommandHandler(this, line, AThread);
      }
      try {
        bool handled = false;
        // Handlers are asked in table order and the first that takes the line ends the search, so
        // an earlier entry wins over a later one. Disabled handlers are not asked.
        for (std::int32_t i = 0; i < FCommandHandlers->Count() && !handled; ++i) {
          TNetCommandHandler* handler = FCommandHandlers->Items(i);
          handled = handler->Enabled && handler->TryHandle(line, AThread);
        }
        if (!handled) {
          HandleUnknownCommand(line, AThread);
        }
      } catch (...) {
        // Fired on failure too, so OnAfterCommandHandler follows every OnBeforeCommandHandler that
        // returned normally; the exception then goes on to RunStep.
        if (OnAfterCommandHandler) {
          OnAfterCommandHandler(this, AThread);
        }
        throw;
      }
      if (OnAfterCommandHandler) {
        OnAfterCommandHandler(this, AThread);
      }
    }
  }
  return true;
}

void TNetTCPServer::HandleUnknownCommand(const std::string& ALine, TNetPeerThread* AThread) {
  if (OnNoCommandHandler) {
    OnNoCommandHandler(this, ALine, AThread);
  } else if (FReplyUnknownCommand->HasReply()) {
    AThread->AcceptedConnection()->WriteReply(*FReplyUnknownCommand);
  } else {
    // Leaves through RunStep's outer handler, so an unknown command with neither an event nor a
    // reply set is reported and thrown on.
    throw ENetTCPServerError("No command handler found.");
  }
}

void TNetTCPServer::ReportPeerException(TNetPeerThread* AThread, const std::exception& AException) {
  // What a connection closed for room meets afterwards is the server's own doing.
  const TNetTCPServerConnection* connection = AThread->AcceptedConnection();
  if (connection != nullptr && connection->ClosedForRoom()) {
    return;
  }
  if (OnException) {
    OnException(AThread, AException);
  }
}

void TNetTCPServer::ReportListenException(TNetListenerThread* AThread,
                                          const std::exception& AException) {
  if (OnListenException) {
    OnListenException(AThread, AException);
  }
}
