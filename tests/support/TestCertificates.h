#ifndef TESTS_SUPPORT_TESTCERTIFICATES_H
#define TESTS_SUPPORT_TESTCERTIFICATES_H

// Certificates for TLS tests, made at run time with the openssl command in a test's folder:
// a test authority "ca" and, signed by it, "good" (for localhost and 127.0.0.1), "other"
// (for other.example only) and "expired" (for localhost, expired in 2020); an authority
// "rogue" that nobody trusts and "untrusted" (for localhost) signed by it. Each NAME gives
// NAME.pem (certificate) and NAME.key (private key). A missing openssl fails the test.

#include <string>

#include "tests/support/ExternalServer.h"

class TTestCertificates {
 public:
  explicit TTestCertificates(const TTempDir& ADir);

  // True when every file was made; when not, a test failure has been recorded.
  bool Made() const { return FMade; }
  std::string Certificate(const std::string& AName) const { return FDir + "/" + AName + ".pem"; }
  std::string Key(const std::string& AName) const { return FDir + "/" + AName + ".key"; }

 private:
  std::string FDir;
  bool FMade = false;
};

#endif  // TESTS_SUPPORT_TESTCERTIFICATES_H
