#ifndef NET_SOCKETS_NETSTACKPOSIX_H
#define NET_SOCKETS_NETSTACKPOSIX_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "net/sockets/NetStack.h"

// The socket stack over this platform's BSD socket calls.
//
// Errors are reported in the stack's own numbering (see NetStack.h): each errno maps to the
// number of the error of the same name, the resolver's failures to 11001..11004. The last
// error is kept per thread and set only by the stack's own calls, so nothing that runs
// between a failing call and its check can overwrite it. Sends never raise SIGPIPE: a peer
// that has gone gives -1 and its error. Name look-ups use the re-entrant resolver calls.
class TNetStackPosix : public TNetStack {
 public:
  TNetStackPosix();
  ~TNetStackPosix() override;

  void RefreshLocalAddresses() override;
  std::string FirstLocalAddress() override;
  TStringList& LocalAddressList() override;
  TNetSocketDescriptor AcceptSocket(TNetSocketDescriptor ASocket, std::string& VIP,
                                    std::int32_t& VPort) override;
  std::int32_t BindSocket(TNetSocketDescriptor ASocket, std::int32_t AFamily,
                          const std::string& AIP, std::int32_t APort) override;
  void CloseSocketHandle(TNetSocketDescriptor ASocket) override;
  std::int32_t ConnectSocket(TNetSocketDescriptor ASocket, std::int32_t AFamily,
                             const std::string& AIP, std::int32_t APort) override;
  std::string LookupHostAddress(const std::string& AHostName) override;
  std::string LocalHostName() override;
  std::string LookupHostName(const std::string& AAddress) override;
  std::int32_t ServicePort(const std::string& AService) override;
  std::unique_ptr<TStringList> ServiceNames(std::int32_t APort) override;
  std::uint16_t HostToNetShort(std::uint16_t AValue) override;
  std::int32_t ListenSocket(TNetSocketDescriptor ASocket, std::int32_t ABacklog) override;
  std::uint16_t NetToHostShort(std::uint16_t AValue) override;
  std::uint32_t HostToNetLong(std::uint32_t AValue) override;
  std::uint32_t NetToHostLong(std::uint32_t AValue) override;
  std::int32_t ReceiveData(TNetSocketDescriptor ASocket, void* ABuffer, std::int32_t ABufferLength,
                           std::int32_t AFlags) override;
  std::int32_t ReceiveDatagram(TNetSocketDescriptor ASocket, void* ABuffer, std::int32_t ALength,
                               std::int32_t AFlags, std::string& VIP, std::int32_t& VPort) override;
  std::int32_t SelectSockets(TNetSocketDescriptorList* AReadList,
                             TNetSocketDescriptorList* AWriteList, std::int32_t ATimeOut,
                             TNetSocketDescriptorList* AErrorList) override;
  std::int32_t SendData(TNetSocketDescriptor ASocket, const void* ABuffer, std::int32_t ALength,
                        std::int32_t AFlags) override;
  std::int32_t SendDatagram(TNetSocketDescriptor ASocket, const void* ABuffer, std::int32_t ALength,
                            std::int32_t AFlags, const std::string& AIP,
                            std::int32_t APort) override;
  std::int32_t SetSocketOption(TNetSocketDescriptor ASocket, std::int32_t ALevel,
                               std::int32_t AOption, const void* AValue,
                               std::int32_t AValueLength) override;
  TNetSocketDescriptor OpenSocket(std::int32_t AFamily, std::int32_t ASocketType,
                                  std::int32_t AProtocol) override;
  std::int32_t ShutdownSocket(TNetSocketDescriptor ASocket, std::int32_t ADirection) override;
  std::int32_t SetAbortiveClose(TNetSocketDescriptor ASocket) override;
  std::int32_t SetNonBlocking(TNetSocketDescriptor ASocket, bool ANonBlocking) override;
  std::int32_t SetSendTimeout(TNetSocketDescriptor ASocket, std::int32_t AMilliseconds) override;
  std::string ErrorText(std::int32_t AErrorNumber) override;
  std::int32_t LastPlatformError() override;
  void SetLastPlatformError(std::int32_t AErrorNumber) override;
  void PeerAddressOf(TNetSocketDescriptor ASocket, std::int32_t& VFamily, std::string& VIP,
                     std::int32_t& VPort) override;
  void LocalAddressOf(TNetSocketDescriptor ASocket, std::int32_t& VFamily, std::string& VIP,
                      std::int32_t& VPort) override;
  std::int32_t GetSocketOption(TNetSocketDescriptor ASocket, std::int32_t ALevel,
                               std::int32_t AOption, void* AValue,
                               std::int32_t& VValueLength) override;
  std::string AddressToText(const TNetIPv4Bytes& AAddress) override;
  TNetIPv4Bytes TextToAddress(const std::string& AText) override;

  // The stack's number for an errno value (the number of the error of the same name). An
  // errno that has no such number is returned as it is (it is below 10000, so it never
  // reads as one of the stack's numbers).
  static std::int32_t PlatformErrorNumber(int AErrno);
  // The stack's number for a failure result of the resolver (getaddrinfo / getnameinfo).
  static std::int32_t ResolverErrorNumber(int AResolverResult);
};

// A set of up to 64 descriptors in fixed slots.
class TNetSocketListPosix : public TNetSocketList {
 public:
  // Raises ENetStackSetSizeExceeded for an index below 0 or not below the count.
  TNetSocketDescriptor SocketAt(std::int32_t AIndex) override;
  // Raises ENetStackSetSizeExceeded when the set already holds 64 descriptors.
  void AddSocket(TNetSocketDescriptor ASocket) override;
  // Moves the last descriptor into the removed one's slot; nothing for an unknown one.
  void RemoveSocket(TNetSocketDescriptor ASocket) override;
  std::int32_t SocketCount() override { return FCount; }

 private:
  std::int32_t FCount = 0;
  std::array<TNetSocketDescriptor, NetSocketSetSize> FSlots{};
};

// Sends the whole named file over the socket with the platform's sendfile; the file's size
// when everything went, else 0. A peer that has gone does not end the process.
std::int64_t NetTransmitFilePosix(TNetSocketDescriptor ASocket, const std::string& AFileName);

#endif  // NET_SOCKETS_NETSTACKPOSIX_H
