#include "net/tls/NetIOHandlerTLS.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "net/connection/NetConnectionException.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/sockets/NetStack.h"

// The store's session and the round of Forget calls that it belongs to.
struct TNetTLSSessionStore::TState {
  mutable std::mutex Lock;
  std::uint64_t Round = 0;      // counts the Forget calls; guarded by Lock
  SSL_SESSION* Kept = nullptr;  // a reference of the store's own; guarded by Lock
  std::string KeptKey;          // the server it is for; guarded by Lock

  TState() = default;
  TState(const TState&) = delete;
  TState& operator=(const TState&) = delete;
  ~TState() { Replace(nullptr, ""); }

  // A reference to the session kept for AKey, or nullptr; VRound gets the round that a
  // session of the link it goes to belongs to.
  SSL_SESSION* Find(const std::string& AKey, std::uint64_t& VRound) {
    std::scoped_lock lock(Lock);
    VRound = Round;
    if (Kept == nullptr || KeptKey != AKey) {
      return nullptr;
    }
    if (SSL_SESSION_is_resumable(Kept) != 1) {
      Replace(nullptr, "");
      return nullptr;
    }
    SSL_SESSION_up_ref(Kept);
    return Kept;
  }

  // Takes over ASession (a reference) as the session for AKey, dropping the one before;
  // frees it instead when the store was forgotten since ARound.
  void Keep(SSL_SESSION* ASession, const std::string& AKey, std::uint64_t ARound) {
    std::scoped_lock lock(Lock);
    if (ARound != Round) {
      SSL_SESSION_free(ASession);
      return;
    }
    Replace(ASession, AKey);
  }

  // Drops the kept session when it is for AKey.
  void DropFor(const std::string& AKey) {
    std::scoped_lock lock(Lock);
    if (Kept != nullptr && KeptKey == AKey) {
      Replace(nullptr, "");
    }
  }

  // Drops the kept session when it is ASession.
  void DropSession(const SSL_SESSION* ASession) {
    std::scoped_lock lock(Lock);
    if (Kept != nullptr && Kept == ASession) {
      Replace(nullptr, "");
    }
  }

  // Under Lock.
  void Replace(SSL_SESSION* ASession, const std::string& AKey) {
    if (Kept != nullptr) {
      SSL_SESSION_free(Kept);
    }
    Kept = ASession;
    KeptKey = ASession != nullptr ? AKey : std::string();
  }
};

TNetTLSSessionStore::TNetTLSSessionStore() : FState(std::make_unique<TState>()) {}

TNetTLSSessionStore::~TNetTLSSessionStore() = default;

void TNetTLSSessionStore::Forget() {
  std::scoped_lock lock(FState->Lock);
  ++FState->Round;
  FState->Replace(nullptr, "");
}

bool TNetTLSSessionStore::Empty() const {
  std::scoped_lock lock(FState->Lock);
  return FState->Kept == nullptr;
}

// The TLS library's objects: the context (trust settings, kept while CAFile stays the same)
// and the link of the current connection, with what its socket calls left behind for the
// caller to look at once the library returns.
struct TNetIOHandlerTLS::TSession {
  SSL_CTX* Context = nullptr;
  std::string ContextCAFile;
  SSL* Link = nullptr;
  bool Established = false;
  bool Failed = false;     // a record of the link failed: its session is not kept
  bool Resumed = false;    // the link resumed the kept session
  bool NagleHeld = false;  // no-delay set for the first write after the handshake
  std::string Host;        // the name the link was verified for
  // The name verified, the host and the port connected to, and the trusted authorities.
  std::string LinkKey;
  // Why the status that the server stapled refuses its certificate; empty while none does.
  std::string StatusRefusal;

  // The store that the link resumes from and leaves its sessions in (the transport's when
  // the link began), and the store's round then: a session of the link that comes after a
  // Forget is not kept.
  std::shared_ptr<TNetTLSSessionStore> Store;
  TNetTLSSessionStore::TState* StoreState = nullptr;  // Store's
  std::uint64_t StoreRound = 0;

  // Set by the socket calls of the link; cleared before each library call.
  TNetSocketHandle* Binding = nullptr;
  std::int32_t ReceiveWait = 0;  // ms per receive while handshaking; 0: no limit
  bool Handshaking = false;
  bool TimedOut = false;
  bool PeerClosed = false;
  std::int32_t SocketError = 0;
  // An exception of a socket call, kept here because it must not cross the library.
  std::exception_ptr Pending;

  // What a readiness wait found instead of data (the close, a failure), reported by the
  // next receive: its result, the socket error of a -1, or the exception to raise.
  bool Deferred = false;
  std::int32_t DeferredResult = 0;
  std::int32_t DeferredError = 0;
  std::exception_ptr DeferredException;

  TSession() = default;
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;
  ~TSession() {
    FreeLink();
    if (Context != nullptr) {
      SSL_CTX_free(Context);
    }
  }

  void FreeLink() {
    if (Link != nullptr) {
      // The sessions of the link went to the store as the server gave them. A link that
      // ended without a failure leaves them there: the connection is simply dropped (no
      // close alert is sent), which the library would otherwise take as a reason to forget
      // the session. One that failed takes its session out.
      if (Established && !Failed) {
        SSL_set_shutdown(Link, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      } else if (StoreState != nullptr) {
        StoreState->DropSession(SSL_get0_session(Link));
      }
      SSL_free(Link);  // frees its socket BIO too
      Link = nullptr;
    }
    Established = false;
    Failed = false;
    Resumed = false;
    NagleHeld = false;
    Deferred = false;
    DeferredException = nullptr;
    StatusRefusal.clear();
  }

  void ClearCallState() {
    TimedOut = false;
    PeerClosed = false;
    SocketError = 0;
    Pending = nullptr;
    ERR_clear_error();
  }
};

namespace {

using TSession = TNetIOHandlerTLS::TSession;

// The link's socket calls go through the socket handle, so that a close by another thread
// ends them the way it ends plain reads and writes.
int SocketBioRead(BIO* ABio, char* ABuffer, int ALength) {
  auto* session = static_cast<TSession*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  try {
    if (session->Handshaking && session->ReceiveWait > 0 &&
        !session->Binding->WaitReadable(session->ReceiveWait)) {
      session->TimedOut = true;
      return -1;
    }
    const std::int32_t n = session->Binding->ReceiveBytes(ABuffer, ALength, 0);
    if (n == 0) {
      session->PeerClosed = true;
    } else if (n < 0) {
      session->SocketError = SharedStack->LastPlatformError();
    }
    return n;
  } catch (...) {
    session->Pending = std::current_exception();
    return -1;
  }
}

int SocketBioWrite(BIO* ABio, const char* ABuffer, int ALength) {
  auto* session = static_cast<TSession*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  try {
    const std::int32_t n = session->Binding->SendBytes(ABuffer, ALength, 0);
    if (n < 0) {
      session->SocketError = SharedStack->LastPlatformError();
    } else if (n == 0) {
      session->PeerClosed = true;
      return -1;
    }
    return n;
  } catch (...) {
    session->Pending = std::current_exception();
    return -1;
  }
}

long SocketBioControl(BIO* /*ABio*/, int ACommand, long /*ANumber*/, void* /*APointer*/) {
  // Writes are unbuffered: a flush has nothing to do. Nothing else is supported.
  return ACommand == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket handle");
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_ctrl(m, SocketBioControl);
    return m;
  }();
  return method;
}

// The reason of the library's most recent error on this thread, or "" when there is none.
std::string LibraryReason() {
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) {
    last = e;
  }
  if (last == 0) {
    return "";
  }
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) {
    return reason;
  }
  char text[256];
  ERR_error_string_n(last, text, sizeof(text));
  return text;
}

// A session that the server of ALink gives (after the handshake; with TLS 1.3, each ticket
// that follows it) goes to the link's store at once, so that every transport of the store
// may resume it. Returns 1: the store has taken over the reference.
int SessionArrived(SSL* ALink, SSL_SESSION* ASession) {
  auto* session = static_cast<TSession*>(SSL_get_app_data(ALink));
  if (session == nullptr || session->StoreState == nullptr ||
      SSL_SESSION_is_resumable(ASession) != 1) {
    return 0;  // the library frees it
  }
  session->StoreState->Keep(ASession, session->LinkKey, session->StoreRound);
  return 1;
}

// Whether ASingle, an answer of a stapled status, is about ACertificate of AIssuer (by the
// digest that the answer names it with).
bool StatusIsAbout(const OCSP_SINGLERESP* ASingle, X509* ACertificate, X509* AIssuer) {
  // The library reads the identifier without changing it, but takes it as non-const.
  auto* id = const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(ASingle));
  ASN1_OBJECT* digestName = nullptr;
  if (OCSP_id_get0_info(nullptr, &digestName, nullptr, nullptr, id) != 1) {
    return false;
  }
  const EVP_MD* digest = EVP_get_digestbyobj(digestName);
  if (digest == nullptr) {
    return false;
  }
  OCSP_CERTID* own = OCSP_cert_to_id(digest, ACertificate, AIssuer);
  const bool same = own != nullptr && OCSP_id_cmp(own, id) == 0;
  OCSP_CERTID_free(own);
  return same;
}

// How far apart the clocks of the relay and a responder may be, in seconds.
constexpr long kStatusClockLeeway = 300;

// Why the status that the server of ALink stapled to its verified certificate refuses the
// certificate, or "" when it does not: none stapled, or one signed for the certificate's
// authority and current that says "good". A responder's failure carries no status and
// counts as none.
std::string StapledStatusRefusal(SSL* ALink) {
  const unsigned char* data = nullptr;
  const long length = SSL_get_tlsext_status_ocsp_resp(ALink, &data);
  if (data == nullptr || length <= 0) {
    return "";
  }
  const std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> response(
      d2i_OCSP_RESPONSE(nullptr, &data, length), OCSP_RESPONSE_free);
  if (response == nullptr) {
    return "stapled OCSP response is malformed";
  }
  if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return "";
  }
  const std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(
      OCSP_response_get1_basic(response.get()), OCSP_BASICRESP_free);
  if (basic == nullptr) {
    return "stapled OCSP response is malformed";
  }
  // The chain verified up to a trusted authority, the server's certificate first.
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ALink);
  if (chain == nullptr || sk_X509_num(chain) < 2) {
    return "stapled OCSP response cannot be checked without the certificate's issuer";
  }
  X509* certificate = sk_X509_value(chain, 0);
  X509* issuer = sk_X509_value(chain, 1);
  // Signed by the issuer itself, or by a responder that it names for the purpose.
  X509_STORE* trusted = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ALink));
  if (OCSP_basic_verify(basic.get(), chain, trusted, 0) != 1) {
    const std::string reason = LibraryReason();
    return "stapled OCSP response does not verify" + (reason.empty() ? "" : ": " + reason);
  }
  int status = -1;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
    if (StatusIsAbout(single, certificate, issuer)) {
      int reason = 0;
      status = OCSP_single_get0_status(single, &reason, nullptr, &thisUpdate, &nextUpdate);
      break;
    }
  }
  switch (status) {
    case V_OCSP_CERTSTATUS_GOOD:
      break;
    case V_OCSP_CERTSTATUS_REVOKED:
      return "certificate revoked (stapled OCSP response)";
    case V_OCSP_CERTSTATUS_UNKNOWN:
      return "certificate unknown to its authority (stapled OCSP response)";
    default:
      return "stapled OCSP response is not about the certificate";
  }
  if (OCSP_check_validity(thisUpdate, nextUpdate, kStatusClockLeeway, -1) != 1) {
    ERR_clear_error();
    return "stapled OCSP response is out of date";
  }
  return "";
}

// The library asks after the server's certificate was verified (in a full handshake): 1
// goes on, 0 refuses the certificate with the reason kept for the caller.
int StapledStatusChecked(SSL* ALink, void* /*AArgument*/) {
  auto* session = static_cast<TSession*>(SSL_get_app_data(ALink));
  std::string refusal;
  try {
    refusal = StapledStatusRefusal(ALink);
  } catch (const std::exception&) {
    refusal = "stapled OCSP response could not be checked";  // out of memory
  }
  ERR_clear_error();
  if (refusal.empty()) {
    return 1;
  }
  if (session != nullptr) {
    session->StatusRefusal = refusal;
  }
  return 0;
}

// Switches Nagle's algorithm off (ANoDelay) or on for the link's socket.
// Only a matter of timing: a socket that refuses it shows its state at the next call.
void SetNoDelay(TSession& ASession, bool ANoDelay) {
  const std::int32_t value = ANoDelay ? 1 : 0;
  try {
    ASession.Binding->SetOption(NetProtocolTCP, NetOptionNoDelay, &value, sizeof(value));
  } catch (const ENetException&) {
  }
}

// A socket error number as one line of text.
std::string SocketErrorLine(std::int32_t AError) {
  std::string text = SharedStack->ErrorText(AError);
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n")) {
    text.replace(at, 2, " ");
  }
  return text;
}

}  // namespace

TNetIOHandlerTLS::TNetIOHandlerTLS(TComponent* AOwner)
    : TNetIOHandlerSocket(AOwner), FSessionStore(std::make_shared<TNetTLSSessionStore>()) {}

void TNetIOHandlerTLS::SetSessionStore(std::shared_ptr<TNetTLSSessionStore> AValue) {
  FSessionStore = AValue != nullptr ? std::move(AValue) : std::make_shared<TNetTLSSessionStore>();
}

TNetIOHandlerTLS::~TNetIOHandlerTLS() {
  CloseHandler();
  FSession.reset();
}

bool TNetIOHandlerTLS::Encrypted() const {
  return FSession != nullptr && FSession->Established && FSession->Binding->IsAllocated();
}

std::string TNetIOHandlerTLS::SessionProtocol() const {
  return Encrypted() ? SSL_get_version(FSession->Link) : "";
}

std::string TNetIOHandlerTLS::SessionCipher() const {
  return Encrypted() ? SSL_get_cipher_name(FSession->Link) : "";
}

bool TNetIOHandlerTLS::SessionResumed() const {
  return Encrypted() && FSession->Resumed;
}

void TNetIOHandlerTLS::SetPassThrough(bool AValue) {
  if (AValue == FPassThrough) {
    return;
  }
  FPassThrough = AValue;
  if (!AValue) {
    if (HandlerConnected() && !Encrypted()) {
      StartTLS(HostName.empty() ? FConnectHost : HostName);
    }
  } else if (Encrypted()) {
    CloseHandler();
    EndSession();
  }
}

void TNetIOHandlerTLS::EndSession() {
  if (FSession != nullptr) {
    FSession->FreeLink();
  }
}

void TNetIOHandlerTLS::OpenHandler() {
  EndSession();
  TNetIOHandlerSocket::OpenHandler();
}

void TNetIOHandlerTLS::ConnectTo(const std::string& Host, std::int32_t Port,
                                 const std::string& BoundIP, std::int32_t BoundPort,
                                 std::int32_t BoundPortLow, std::int32_t BoundPortHigh,
                                 std::int32_t Timeout) {
  EndSession();
  FConnectHost = Host;
  FConnectPort = Port;
  TNetIOHandlerSocket::ConnectTo(Host, Port, BoundIP, BoundPort, BoundPortLow, BoundPortHigh,
                                 Timeout);
  if (!FPassThrough) {
    StartTLS(HostName.empty() ? Host : HostName);
  }
}

void TNetIOHandlerTLS::StartTLS(const std::string& AHost) {
  if (FSession == nullptr) {
    FSession = std::make_unique<TSession>();
  }
  TSession& s = *FSession;
  s.FreeLink();
  s.ClearCallState();

  // A failure before the handshake leaves no connection behind either.
  auto fail = [this](auto AException) {
    CloseHandler();
    EndSession();
    throw AException;
  };

  if (AHost.empty()) {
    fail(ENetTLSHandshakeError("TLS handshake failed: no host name to verify the server for."));
  }
  if (s.Context == nullptr || s.ContextCAFile != CAFile) {
    if (s.Context != nullptr) {
      SSL_CTX_free(s.Context);
      s.Context = nullptr;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
      fail(ENetTLSError("TLS could not be set up: " + LibraryReason()));
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Sessions live in the session store alone, each as the server gives it.
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, SessionArrived);
    SSL_CTX_set_tlsext_status_cb(context, StapledStatusChecked);
    // Reads come back after each record, so a wait for data is never spent on one that
    // carries none.
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    const int loaded = CAFile.empty()
                           ? SSL_CTX_set_default_verify_paths(context)
                           : SSL_CTX_load_verify_locations(context, CAFile.c_str(), nullptr);
    if (loaded != 1) {
      SSL_CTX_free(context);
      fail(ENetTLSError("TLS trusted authorities could not be loaded" +
                        (CAFile.empty() ? std::string() : " from " + CAFile) + ": " +
                        LibraryReason()));
    }
    s.Context = context;
    s.ContextCAFile = CAFile;
  }

  s.Link = SSL_new(s.Context);
  BIO* bio = s.Link != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr) {
    fail(ENetTLSError("TLS could not be set up: " + LibraryReason()));
  }
  BIO_set_data(bio, &s);
  BIO_set_init(bio, 1);
  SSL_set_bio(s.Link, bio, bio);
  SSL_set_app_data(s.Link, &s);
  s.Host = AHost;
  s.LinkKey = AHost + "\n" + FConnectHost + ":" + std::to_string(FConnectPort) + "\n" + CAFile;
  s.Binding = TNetIOHandlerSocket::SocketBinding();
  s.Store = FSessionStore;
  s.StoreState = FSessionStore->FState.get();
  if (SSL_SESSION* kept = s.StoreState->Find(s.LinkKey, s.StoreRound)) {
    SSL_set_session(s.Link, kept);  // takes a reference of its own
    SSL_SESSION_free(kept);
  }
  // The server is asked to staple its certificate's status.
  SSL_set_tlsext_status_type(s.Link, TLSEXT_STATUSTYPE_ocsp);

  // The name is checked against the certificate and, unless it is an address, sent as SNI.
  if (SharedStack->IsIPv4Text(AHost)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.Link), AHost.c_str());
  } else {
    SSL_set_tlsext_host_name(s.Link, AHost.c_str());
    // Only the subject alternative names count, never the subject's common name.
    SSL_set_hostflags(s.Link,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    SSL_set1_host(s.Link, AHost.c_str());
  }

  s.ReceiveWait = HandshakeTimeout > 0 ? HandshakeTimeout : NegotiationTimeout;
  s.Handshaking = true;
  const int result = SSL_connect(s.Link);
  s.Handshaking = false;
  if (result == 1) {
    s.Established = true;
    s.Resumed = SSL_session_reused(s.Link) == 1;
    if (UseNagle) {
      // The handshake ends with the client's small last flight. Unless the server answers it
      // at once (it need not, after a resumed handshake), Nagle's algorithm would hold the
      // first request back until the server's delayed acknowledgement: that write goes out
      // without delay, and the algorithm is back for the ones after it.
      SetNoDelay(s, true);
      s.NagleHeld = true;
    }
    return;
  }
  // Whatever was kept for this server did not lead to a connection.
  s.StoreState->DropFor(s.LinkKey);

  if (s.Pending != nullptr) {
    // The socket was closed under the handshake, or its wait failed: raised as it is.
    std::exception_ptr pending = std::exchange(s.Pending, nullptr);
    CloseHandler();
    EndSession();
    std::rethrow_exception(pending);
  }
  const long verified = SSL_get_verify_result(s.Link);
  const std::string reason = LibraryReason();
  const std::string prefix = "TLS handshake with " + AHost + " failed: ";
  if (!s.StatusRefusal.empty()) {
    fail(ENetTLSCertificateError("TLS certificate of " + AHost +
                                 " not accepted: " + s.StatusRefusal));
  }
  if (verified != X509_V_OK) {
    fail(ENetTLSCertificateError("TLS certificate of " + AHost +
                                 " not accepted: " + X509_verify_cert_error_string(verified)));
  }
  if (s.TimedOut) {
    fail(ENetTLSHandshakeError(prefix + "no answer within " + std::to_string(s.ReceiveWait) +
                               " ms."));
  }
  if (s.SocketError != 0) {
    fail(ENetTLSHandshakeError(prefix + SocketErrorLine(s.SocketError)));
  }
  if (s.PeerClosed) {
    fail(ENetTLSHandshakeError(prefix + "the server closed the connection."));
  }
  fail(ENetTLSHandshakeError(prefix + (reason.empty() ? "unknown failure." : reason)));
}

void TNetIOHandlerTLS::RaiseRecordError(const char* AWhat) {
  TSession& s = *FSession;
  s.Failed = true;
  const std::string reason = LibraryReason();
  throw ENetTLSError("TLS " + std::string(AWhat) + " on the connection with " + s.Host +
                     " failed: " + (reason.empty() ? "unknown failure." : reason));
}

bool TNetIOHandlerTLS::ReadableWithin(std::int32_t Timeout) {
  if (!Encrypted()) {
    return TNetIOHandlerSocket::ReadableWithin(Timeout);
  }
  // A readable socket may hold a record without data for us (a session ticket, a key
  // update): it is taken in here, so that a following receive does not block on it.
  TSession& s = *FSession;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (;;) {
    if (SSL_pending(s.Link) > 0) {
      return true;
    }
    std::int32_t wait = Timeout;
    if (Timeout > 0) {
      wait = static_cast<std::int32_t>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now())
                 .count()));
    }
    if (SSL_has_pending(s.Link) != 1 && !TNetIOHandlerSocket::ReadableWithin(wait)) {
      return false;
    }
    s.ClearCallState();
    char probe;
    const int n = SSL_peek(s.Link, &probe, 1);
    if (n > 0) {
      return true;
    }
    const int error = SSL_get_error(s.Link, n);
    if (error != SSL_ERROR_WANT_READ || s.Pending != nullptr || s.SocketError != 0 ||
        s.PeerClosed) {
      // The close or a failure: the next receive reports it.
      s.Deferred = true;
      s.DeferredError = s.SocketError;
      try {
        s.DeferredResult = FailedReadResult(error);
      } catch (...) {
        s.DeferredException = std::current_exception();
      }
      return true;
    }
  }
}

std::int32_t TNetIOHandlerTLS::ReceiveInto(void* Buffer, std::int32_t Length) {
  if (!Encrypted()) {
    return TNetIOHandlerSocket::ReceiveInto(Buffer, Length);
  }
  if (!HandlerConnected()) {
    throw ENetClosedSocket();
  }
  if (Length <= 0) {
    return 0;
  }
  TSession& s = *FSession;
  if (s.Deferred) {
    s.Deferred = false;
    if (s.DeferredException != nullptr) {
      std::rethrow_exception(std::exchange(s.DeferredException, nullptr));
    }
    if (s.DeferredResult < 0) {
      SharedStack->SetLastPlatformError(s.DeferredError);
    }
    return s.DeferredResult;
  }
  s.ClearCallState();
  int n = 0;
  int error = SSL_ERROR_NONE;
  do {  // a record without data for us is taken in and the receive goes on
    n = SSL_read(s.Link, Buffer, Length);
    if (n > 0) {
      return n;
    }
    error = SSL_get_error(s.Link, n);
  } while (error == SSL_ERROR_WANT_READ && s.Pending == nullptr && s.SocketError == 0 &&
           !s.PeerClosed);
  return FailedReadResult(error);
}

std::int32_t TNetIOHandlerTLS::FailedReadResult(int AError) {
  TSession& s = *FSession;
  s.Failed = s.Failed || AError != SSL_ERROR_ZERO_RETURN;
  if (s.Pending != nullptr) {
    std::rethrow_exception(std::exchange(s.Pending, nullptr));
  }
  if (AError == SSL_ERROR_ZERO_RETURN) {
    return 0;  // the server's orderly close
  }
  if (s.SocketError != 0) {
    // A socket failure (or a close by another thread) reads as the plain transport's.
    SharedStack->SetLastPlatformError(s.SocketError);
    return -1;
  }
  RaiseRecordError("read");
}

std::int32_t TNetIOHandlerTLS::SendFrom(const void* Buffer, std::int32_t Length) {
  if (!Encrypted()) {
    return TNetIOHandlerSocket::SendFrom(Buffer, Length);
  }
  if (!HandlerConnected()) {
    throw ENetClosedSocket();
  }
  if (Length <= 0) {
    return 0;
  }
  TSession& s = *FSession;
  s.ClearCallState();
  const int n = SSL_write(s.Link, Buffer, Length);
  if (n > 0) {
    if (s.NagleHeld) {
      s.NagleHeld = false;
      SetNoDelay(s, false);
    }
    return n;
  }
  s.Failed = true;
  if (s.Pending != nullptr) {
    std::rethrow_exception(std::exchange(s.Pending, nullptr));
  }
  if (s.SocketError != 0) {
    SharedStack->SetLastPlatformError(s.SocketError);
    return -1;
  }
  if (s.PeerClosed) {
    return 0;
  }
  RaiseRecordError("write");
}

TNetSocketHandle* TNetIOHandlerTLS::SocketBinding() {
  return Encrypted() ? nullptr : TNetIOHandlerSocket::SocketBinding();
}
