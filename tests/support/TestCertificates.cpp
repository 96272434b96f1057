/*
 * Makes throwaway certificates by running a shell script through openssl in a test's folder, and
 * starts the TLS servers that present them. TTestCertificates writes and runs the script while it
 * is constructed and keeps the outcome in FMade; afterwards it only builds paths and settings from
 * names. Both server classes choose their port first, because it goes into the configuration or
 * arguments they start with. The page a TStatusPageServer sends is read by its two static
 * functions, which need no server object.
 */
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <vector>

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
[cn_only_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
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
request cnonly localhost && sign cnonly ca cn_only_ext
request expired localhost
: > index.txt && echo 01 > serial
openssl ca -batch -notext -config tls.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -out expired.pem -startdate 20200101000000Z -enddate 20200201000000Z \
  -extfile tls.cnf -extensions server_ext 2>/dev/null
# The authority's records of what it issued and revoked, and its answers about them.
for name in stapled revoked; do
  request $name localhost
  openssl ca -batch -notext -config tls.cnf -cert ca.pem -keyfile ca.key -in $name.csr \
    -out $name.pem -days 2 -extfile tls.cnf -extensions server_ext 2>/dev/null
done
openssl ca -config tls.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null
status() {  # status NAME CERTIFICATE SIGNER
  openssl ocsp -issuer ca.pem -cert "$2.pem" -no_nonce -reqout "$1.req"
  openssl ocsp -index index.txt -CA ca.pem -rsigner "$3.pem" -rkey "$3.key" -reqin "$1.req" \
    -respout "$1.ocsp" -ndays 2 >/dev/null 2>&1
  test -s "$1.ocsp"
}
status good-status stapled ca
status revoked-status revoked ca
status unknown-status good ca
status forged-status stapled rogue
)";

}  // namespace

// ADD_FAILURE records a failure without ending the test or throwing, so the object exists either
// way and a caller must ask Made() before using the files.
TTestCertificates::TTestCertificates(const TTempDir& ADir) : FDir(ADir.Path()) {
  if (FindProgram("openssl").empty()) {
    ADD_FAILURE() << "openssl is not installed: it comes with the Debian package openssl "
                     "(scripts/install-deps installs it)";
    return;
  }
  ADir.WriteFile("make-certificates.sh", kMakeCertificates);
  // The script writes to relative names, so it must run inside the folder; with "&&" it does not
  // run at all when cd fails. The quotes keep a path with blanks in one piece.
  const std::string command =
      "cd '" + FDir + "' && /bin/sh make-certificates.sh > make-certificates.log 2>&1";
  const int status = std::system(command.c_str());
  // WEXITSTATUS has a meaning only when WIFEXITED holds, so a shell killed by a signal counts as
  // failed too.
  FMade = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!FMade) {
    ADD_FAILURE() << "making the test certificates failed; see " << FDir
                  << "/make-certificates.log";
  }
}

std::string TTestCertificates::NginxTLSListen(std::int32_t APort, const std::string& AName) const {
  return "    listen 127.0.0.1:" + std::to_string(APort) + " ssl;\n    ssl_certificate " +
         Certificate(AName) + ";\n    ssl_certificate_key " + Key(AName) + ";\n";
}

// FCertificates is built from FDir before this body runs, so FDir must stay declared ahead of it.
// Without certificates FNginx stays null, and Port() may not be called.
TSecureNginx::TSecureNginx(const std::string& AServerBlock) : FSecurePort(FreeLoopbackPort()) {
  FDir.WriteFile("www/.keep", "");
  if (FCertificates.Made()) {
    FNginx = std::make_unique<TNginxServer>(
        FDir, FDir.Path() + "/www", FCertificates.NginxTLSListen(FSecurePort) + AServerBlock);
  }
}

TStatusPageServer::TStatusPageServer(const TTestCertificates& ACertificates,
                                     const std::string& ACertificate, const std::string& AVersion,
                                     const std::string& AStatus)
    : FPort(FreeLoopbackPort()) {
  // Any AVersion other than "1.2" selects TLS 1.3. The option "-www" is what makes s_server answer
  // a GET with its status page.
  std::vector<std::string> args = {"openssl", "s_server",
                                   "-accept", "127.0.0.1:" + std::to_string(FPort),
                                   "-cert",   ACertificates.Certificate(ACertificate),
                                   "-key",    ACertificates.Key(ACertificate),
                                   "-www",    AVersion == "1.2" ? "-tls1_2" : "-tls1_3"};
  if (!AStatus.empty()) {
    args.emplace_back("-status_file");
    args.push_back(AStatus);
  }
  // The port in the log's name keeps servers that share one folder apart: port 40001 writes
  // s_server-40001.log.
  FServer = std::make_unique<TExternalServer>(
      args, FPort, ACertificates.Folder() + "/s_server-" + std::to_string(FPort) + ".log");
}

bool TStatusPageServer::Resumed(const std::string& APage) {
  // The line break in front ties the match to the start of a line, where s_server reports the
  // handshake as "New, " or "Reused, ".
  return APage.find("\nReused, ") != std::string::npos;
}

int TStatusPageServer::ResumedCount(const std::string& APage) {
  const std::string label = " session cache hits\n";
  const std::size_t end = APage.find(label);
  if (end == std::string::npos) {
    return -1;
  }
  // Walks back from the label over the digits before it: in "  12 session cache hits" end is the
  // blank after the 2, start stops at the 1, and the result is 12.
  std::size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(APage[start - 1])) != 0) {
    --start;
  }
  // A label with no digit right before it gives -1, as a missing label does; std::stoi would throw
  // on the empty text.
  return start == end ? -1 : std::stoi(APage.substr(start, end - start));
}
