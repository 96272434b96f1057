/*
 * Returns OpenSSL random bytes or raises, never the zero-filled buffer.
 */
#include "net/tls/NetTLSRandom.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "net/tls/NetIOHandlerTLS.h"

std::string TLSRandomBytes(std::size_t ACount) {
  std::string bytes(ACount, '\0');
  // The size is checked before the cast because RAND_bytes takes an int.
  if (ACount > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(ACount)) != 1) {
    // Left queued, the error could mislead this thread's later SSL_get_error.
    ERR_clear_error();
    throw ENetTLSError("The TLS library's random generator gives no random bytes.");
  }
  return bytes;
}
