#ifndef NET_SOCKETS_NETSTACK_H
#define NET_SOCKETS_NETSTACK_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/SysCalls.h"
#include "util/NetException.h"

// The one layer that talks to the platform's socket interface. Everything above it calls
// sockets only through the process-wide stack object, SharedStack.
//
// The stack is IPv4 only: every socket it opens uses the IPv4 family and every address it
// takes or returns is dotted-decimal text. Ports are host-order integers 0..65535.

// A socket descriptor; -1 stands for "no socket" and is also the failure result of the
// platform calls.
using TNetSocketDescriptor = std::int32_t;
constexpr TNetSocketDescriptor NetInvalidSocket = -1;
constexpr std::int32_t NetSocketError = -1;

// A plain list of descriptors for the readiness wait; the wait refills it with the ready ones.
using TNetSocketDescriptorList = std::vector<TNetSocketDescriptor>;

// An IPv4 address as its four bytes, first byte first ("127.0.0.1" is 127, 0, 0, 1).
using TNetIPv4Bytes = std::array<std::uint8_t, 4>;

// The most descriptors one list of a readiness wait (and one socket set) may hold.
constexpr std::int32_t NetSocketSetSize = 64;

// Time-out value of SelectSockets (and every readiness wait above it) that means "wait
// without limit": the platform's one constant.
constexpr std::int32_t NetWaitForever = WaitWithoutLimit;

// Values for the stack's family, type, level, option, direction and flag arguments. They are
// this platform's own values (checked against the system headers where the stack is built),
// so callers above the stack need no system header.
constexpr std::int32_t NetAddressFamilyIPv4 = 2;   // AF_INET
constexpr std::int32_t NetSocketTypeStream = 1;    // SOCK_STREAM
constexpr std::int32_t NetSocketTypeDatagram = 2;  // SOCK_DGRAM
constexpr std::int32_t NetProtocolDefault = 0;
constexpr std::int32_t NetProtocolTCP = 6;         // IPPROTO_TCP, also the level of TCP options
constexpr std::int32_t NetSocketLevel = 1;         // SOL_SOCKET
constexpr std::int32_t NetOptionReuseAddress = 2;  // SO_REUSEADDR (socket level)
constexpr std::int32_t NetOptionKeepAlive = 9;     // SO_KEEPALIVE (socket level)
constexpr std::int32_t NetOptionNoDelay = 1;       // TCP_NODELAY (TCP level)
constexpr std::int32_t NetOptionQuickAck = 12;     // TCP_QUICKACK (TCP level), not lasting
constexpr std::int32_t NetShutdownReceive = 0;     // SHUT_RD
constexpr std::int32_t NetShutdownSend = 1;        // SHUT_WR
constexpr std::int32_t NetShutdownBoth = 2;        // SHUT_RDWR
// A flag of a receive: fail with WSAEWOULDBLOCK instead of waiting (MSG_DONTWAIT).
constexpr std::int32_t NetReceiveWithoutWait = 0x40;

// Socket error numbers. Whatever the platform, errors are reported in this one numbering:
// 10000 plus the classic BSD number of the error of the same name, and 11001..11004 for the
// resolver's failures.
constexpr std::int32_t WSAEINTR = 10004;
constexpr std::int32_t WSAEBADF = 10009;
constexpr std::int32_t WSAEACCES = 10013;
constexpr std::int32_t WSAEFAULT = 10014;
constexpr std::int32_t WSAEINVAL = 10022;
constexpr std::int32_t WSAEMFILE = 10024;
constexpr std::int32_t WSAEWOULDBLOCK = 10035;
constexpr std::int32_t WSAEINPROGRESS = 10036;
constexpr std::int32_t WSAEALREADY = 10037;
constexpr std::int32_t WSAENOTSOCK = 10038;
constexpr std::int32_t WSAEDESTADDRREQ = 10039;
constexpr std::int32_t WSAEMSGSIZE = 10040;
constexpr std::int32_t WSAEPROTOTYPE = 10041;
constexpr std::int32_t WSAENOPROTOOPT = 10042;
constexpr std::int32_t WSAEPROTONOSUPPORT = 10043;
constexpr std::int32_t WSAESOCKTNOSUPPORT = 10044;
constexpr std::int32_t WSAEOPNOTSUPP = 10045;
constexpr std::int32_t WSAEPFNOSUPPORT = 10046;
constexpr std::int32_t WSAEAFNOSUPPORT = 10047;
constexpr std::int32_t WSAEADDRINUSE = 10048;
constexpr std::int32_t WSAEADDRNOTAVAIL = 10049;
constexpr std::int32_t WSAENETDOWN = 10050;
constexpr std::int32_t WSAENETUNREACH = 10051;
constexpr std::int32_t WSAENETRESET = 10052;
constexpr std::int32_t WSAECONNABORTED = 10053;
constexpr std::int32_t WSAECONNRESET = 10054;
constexpr std::int32_t WSAENOBUFS = 10055;
constexpr std::int32_t WSAEISCONN = 10056;
constexpr std::int32_t WSAENOTCONN = 10057;
constexpr std::int32_t WSAESHUTDOWN = 10058;
constexpr std::int32_t WSAETOOMANYREFS = 10059;
constexpr std::int32_t WSAETIMEDOUT = 10060;
constexpr std::int32_t WSAECONNREFUSED = 10061;
constexpr std::int32_t WSAELOOP = 10062;
constexpr std::int32_t WSAENAMETOOLONG = 10063;
constexpr std::int32_t WSAEHOSTDOWN = 10064;
constexpr std::int32_t WSAEHOSTUNREACH = 10065;
constexpr std::int32_t WSAENOTEMPTY = 10066;
constexpr std::int32_t WSAEPROCLIM = 10067;
constexpr std::int32_t WSAEUSERS = 10068;
constexpr std::int32_t WSAEDQUOT = 10069;
constexpr std::int32_t WSAESTALE = 10070;
constexpr std::int32_t WSAEREMOTE = 10071;
constexpr std::int32_t WSAHOST_NOT_FOUND = 11001;  // the resolver knows no such host
constexpr std::int32_t WSATRY_AGAIN = 11002;       // temporary resolver failure
constexpr std::int32_t WSANO_RECOVERY = 11003;     // permanent resolver failure
constexpr std::int32_t WSANO_DATA = 11004;         // the name has no address of this kind
// Errors without a socket number of their own keep the platform's number.
constexpr std::int32_t NetErrorNoMemory = 12;       // ENOMEM: no memory for the call
constexpr std::int32_t NetErrorFileTableFull = 23;  // ENFILE: the system's descriptors are used up

// ---------------------------------------------------------------------------------------
// Exceptions of the stack.

// A failed platform socket call: "Socket Error # %d\r\n%s".
class ENetSocketError : public ENetException {
 public:
  ENetSocketError(std::int32_t AErrorNumber, const std::string& AMessage)
      : ENetException(AMessage), FErrorNumber(AErrorNumber) {}
  std::int32_t ErrorNumber() const { return FErrorNumber; }

 private:
  std::int32_t FErrorNumber;
};

// No socket could be opened.
class ENetInvalidSocket : public ENetException {
 public:
  ENetInvalidSocket() : ENetException("Cannot allocate socket.") {}
};

// A service name that the platform does not list and that is no number.
class ENetInvalidServiceName : public ENetException {
 public:
  explicit ENetInvalidServiceName(const std::string& AName)
      : ENetException(AName + " is not a valid service.") {}
};

class ENetStackError : public ENetException {
 public:
  using ENetException::ENetException;
};

// The platform's socket layer could not be started.
class ENetStackInitializationFailed : public ENetStackError {
 public:
  ENetStackInitializationFailed() : ENetStackError("Winsock Initialization Error.") {}
};

// A socket list or set beyond its 64 descriptors, or a set index out of range.
class ENetStackSetSizeExceeded : public ENetStackError {
 public:
  ENetStackSetSizeExceeded() : ENetStackError("Set Size Exceeded.") {}
};

// A socket library that must be loaded at run time could not be loaded, or lacks a function.
// Messages: "Error on loading Winsock2 library (%s)" and "Error on call Winsock2 library
// function %s". This platform links its socket calls directly, so it never raises these.
class ENetWS2StubError : public ENetException {
 public:
  using ENetException::ENetException;
};

// ---------------------------------------------------------------------------------------
// The socket stack. Every platform call is one virtual operation; the raw results of the
// calls are returned unchecked and go through CheckSocketResult where a failure matters.
//
// Thread rules: one stack is shared by all threads without a lock. Every operation may be
// called from any thread at once, except LocalAddressList / RefreshLocalAddresses /
// FirstLocalAddress, which refill the stack's one list in place (callers on several threads
// must not use it at the same time).
class TNetStack : public TObject {
 public:
  TNetStack();
  ~TNetStack() override;
  TNetStack(const TNetStack&) = delete;
  TNetStack& operator=(const TNetStack&) = delete;

  // Refills the local address list with the addresses of LocalHostName.
  virtual void RefreshLocalAddresses() = 0;
  // The first entry of LocalAddressList (an empty list raises the list's index error).
  virtual std::string FirstLocalAddress() = 0;
  // The stack's own list, refreshed on every call; it belongs to the stack.
  virtual TStringList& LocalAddressList() = 0;

  // Accepts on a listening socket; writes the peer's address and port. Raw result.
  virtual TNetSocketDescriptor AcceptSocket(TNetSocketDescriptor ASocket, std::string& VIP,
                                            std::int32_t& VPort) = 0;
  // An empty address means any local address. Raw result.
  virtual std::int32_t BindSocket(TNetSocketDescriptor ASocket, std::int32_t AFamily,
                                  const std::string& AIP, std::int32_t APort) = 0;
  virtual void CloseSocketHandle(TNetSocketDescriptor ASocket) = 0;
  // Raw result.
  virtual std::int32_t ConnectSocket(TNetSocketDescriptor ASocket, std::int32_t AFamily,
                                     const std::string& AIP, std::int32_t APort) = 0;
  // Name look-ups; a failure raises ENetSocketError (11001 "Host not found." and others).
  virtual std::string LookupHostAddress(const std::string& AHostName) = 0;
  virtual std::string LocalHostName() = 0;
  virtual std::string LookupHostName(const std::string& AAddress) = 0;
  // A service name or a decimal port number; raises ENetInvalidServiceName for neither.
  virtual std::int32_t ServicePort(const std::string& AService) = 0;
  // Official name then aliases of the service on APort; empty when the platform lists none.
  virtual std::unique_ptr<TStringList> ServiceNames(std::int32_t APort) = 0;
  virtual std::uint16_t HostToNetShort(std::uint16_t AValue) = 0;
  // Raw result.
  virtual std::int32_t ListenSocket(TNetSocketDescriptor ASocket, std::int32_t ABacklog) = 0;
  virtual std::uint16_t NetToHostShort(std::uint16_t AValue) = 0;
  virtual std::uint32_t HostToNetLong(std::uint32_t AValue) = 0;
  virtual std::uint32_t NetToHostLong(std::uint32_t AValue) = 0;
  // Bytes received, 0 on an orderly close, -1 on failure.
  virtual std::int32_t ReceiveData(TNetSocketDescriptor ASocket, void* ABuffer,
                                   std::int32_t ABufferLength, std::int32_t AFlags) = 0;
  // Raw result; writes the sender's address and port.
  virtual std::int32_t ReceiveDatagram(TNetSocketDescriptor ASocket, void* ABuffer,
                                       std::int32_t ALength, std::int32_t AFlags, std::string& VIP,
                                       std::int32_t& VPort) = 0;
  // Waits until a descriptor of a list is ready; any list may be absent (nullptr). A list
  // of more than 64 descriptors raises ENetStackSetSizeExceeded before waiting. ATimeOut is
  // in ms, NetWaitForever (-2) for no limit. Each present list is refilled with its ready
  // descriptors. Raw result: ready count, 0 on time-out, -1 on failure.
  virtual std::int32_t SelectSockets(TNetSocketDescriptorList* AReadList,
                                     TNetSocketDescriptorList* AWriteList, std::int32_t ATimeOut,
                                     TNetSocketDescriptorList* AErrorList) = 0;
  // Bytes sent or -1. A peer that has gone gives -1 with its error; it never ends the process.
  virtual std::int32_t SendData(TNetSocketDescriptor ASocket, const void* ABuffer,
                                std::int32_t ALength, std::int32_t AFlags) = 0;
  virtual std::int32_t SendDatagram(TNetSocketDescriptor ASocket, const void* ABuffer,
                                    std::int32_t ALength, std::int32_t AFlags,
                                    const std::string& AIP, std::int32_t APort) = 0;
  virtual std::int32_t SetSocketOption(TNetSocketDescriptor ASocket, std::int32_t ALevel,
                                       std::int32_t AOption, const void* AValue,
                                       std::int32_t AValueLength) = 0;
  // New descriptor or -1.
  virtual TNetSocketDescriptor OpenSocket(std::int32_t AFamily, std::int32_t ASocketType,
                                          std::int32_t AProtocol) = 0;
  // ADirection: NetShutdownReceive, NetShutdownSend or NetShutdownBoth. Raw result.
  virtual std::int32_t ShutdownSocket(TNetSocketDescriptor ASocket, std::int32_t ADirection) = 0;
  // Makes the socket's close abortive: the close drops what is not sent yet and ends the
  // connection with a reset instead of an orderly end. Raw result.
  virtual std::int32_t SetAbortiveClose(TNetSocketDescriptor ASocket) = 0;
  // Makes the socket's calls fail with WSAEWOULDBLOCK instead of waiting (ANonBlocking), or
  // wait again. A socket that an accept gives starts blocking whatever its listener is. Raw
  // result.
  virtual std::int32_t SetNonBlocking(TNetSocketDescriptor ASocket, bool ANonBlocking) = 0;
  // Bounds every blocking send on the socket: one that cannot move a byte for AMilliseconds
  // fails with WSAEWOULDBLOCK; 0 lifts the bound. Raw result.
  virtual std::int32_t SetSendTimeout(TNetSocketDescriptor ASocket, std::int32_t AMilliseconds) = 0;
  // The whole message for an error number: "Socket Error # %d\r\n%s" with the error's text
  // (empty for a number without one).
  virtual std::string ErrorText(std::int32_t AErrorNumber);
  // The calling thread's last socket error, in the numbering above.
  virtual std::int32_t LastPlatformError() = 0;
  // Makes AErrorNumber the calling thread's last socket error, for a failure that the layers
  // above find before any platform call (a socket handle that was closed meanwhile).
  virtual void SetLastPlatformError(std::int32_t AErrorNumber) = 0;
  // Raise ENetSocketError on failure (e.g. 10057 for a socket that is not connected).
  virtual void PeerAddressOf(TNetSocketDescriptor ASocket, std::int32_t& VFamily, std::string& VIP,
                             std::int32_t& VPort) = 0;
  virtual void LocalAddressOf(TNetSocketDescriptor ASocket, std::int32_t& VFamily, std::string& VIP,
                              std::int32_t& VPort) = 0;
  // VValueLength: in, the buffer's size; out, the option's size. Raw result.
  virtual std::int32_t GetSocketOption(TNetSocketDescriptor ASocket, std::int32_t ALevel,
                                       std::int32_t AOption, void* AValue,
                                       std::int32_t& VValueLength) = 0;
  // "127.0.0.1" <-> {127, 0, 0, 1}. TextToAddress raises EConvertError for a part that is
  // no integer; each part contributes its low 8 bits.
  virtual std::string AddressToText(const TNetIPv4Bytes& AAddress) = 0;
  virtual TNetIPv4Bytes TextToAddress(const std::string& AText) = 0;

  // Returns false for any result but -1. For -1: the thread's last error becomes
  // RecentError; true when it is in AIgnore, else ENetSocketError is raised.
  bool CheckSocketResult(std::int32_t AResult, std::initializer_list<std::int32_t> AIgnore = {});
  // A new IPv4 socket; raises ENetInvalidSocket "Cannot allocate socket." when none opens.
  TNetSocketDescriptor NewSocketHandle(std::int32_t ASocketType, std::int32_t AProtocol);
  [[noreturn]] void RaisePlatformError(std::int32_t AErrorNumber);
  // "localhost" (any case) -> "127.0.0.1"; a dotted address stays as it is; else resolved.
  std::string HostToAddress(const std::string& AHost);
  // Four dot-separated decimal numbers, each 0..255.
  bool IsIPv4Text(const std::string& AText);
  // The address of TextToAddress as one 32-bit value, its bytes in memory in text order
  // (network order, as the platform's address structures hold it).
  std::uint32_t AddressValue(const std::string& AText);

  // The error number of the calling thread's most recent failing call that went through
  // CheckSocketResult. Kept per thread.
  static std::int32_t RecentError();

 protected:
  // The four parts of a dotted text (see TextToAddress), for the platform stacks.
  static TNetIPv4Bytes ParseIPv4Text(const std::string& AText);

  // Created on first use by LocalAddressList; freed with the stack.
  std::unique_ptr<TStringList> FLocalAddresses;
};

// A reusable set of up to 64 descriptors. Nothing in the system needs one; readiness waits
// use plain lists and SelectSockets.
class TNetSocketList : public TObject {
 public:
  TNetSocketList() = default;
  TNetSocketList(const TNetSocketList&) = delete;
  TNetSocketList& operator=(const TNetSocketList&) = delete;

  virtual TNetSocketDescriptor SocketAt(std::int32_t AIndex) = 0;
  virtual void AddSocket(TNetSocketDescriptor ASocket) = 0;
  virtual void RemoveSocket(TNetSocketDescriptor ASocket) = 0;
  virtual std::int32_t SocketCount() = 0;
};

// Makes a new stack object.
using TNetStackClass = std::unique_ptr<TNetStack> (*)();

// The process-wide stack, or none. Created by the first network component and released by
// the last one, under the component base's lock; read by every thread without a lock.
extern std::unique_ptr<TNetStack> SharedStack;

// The stack class that SharedStack is made from: this platform's stack.
extern TNetStackClass PlatformStackClass;

// Sends a whole file over a socket; returns the bytes sent (the file's size), 0 on failure.
using TNetFileTransmitHook = std::int64_t (*)(TNetSocketDescriptor ASocket,
                                              const std::string& AFileName);

// Set when the platform can send a whole file in one call; empty (nullptr) otherwise.
extern TNetFileTransmitHook FileTransmitHook;

#endif  // NET_SOCKETS_NETSTACK_H
