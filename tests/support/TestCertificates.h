#ifndef TESTS_SUPPORT_TESTCERTIFICATES_H
#define TESTS_SUPPORT_TESTCERTIFICATES_H

// Certificates for TLS tests, made at run time with the openssl command in a test's folder:
// a test authority "ca" and, signed by it, "good" (for localhost and 127.0.0.1), "other"
// (for other.example only) and "expired" (for localhost, expired in 2020); an authority
// "rogue" that nobody trusts and "untrusted" (for localhost) signed by it. Each NAME gives
// NAME.pem (certificate) and NAME.key (private key). A missing openssl fails the test.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/ExternalServer.h"

class TTestCertificates {
 public:
  explicit TTestCertificates(const TTempDir& ADir);

  // True when every file was made; when not, a test failure has been recorded.
  bool Made() const { return FMade; }
  std::string Certificate(const std::string& AName) const { return FDir + "/" + AName + ".pem"; }
  std::string Key(const std::string& AName) const { return FDir + "/" + AName + ".key"; }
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

#endif  // TESTS_SUPPORT_TESTCERTIFICATES_H
