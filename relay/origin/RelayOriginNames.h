#ifndef RELAY_ORIGIN_RELAYORIGINNAMES_H
#define RELAY_ORIGIN_RELAYORIGINNAMES_H

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/origin/RelayOrigin.h"

// The names the relay serves each relayed origin under, one set for each identity.
//
// A browser keeps its cookies, storage, cache and service workers per origin. Were every
// relayed site served on the relay's one address, all of them, and every identity one after
// the other, would share those stores. So each relayed origin gets a host name of its own
// below "localhost", which browsers resolve to the loopback address by themselves and treat
// as a secure context:
//
//     https://www.example.com      ->  http://www.example.com.https.k3f7qa.localhost:PORT
//     http://127.0.0.1:9001        ->  http://127.0.0.1.http-9001.k3f7qa.localhost:PORT
//
// From the right: "localhost"; the identity label (six characters of a-z and 2-7, made at
// random at each start and each new identity); the scheme label ("http" or "https", with
// "-PORT" for a port that is not the scheme's own); then the origin's host in lower case.
// Because the label right below "localhost" is the identity's alone, all origins of one
// identity are one site for the browser (same-site to each other), and cross-site to every
// other identity's. Two hosts need an encoding:
//   - an IPv6 address: its text without brackets, with "-" for each ":", as one label, and
//     "i6-" before the scheme label ("[::1]:9001" -> "--1.i6-http-9001.ID.localhost");
//   - a host too long to fit with the rest in a name of 253 bytes: "h" and 20 characters of
//     a-z and 2-7 from a digest of the origin, as one label, and "ln-" before the scheme
//     label; only the names made since the start decode, from a table kept in memory.
// An IPv4 address stays as it is written: its labels end with "localhost", so browsers read
// the whole as a name.
//
// One object holds the names of one identity and one relay port; a new identity is a new
// object (the assembly makes one at each start and each new identity). Thread safe.
class TRelayOriginNames {
 public:
  // AIdentity: the identity label (see IdentityLabel); APort: the relay's port.
  TRelayOriginNames(const std::string& AIdentity, std::int32_t APort);

  // An identity label made of ABytes (at least 4 bytes, from a random source): six
  // characters of a-z and 2-7.
  static std::string IdentityLabel(std::string_view ABytes);
  static constexpr std::size_t IdentityBytes = 4;

  const std::string& Identity() const { return FIdentity; }
  std::int32_t Port() const { return FPort; }

  // The host name that AOrigin is served under for this identity, in lower case; nothing
  // for a host that no name can carry (characters of no host name, an empty label).
  std::optional<std::string> Name(const TRelayOrigin& AOrigin) const;
  // The relay's origin for AOrigin: "http://NAME:PORT" (":PORT" left out for port 80).
  std::optional<std::string> RelayOrigin(const TRelayOrigin& AOrigin) const;

  // The policy sources that cover every name of this identity on the relay's port, for the
  // scheme AScheme ("http", "ws"): "http://*.k3f7qa.localhost:8888".
  std::string SiteSource(std::string_view AScheme) const;

  // What a host name of the relay's says: the origin it stands for, and its identity label.
  struct TDecoded {
    TRelayOrigin Origin;
    std::string Identity;
  };
  // Reads AHost, a host name without a port (any letter case); nothing when it is not one
  // of the names above (a name of another form, a long host that this object did not make).
  // An identity other than this object's is read all the same: the caller tells an earlier
  // identity's name by it.
  std::optional<TDecoded> Decode(std::string_view AHost) const;

 private:
  std::string FIdentity;
  std::int32_t FPort;
  // The long hosts' labels made so far, and the origin each stands for.
  mutable std::mutex FLongLock;
  mutable std::map<std::string, TRelayOrigin, std::less<>> FLongHosts;  // guarded by FLongLock
};

#endif  // RELAY_ORIGIN_RELAYORIGINNAMES_H
