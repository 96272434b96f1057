// The SOCKS 4, 4a and 5 handshakes against a proxy in memory. The first byte picks the
// version (5 with or without a login), the second how the proxy's bytes are cut into
// receives; the rest is what the proxy sends. Every failure must be a SOCKS or connection
// exception, and a handshake that succeeds must have taken exactly its reply: the bytes
// after it belong to the connection through the proxy.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/support/FuzzWire.h"
#include "net/connection/NetSocks.h"

namespace {

const std::size_t kSplits[] = {0, 1, 2, 3};

// The length of the reply that a successful handshake takes from AReply.
std::size_t ReplyLength(TSocksVersion AVersion, bool ALogin, const std::string& AReply) {
  if (AVersion != TSocksVersion::svSocks5) {
    return 8;
  }
  const std::size_t head = 2 + (ALogin ? 2 : 0);
  const auto type = static_cast<unsigned char>(AReply[head + 3]);
  const std::size_t address = type == 1   ? 4
                              : type == 4 ? 16
                                          : 1 + static_cast<unsigned char>(AReply[head + 4]);
  return head + 4 + address + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2) {
    return 0;
  }
  const std::string reply(reinterpret_cast<const char*>(Data + 2), Size - 2);
  static const TSocksVersion kVersions[] = {TSocksVersion::svSocks4, TSocksVersion::svSocks4A,
                                            TSocksVersion::svSocks5, TSocksVersion::svSocks5};
  const TSocksVersion version = kVersions[Data[0] % 4];
  const bool login = Data[0] % 4 == 3;

  TMemoryIOHandler proxy;
  Script(proxy, reply, kSplits[Data[1] % std::size(kSplits)], true);
  TNetSocksInfo socks;
  socks.Version = version;
  socks.Authentication =
      login ? TSocksAuthentication::saUsernamePassword : TSocksAuthentication::saNoAuthentication;
  socks.Username = "user";
  socks.Password = "pass";
  socks.SetServedHandler(&proxy);
  bool succeeded = false;
  try {
    socks.NegotiateSocks(version == TSocksVersion::svSocks4 ? "127.0.0.1" : "target.example", 443);
    succeeded = true;
  } catch (const ENetException&) {
    // A refusal, a malformed or missing answer, a close.
  }
  socks.SetServedHandler(nullptr);

  if (succeeded) {
    const std::string left = proxy.Unread();
    const std::size_t taken = ReplyLength(version, login, reply);
    if (taken > reply.size() || left != reply.substr(taken)) {
      FuzzFail("the handshake took " + std::to_string(reply.size() - left.size()) +
                   " bytes of its reply, not " + std::to_string(taken),
               reply);
    }
  }
  return 0;
}
