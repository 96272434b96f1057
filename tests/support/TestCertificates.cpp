/*
 * Runs an embedded shell script that calls openssl to make the keys and certificates in a
 * temporary folder, and can then start nginx on them. The constructor does all the making and
 * records the outcome in FMade; the path getters only build names, so Made() has to be checked
 * before their files are used. TSecureNginx relies on its member order: the folder comes first,
 * then the certificates in it, then the port and nginx, and destruction runs the other way round.
 */
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace {

// The authorities and certificates of the tests, all valid for two days from now except the
// expired one.
const char* const kMakeCertificates = R"(set -e
cat > tls.cnf <<'END'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
authorityKeyIdentifier = keyid
[other_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
authorityKeyIdentifier = keyid
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
END
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
authority() {
  key "$1.key"
  openssl req -x509 -new -config tls.cnf -extensions ca_ext -key "$1.key" -subj "/CN=$2" \
    -days 2 -out "$1.pem"
}
request() {
  key "$1.key"
  openssl req -new -config tls.cnf -key "$1.key" -subj "/CN=$2" -out "$1.csr"
}
sign() {
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile tls.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
}
authority ca "Ostrel Test CA"
authority rogue "Ostrel Untrusted CA"
request good localhost && sign good ca server_ext
request other other.example && sign other ca other_ext
request untrusted localhost && sign untrusted rogue server_ext
request expired localhost
: > index.txt && echo 01 > serial
openssl ca -batch -notext -config tls.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -out expired.pem -startdate 20200101000000Z -enddate 20200201000000Z \
  -extfile tls.cnf -extensions server_ext 2>/dev/null
)";

}  // namespace

TTestCertificates::TTestCertificates(const TTempDir& ADir) : FDir(ADir.Path()) {
  if (FindProgram("openssl").empty()) {
    // ADD_FAILURE records the failure without leaving the function, so the return below is needed;
    // FMade stays false.
    ADD_FAILURE() << "openssl is not installed: it comes with the Debian package openssl "
                     "(scripts/install-deps installs it)";
    return;
  }
  ADir.WriteFile("make-certificates.sh", kMakeCertificates);
  // The script uses relative names, so the cd puts its files into the folder; it runs in the child
  // shell and leaves the test's own working directory alone.
  const std::string command =
      "cd '" + FDir + "' && /bin/sh make-certificates.sh > make-certificates.log 2>&1";
  const int status = std::system(command.c_str());
  // std::system gives a wait status, not an exit code: on Linux, exit code 1 arrives as 256. A
  // shell ended by a signal counts as failed too.
  FMade = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!FMade) {
    ADD_FAILURE() << "making the test certificates failed; see " << FDir
                  << "/make-certificates.log";
  }
}

std::string TTestCertificates::NginxTLSListen(std::int32_t APort, const std::string& AName) const {
  // Only directives, without a surrounding server block; the closing newline lets further lines be
  // appended directly.
  return "    listen 127.0.0.1:" + std::to_string(APort) + " ssl;\n    ssl_certificate " +
         Certificate(AName) + ";\n    ssl_certificate_key " + Key(AName) + ";\n";
}

TSecureNginx::TSecureNginx(const std::string& AServerBlock) : FSecurePort(FreeLoopbackPort()) {
  FDir.WriteFile("www/.keep", "");
  // Without certificates FNginx stays null: Started() is then false and Port(), which dereferences
  // it, must not be called.
  if (FCertificates.Made()) {
    FNginx = std::make_unique<TNginxServer>(
        FDir, FDir.Path() + "/www", FCertificates.NginxTLSListen(FSecurePort) + AServerBlock);
  }
}
