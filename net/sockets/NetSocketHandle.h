#ifndef NET_SOCKETS_NETSOCKETHANDLE_H
#define NET_SOCKETS_NETSOCKETHANDLE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "net/sockets/NetStack.h"
#include "platform/Collection.h"
#include "platform/Component.h"
#include "util/NetException.h"

// ---------------------------------------------------------------------------------------
// Exceptions of socket handles. ENetSocketError of the stack passes through every operation
// that checks a platform result; WaitReadable on a closed handle raises
// ENetConnClosedGracefully.

class ENetSocketHandleError : public ENetException {
 public:
  using ENetException::ENetException;
};

// A single port that is in use.
class ENetCouldNotBindSocket : public ENetSocketHandleError {
 public:
  ENetCouldNotBindSocket()
      : ENetSocketHandleError("Could not bind socket. Address and port are already in use.") {}
};

// A bind range whose highest port is below its lowest.
class ENetInvalidPortRange : public ENetSocketHandleError {
 public:
  ENetInvalidPortRange(std::int32_t AMin, std::int32_t AMax);
};

// Every port of a bind range is in use.
class ENetCanNotBindPortInRange : public ENetSocketHandleError {
 public:
  ENetCanNotBindPortInRange(std::int32_t AMin, std::int32_t AMax);
};

// ---------------------------------------------------------------------------------------

// One socket with its local and remote address: a binding of the TCP server (an item of its
// TNetSocketHandles) or the socket of a connection (made without a collection). Every call
// goes through SharedStack, which must exist while the handle is used.
//
// Thread rule: a handle is used by one thread at a time, with one exception: another thread
// may call CloseDescriptor while the owning thread is blocked in WaitReadable, ReceiveBytes
// or SendBytes on it. The blocked call then returns at once, and the owner's next
// WaitReadable raises ENetConnClosedGracefully.
//
// A descriptor number is never used after its close: every call on the socket counts itself
// in while it runs, a close only shuts the socket down (which wakes every blocked call), and
// the descriptor is closed by whichever side ends the last call in progress (the closing
// thread itself when there is none). A call made on a closed handle does not reach the
// platform: it fails as a call on a closed socket would (see each operation).
class TNetSocketHandle : public TCollectionItem {
 public:
  // Made inside ACollection (a TNetSocketHandles: Port starts at its DefaultPort) or alone.
  explicit TNetSocketHandle(TCollection* ACollection = nullptr);
  // Closes the socket if it is open.
  ~TNetSocketHandle() override;

  // The socket; -1 when none was opened since the last ClearState. It keeps its value
  // after CloseDescriptor. Thread safe.
  TNetSocketDescriptor Descriptor() const { return FDescriptor.load(); }
  // True while the handle holds an open socket that no close was asked for. Thread safe.
  bool IsAllocated() const { return (FState.load() & (kOpen | kClosing)) == kOpen; }

  std::string IP;                  // local address; empty means any local address
  std::string RemoteIP;            // remote address
  std::int32_t Port = 0;           // local port
  std::int32_t RemotePort = 0;     // remote port
  std::int32_t ClientPortMin = 0;  // lowest port of a bind range
  std::int32_t ClientPortMax = 0;  // highest port of a bind range

  // Closes any socket it holds and opens a new IPv4 one; raises ENetInvalidSocket.
  void AllocateHandle(std::int32_t ASocketType = NetSocketTypeStream,
                      std::int32_t AProtocol = NetProtocolDefault);
  // Marks the handle closed first, then shuts the socket down (which wakes a call blocked
  // on it in another thread); the descriptor is closed at once when no call is in progress
  // on it, else when the last such call ends. Results are ignored; only the first of several
  // concurrent calls acts. Thread safe.
  virtual void CloseDescriptor();
  // Closes the socket as CloseDescriptor does, but so that the peer sees a reset, never an
  // orderly end: bytes not sent yet are dropped, and no end of stream goes out first (only
  // the receiving direction is shut down, which still wakes a receive blocked on it). A
  // closed handle is left alone. Thread safe.
  void AbortDescriptor();
  // Bounds each blocking send: one that cannot move a byte for AMilliseconds fails with
  // WSAEWOULDBLOCK (0: no bound). False when the handle is closed or the option is refused.
  bool SetSendTimeout(std::int32_t AMilliseconds);
  // Ends the sending direction: the peer reads what was sent and then the end of stream,
  // and the socket still receives. False when the handle is closed or the call fails.
  bool ShutdownSending();

  // Binds to IP and Port, or to the highest free port of ClientPortMin..ClientPortMax when
  // Port is 0 and both ends are set. Raises ENetCouldNotBindSocket, ENetInvalidPortRange,
  // ENetCanNotBindPortInRange, or ENetSocketError for other errors.
  void BindLocal();
  // One bind to IP and Port; false when the address is in use. On success IP and Port are
  // those the platform chose.
  bool TryBindLocal();
  // Tries the ports from ClientPortMax down to ClientPortMin; false when none is free (Port
  // is then ClientPortMin) or the range is reversed.
  bool BindInPortRange();
  // Raises ENetSocketError.
  void StartListening(std::int32_t AQueueLength);
  // Takes the next connection of the listening socket: afterwards IP / Port are the local
  // end, RemoteIP / RemotePort the peer. False when the accept was interrupted or the
  // listening socket was closed under it (or before it); other errors raise ENetSocketError.
  // The accept is a counted call on AListening, so a close of the listener from another
  // thread wakes it and the listener's number is closed only after the accept has ended.
  // The peer's address is the one the accept gives, and the local end that of a listener
  // bound to one address (asked of the platform only for one bound to any address). A
  // listener made non-blocking gives false with WSAEWOULDBLOCK (RecentError) when no
  // connection is pending.
  bool AcceptFrom(TNetSocketHandle& AListening);
  // Makes the socket's calls give WSAEWOULDBLOCK instead of waiting, or wait again; set once
  // on the socket, it is asked of the platform again only for a change. Raises
  // ENetSocketError.
  void SetNonBlocking(bool ANonBlocking);
  bool NonBlocking() const { return FNonBlocking; }
  void SetRemote(const std::string& AIP, std::int32_t APort);
  // Connects to RemoteIP:RemotePort; on success refreshes both ends. Raw result.
  virtual std::int32_t ConnectToPeer(std::int32_t AFamily);
  // Raw results. On a closed handle: -1 with WSAESHUTDOWN, as after a local shutdown.
  std::int32_t ReceiveBytes(void* ABuffer, std::int32_t ALength, std::int32_t AFlags);
  std::int32_t SendBytes(const void* ABuffer, std::int32_t ALength, std::int32_t AFlags);
  // Sends the whole named file through FileTransmitHook; the bytes sent, 0 on failure, on a
  // closed handle (WSAESHUTDOWN) or without a hook.
  std::int64_t TransmitFile(const std::string& AFileName);
  virtual std::int32_t ReceiveFrom(void* ABuffer, std::int32_t ALength, std::int32_t AFlags,
                                   std::string& VIP, std::int32_t& VPort);
  // Raises ENetSocketError.
  void SetOption(std::int32_t ALevel, std::int32_t AOption, const void* AValue,
                 std::int32_t AValueLength);
  // The same for an option whose failure changes nothing for the caller: false instead of
  // an exception (on a closed handle with WSAESHUTDOWN as the thread's last socket error).
  bool TrySetOption(std::int32_t ALevel, std::int32_t AOption, const void* AValue,
                    std::int32_t AValueLength);

  // Waits up to ATimeOut ms (NetWaitForever: no limit) until the socket has data or its end
  // of stream. Raises ENetConnClosedGracefully on a closed handle. On the main thread with
  // an active anti-freeze the wait is cut into slices of its IdleTimeOut with the
  // anti-freeze's step after each.
  bool WaitReadable(std::int32_t ATimeOut);
  // One wait of ATimeOut ms on another socket (a listening one), counted as a call on it,
  // then the anti-freeze step. True also when AListening is closed: the accept that follows
  // then reports the close.
  bool WaitSocketReadable(TNetSocketHandle& AListening, std::int32_t ATimeOut);

  // Read the local / remote address and port from the socket; raise ENetSocketError.
  void RefreshLocal();
  void RefreshRemote();
  // Forgets the socket (without closing it) and the remote end; the local end too with
  // AResetLocal.
  void ClearState(bool AResetLocal);

  // From another TNetSocketHandle (of exactly this class): IP, Port, RemoteIP, RemotePort.
  // Any other source raises EConvertError "Cannot assign a %s to a %s".
  void Assign(const TPersistent* Source) override;

 private:
  // FState: kOpen while a socket is held, kClosing once a close was asked for, and in the
  // low bits the number of calls in progress on the socket.
  static constexpr std::uint32_t kOpen = 1U << 31;
  static constexpr std::uint32_t kClosing = 1U << 30;
  static constexpr std::uint32_t kCallsMask = kClosing - 1;

  // Counts a call in; false (nothing counted) when the handle is closed or closing.
  bool BeginCall();
  // Counts a call out; the last one out after a close request closes the descriptor.
  void EndCall();
  // Runs ACall(descriptor) as a counted call; on a closed handle ACall is not run, the
  // thread's last socket error becomes AClosedError and the result is -1.
  template <class TCall>
  auto WithSocket(std::int32_t AClosedError, TCall&& ACall) -> decltype(ACall(0));
  // Starts holding ASocket (open, no call in progress), once a close that another thread
  // has begun has ended.
  void Hold(TNetSocketDescriptor ASocket);
  // Returns once no close is under way (the owner's side, before the state is replaced).
  void WaitForPendingClose() const;

  // One wait of AWaitTime ms on ASocket followed by the anti-freeze step.
  bool WaitSlice(TNetSocketDescriptor ASocket, std::int32_t AWaitTime);
  // One slice on our own socket, counted as a call; raises ENetConnClosedGracefully on a
  // closed handle.
  bool WaitOwnSlice(std::int32_t AWaitTime);
  void RaiseIfClosed() const;

  std::atomic<TNetSocketDescriptor> FDescriptor{NetInvalidSocket};
  std::atomic<std::uint32_t> FState{0};
  // The socket was made non-blocking (owner's side only; a new socket starts blocking).
  bool FNonBlocking = false;
};

// The bindings of a TCP server: a collection of socket handles owned by the server.
//
// Thread rule: used by the thread that (de)activates the server.
class TNetSocketHandles : public TOwnedCollection {
 public:
  explicit TNetSocketHandles(TComponent* AOwner);

  // The port that new bindings start with; later changes leave existing bindings alone.
  std::int32_t DefaultPort = 0;

  // A new binding whose Port is DefaultPort.
  TNetSocketHandle* AddBinding();
  // Raises EListError for an index outside the collection.
  TNetSocketHandle* BindingAt(std::int32_t AIndex) const;
};

#endif  // NET_SOCKETS_NETSOCKETHANDLE_H
