#ifndef TESTS_SUPPORT_TESTCERTIFICATES_H
#define TESTS_SUPPORT_TESTCERTIFICATES_H

// Certificates for TLS tests, made at run time with the openssl command in a test's folder:
// a test authority "ca" and, signed by it, "good" (for localhost and 127.0.0.1), "other"
// (for other.example only), "expired" (for localhost, expired in 2020), "cnonly" (localhost
// in its subject's common name only, with no subject alternative name), and "stapled" and
// "revoked" (for localhost; the authority has revoked the second); an authority "rogue" that
// nobody trusts and "untrusted" (for localhost) signed by it. Each NAME gives NAME.pem
// (certificate) and NAME.key (private key). The authority's OCSP answers, as a server
// staples them (Status): "good-status" (about "stapled": good), "revoked-status" (about
// "revoked": revoked), "unknown-status" (about "good", which its records do not hold:
// unknown), and "forged-status" (about "stapled": good, but signed by "rogue"). A missing
// openssl fails the test.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/ExternalServer.h"

class TTestCertificates {
 public:
  explicit TTestCertificates(const TTempDir& ADir);

  // True when every file was made; when not, a test failure has been recorded.
  bool Made() const { return FMade; }
  // The folder the files are in.
  const std::string& Folder() const { return FDir; }
  std::string Certificate(const std::string& AName) const { return FDir + "/" + AName + ".pem"; }
  std::string Key(const std::string& AName) const { return FDir + "/" + AName + ".key"; }
  // The OCSP answer AName, DER-encoded.
  std::string Status(const std::string& AName) const { return FDir + "/" + AName + ".ocsp"; }
  // The lines of an nginx server block that serve TLS on 127.0.0.1:APort with the
  // certificate and key of AName.
  std::string NginxTLSListen(std::int32_t APort, const std::string& AName = "good") const;

 private:
  std::string FDir;
  bool FMade = false;
};

// An https site for tests: nginx serving the folder's "www" in the clear on Port() and over
// TLS, with the certificate "good" of a test authority (Authorities()), on SecurePort().
// AServerBlock adds locations. Files written to Dir() after the start are served as well.
class TSecureNginx {
 public:
  explicit TSecureNginx(const std::string& AServerBlock = "");
  // True when the certificates were made and nginx answers; when not, a test failure has
  // been recorded.
  bool Started() const { return FCertificates.Made() && FNginx != nullptr && FNginx->Started(); }
  const TTempDir& Dir() const { return FDir; }
  const TTestCertificates& Certificates() const { return FCertificates; }
  // The PEM file of the authority that signed the site's certificate.
  std::string Authorities() const { return FCertificates.Certificate("ca"); }
  std::int32_t Port() const { return FNginx->Port(); }
  std::int32_t SecurePort() const { return FSecurePort; }

 private:
  TTempDir FDir;
  TTestCertificates FCertificates{FDir};
  std::int32_t FSecurePort;
  std::unique_ptr<TNginxServer> FNginx;
};

// The TLS library's own test server (openssl s_server) on 127.0.0.1 at a free port, with the
// certificate and key ACertificate of ACertificates, speaking TLS AVersion alone ("1.2" or
// "1.3") and stapling the OCSP answer AStatus (a Status file; empty: none) to each
// handshake that asks for one. It answers every GET with its status page over HTTP/1.0
// and closes the connection. The page tells whether the handshake resumed a session
// (Resumed) and how many handshakes resumed one so far (ResumedCount). Ended with the
// object; its output goes to a file in the certificates' folder.
class TStatusPageServer {
 public:
  TStatusPageServer(const TTestCertificates& ACertificates, const std::string& ACertificate,
                    const std::string& AVersion, const std::string& AStatus = "");
  // True when it accepts connections; when not, a test failure has been recorded.
  bool Started() const { return FServer != nullptr && FServer->Started(); }
  std::int32_t Port() const { return FPort; }

  static bool Resumed(const std::string& APage);
  // -1 when APage holds no count.
  static int ResumedCount(const std::string& APage);

 private:
  std::int32_t FPort;
  std::unique_ptr<TExternalServer> FServer;
};

#endif  // TESTS_SUPPORT_TESTCERTIFICATES_H
