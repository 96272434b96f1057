#ifndef NET_TLS_NETTLSRANDOM_H
#define NET_TLS_NETTLSRANDOM_H

// Random bytes from the TLS library's cryptographically strong generator, for secrets that
// nobody may guess or foresee (a login made for one identity).

#include <cstddef>
#include <string>

// ACount random bytes. Raises ENetTLSError when the generator cannot give them. Thread safe.
std::string TLSRandomBytes(std::size_t ACount);

#endif  // NET_TLS_NETTLSRANDOM_H
