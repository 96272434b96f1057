/*
 * Makes, finds and ends the HTTP server's sessions, and runs the thread that clears out idle ones.
 * A new session gets a random identifier, enters the list with one hold that the list keeps, and
 * has its LastAccess refreshed by each successful look-up. Purges and EndAllSessions go through
 * EndItem, which fires the end event, cuts the session's link to the list and gives back the
 * list's hold. The list lock is recursive because the list's operations call one another, and the
 * session events can run, with it held.
 */
#include "http/server/NetHTTPSession.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "platform/SysUtils.h"
#include "util/NetException.h"

namespace {

// The selection below takes bytes up to 4 times this length, so the alphabet may grow to 64
// characters at most: with 65 the limit would be 260, no byte would be redrawn and the choice
// would be uneven.
constexpr std::string_view kSessionIDChars =
    "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";

// Fills ABuffer from the system's cryptographic random source.
void FillRandom(unsigned char* ABuffer, std::size_t ALength) {
  std::size_t done = 0;
  while (done < ALength) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what has already arrived.
    const ssize_t got = getrandom(ABuffer + done, ALength - done, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw ENetException("Random source failed: " + SysErrorMessage(errno));
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string MakeSessionID(std::int32_t ACount) {
  // 62 characters: a random byte below 248 (4 x 62) picks one with equal chance; the
  // bytes from 248 on are drawn again.
  constexpr unsigned kLimit = 4 * kSessionIDChars.size();
  std::string result;
  // A negative count would turn into a huge size here; as 0 it yields an empty string.
  result.reserve(static_cast<std::size_t>(std::max(ACount, 0)));
  unsigned char pool[64];
  while (static_cast<std::int32_t>(result.size()) < ACount) {
    FillRandom(pool, sizeof(pool));
    for (const unsigned char byte : pool) {
      if (static_cast<std::int32_t>(result.size()) == ACount) {
        break;
      }
      if (byte < kLimit) {
        // Byte 200 gives 200 - 186 = 14, the letter 'g'. Were 248 to 255 accepted too, the first
        // eight characters would each have five byte values instead of four.
        result += kSessionIDChars[byte % kSessionIDChars.size()];
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------
// TNetHTTPSession

TNetHTTPSession::TNetHTTPSession(TNetHTTPCustomSessionList* AOwner)
    : Owner(AOwner),
      FSessionValues(std::make_unique<TStringList>()),
      FLock(std::make_unique<std::recursive_mutex>()) {
  // Runs before the session is in any list, and with SessionID and ClientAddress still empty.
  if (Owner != nullptr && Owner->OnSessionStart) {
    Owner->OnSessionStart(this);
  }
}

TNetHTTPSession::TNetHTTPSession(TNetHTTPCustomSessionList* AOwner, const std::string& ASessionID,
                                 const std::string& AClientAddress)
    : LastAccess(Now()),
      Owner(AOwner),
      SessionID(ASessionID),
      ClientAddress(AClientAddress),
      FSessionValues(std::make_unique<TStringList>()),
      FLock(std::make_unique<std::recursive_mutex>()) {
  if (Owner != nullptr && Owner->OnSessionStart) {
    Owner->OnSessionStart(this);
  }
}

TNetHTTPSession::~TNetHTTPSession() {
  // Comes first so that the handler can still use SessionValues and Lock. After EndItem the owner
  // is null, and both this call and the detaching below do nothing.
  FireSessionEnd();
  FSessionValues.reset();
  FLock.reset();
  if (Owner != nullptr) {
    Owner->DetachSession(this);
  }
}

void TNetHTTPSession::Release() {
  // fetch_sub returns the count before the subtraction. With the list and one request holding,
  // EndItem sees 2 and leaves the session alive, then EndUse sees 1 and frees it. Nothing may
  // touch the session after this call.
  if (FHolds.fetch_sub(1) == 1) {
    delete this;
  }
}

bool TNetHTTPSession::IsStale() {
  if (InUse()) {
    return false;
  }
  // Times count in days: 0.001 day idle is 86400 ms, stale under a timeout of 60000, while 0.0005
  // day, 43200 ms, is not.
  const double idleMs = (Now() - LastAccess) * kMSecsPerDay;
  return Owner != nullptr && idleMs > static_cast<double>(Owner->SessionTimeout.load());
}

void TNetHTTPSession::FireSessionEnd() {
  if (Owner != nullptr && Owner->OnSessionEnd) {
    Owner->OnSessionEnd(this);
  }
}

// ---------------------------------------------------------------------------------
// TNetHTTPDefaultSessionList

TNetHTTPDefaultSessionList::TNetHTTPDefaultSessionList(TComponent* AOwner)
    : TNetHTTPCustomSessionList(AOwner) {
  FSessionItems.reserve(128);
}

TNetHTTPDefaultSessionList::~TNetHTTPDefaultSessionList() {
  EndAllSessions();
}

std::int32_t TNetHTTPDefaultSessionList::SessionCount() const {
  std::scoped_lock lock(FLock);
  return static_cast<std::int32_t>(FSessionItems.size());
}

void TNetHTTPDefaultSessionList::AddItem(TNetHTTPSession* ASession) {
  std::scoped_lock lock(FLock);
  // One entry stands for one hold: a duplicate would make the list give back a hold it never had.
  if (std::find(FSessionItems.begin(), FSessionItems.end(), ASession) == FSessionItems.end()) {
    FSessionItems.push_back(ASession);
  }
}

void TNetHTTPDefaultSessionList::DetachSession(TNetHTTPSession* Session) {
  std::scoped_lock lock(FLock);
  const auto it = std::find(FSessionItems.begin(), FSessionItems.end(), Session);
  if (it != FSessionItems.end()) {
    FSessionItems.erase(it);
  }
}

void TNetHTTPDefaultSessionList::EndItem(std::size_t AIndex) {
  TNetHTTPSession* session = FSessionItems[AIndex];
  // Fired while Owner is still set, since the event is reached through it.
  session->FireSessionEnd();
  // Without an owner its destructor, whenever it runs, neither calls back into the list nor
  // fires OnSessionEnd a second time.
  session->Owner = nullptr;
  FSessionItems.erase(FSessionItems.begin() + static_cast<std::ptrdiff_t>(AIndex));
  // Freed here unless a request still holds it: then that request's EndUse frees it.
  session->Release();
}

void TNetHTTPDefaultSessionList::EndAllSessions() {
  std::scoped_lock lock(FLock);
  // From the back, so that erasing moves no entry still to be visited.
  for (std::size_t i = FSessionItems.size(); i-- > 0;) {
    EndItem(i);
  }
  // Brings the capacity back to the starting reserve after a peak.
  FSessionItems.clear();
  FSessionItems.shrink_to_fit();
  FSessionItems.reserve(128);
}

void TNetHTTPDefaultSessionList::PurgeSessions(bool APurgeAll) {
  std::scoped_lock lock(FLock);
  for (std::size_t i = FSessionItems.size(); i-- > 0;) {
    // A full purge skips IsStale and so also ends sessions that requests are using.
    if (APurgeAll || FSessionItems[i]->IsStale()) {
      EndItem(i);
    }
  }
}

TNetHTTPSession* TNetHTTPDefaultSessionList::NewUniqueSession(const std::string& ClientAddress) {
  // Held from the check to the insertion, so no other thread can add the same identifier in
  // between. Uniqueness is per client address, as FindSession compares both.
  std::scoped_lock lock(FLock);
  std::string id = MakeSessionID(15);
  while (FindSession(id, ClientAddress) != nullptr) {
    id = MakeSessionID(15);
  }
  return NewSession(ClientAddress, id);
}

TNetHTTPSession* TNetHTTPDefaultSessionList::NewSession(const std::string& ClientAddress,
                                                        const std::string& SessionID) {
  std::scoped_lock lock(FLock);
  // OnSessionStart fires inside this constructor, so its handler cannot yet find the session in
  // the list.
  auto* session = new TNetHTTPSession(this, SessionID, ClientAddress);
  AddItem(session);
  return session;
}

TNetHTTPSession* TNetHTTPDefaultSessionList::FindSession(const std::string& SessionID,
                                                         const std::string& ClientAddress) {
  std::scoped_lock lock(FLock);
  for (TNetHTTPSession* session : FSessionItems) {
    if (SameText(session->SessionID, SessionID) &&
        (ClientAddress.empty() || SameText(session->ClientAddress, ClientAddress))) {
      session->LastAccess = Now();
      // The pointer stays good only while the caller keeps the list locked or has taken a hold.
      return session;
    }
  }
  return nullptr;
}

void TNetHTTPDefaultSessionList::AttachSession(TNetHTTPSession* Session) {
  std::scoped_lock lock(FLock);
  // Owner is left as the maker set it: without one, IsStale is never true and no end event fires.
  Session->LastAccess = Now();
  AddItem(Session);
}

// ---------------------------------------------------------------------------------
// TNetHTTPSessionCleanerThread

TNetHTTPSessionCleanerThread::TNetHTTPSessionCleanerThread(TNetHTTPDefaultSessionList* ASessionList)
    : TNetThread(true), SessionList(ASessionList) {
  SetPriority(TThreadPriority::tpIdle);
  // Last, so that the running body finds SessionList set.
  BeginRunning();
}

TNetHTTPSessionCleanerThread::~TNetHTTPSessionCleanerThread() {
  // The body uses this class's own operations: it ends before they go.
  EndThread();
}

void TNetHTTPSessionCleanerThread::RunStep() {
  // One second between passes, in short pauses so that a termination is seen at once.
  for (int waited = 0; waited < 1000 && !Terminated(); waited += 50) {
    Sleep(50);
  }
  if (SessionList != nullptr) {
    // A termination during the wait turns this pass into a full purge.
    SessionList->PurgeSessions(Terminated());
  }
}

void TNetHTTPSessionCleanerThread::CycleFinished() {
  if (SessionList != nullptr) {
    // Catches sessions added after the last pass, or a termination that came after that pass had
    // read the flag.
    SessionList->PurgeSessions(true);
  }
  TNetThread::CycleFinished();
}
