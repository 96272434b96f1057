#ifndef HTTP_SERVER_NETHTTPSESSION_H
#define HTTP_SERVER_NETHTTPSESSION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tcpserver/NetThread.h"
#include "platform/Classes.h"
#include "platform/Component.h"
#include "platform/DateTime.h"

// Sessions of the HTTP server: a server-side store of name=value lines per browser, found
// again through the "NETHTTPSESSIONID" cookie and the browser's address, and ended after a
// period without requests.

class TNetHTTPCustomSessionList;
class TNetHTTPSession;

using TOnSessionStartEvent = std::function<void(TNetHTTPSession* Sender)>;
using TOnSessionEndEvent = std::function<void(TNetHTTPSession* Sender)>;

// A fresh session identifier of ACount characters, each drawn with equal chance from the
// 62 letters and digits of the identifier alphabet, from the system's cryptographic random
// source. Thread safe.
std::string MakeSessionID(std::int32_t ACount);

// One session. Created by a session list (or by the application through the server's
// OnCreateSession) and let go by the list when it ends.
//
// Lifetime: the session counts its holds. Whoever makes it has the first one, and the list
// takes that one over when the session is added; each request that uses the session adds
// one (BeginUse) and gives it back (EndUse). Ending a session (a purge, EndAllSessions)
// fires OnSessionEnd and takes it off the list at once, but frees it only when no request
// holds it any more: the last release frees it. The application may free a session that no
// request holds with delete; it leaves its list by itself.
//
// Thread rule: SessionValues is the application's; it serialises its use across peer
// threads with Lock. LastAccess is read and written under the owner's list lock.
class TNetHTTPSession : public TObject {
 public:
  // Makes SessionValues and Lock, stores the owner and fires its OnSessionStart.
  // LastAccess stays 0 until a look-up finds the session.
  explicit TNetHTTPSession(TNetHTTPCustomSessionList* AOwner);
  // As above, with the identifier and the client's address, and LastAccess now.
  TNetHTTPSession(TNetHTTPCustomSessionList* AOwner, const std::string& ASessionID,
                  const std::string& AClientAddress);
  // Fires OnSessionEnd, then leaves the owner's list when it still has an owner.
  ~TNetHTTPSession() override;
  TNetHTTPSession(const TNetHTTPSession&) = delete;
  TNetHTTPSession& operator=(const TNetHTTPSession&) = delete;

  TStringList& SessionValues() { return *FSessionValues; }
  TDateTime LastAccess = 0;  // local time of the last look-up that found it
  std::recursive_mutex& Lock() { return *FLock; }
  // The list that holds it; not owned. Cleared by the list before it frees the session.
  TNetHTTPCustomSessionList* Owner = nullptr;
  std::string SessionID;
  std::string ClientAddress;

  // The time since LastAccess is longer than the owner's SessionTimeout, and no request is
  // using the session.
  virtual bool IsStale();
  // Fires the owner's OnSessionEnd when it has an owner and the event is set.
  virtual void FireSessionEnd();

  // Requests that use the session at this moment: the server holds it from the look-up
  // to the end of the request, so the cleaner's regular pass leaves it alone and no end
  // frees it under the request. BeginUse is only called while the session cannot end at
  // the same moment: under its list's lock (TNetHTTPDefaultSessionList::LockList) or while
  // the caller already holds it. EndUse frees a session that has ended when it gives back
  // the last hold.
  void BeginUse() { FHolds.fetch_add(1); }
  void EndUse() { Release(); }
  bool InUse() const { return FHolds.load() > 1; }

 private:
  friend class TNetHTTPDefaultSessionList;
  // Gives back one hold; the last one frees the session.
  void Release();

  std::unique_ptr<TStringList> FSessionValues;
  std::unique_ptr<std::recursive_mutex> FLock;
  // The maker's (then the list's) hold and one per request that uses the session.
  std::atomic<std::int32_t> FHolds{1};
};

// The session list interface of the server.
class TNetHTTPCustomSessionList : public TComponent {
 public:
  explicit TNetHTTPCustomSessionList(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

  std::atomic<std::int32_t> SessionTimeout{0};  // milliseconds
  TOnSessionEndEvent OnSessionEnd;
  TOnSessionStartEvent OnSessionStart;

  // Removes the session from the list without freeing it.
  virtual void DetachSession(TNetHTTPSession* Session) = 0;
  // Ends every session (freed once no request holds it).
  virtual void EndAllSessions() = 0;
  // Ends the stale sessions, or all of them with APurgeAll (each freed once no request
  // holds it).
  virtual void PurgeSessions(bool APurgeAll = false) = 0;
  // Makes and adds a session with a fresh identifier.
  virtual TNetHTTPSession* NewUniqueSession(const std::string& ClientAddress) = 0;
  // Makes and adds a session.
  virtual TNetHTTPSession* NewSession(const std::string& ClientAddress,
                                      const std::string& SessionID) = 0;
  // The session with that identifier (letter case ignored) and, when ClientAddress is not
  // empty, that address; nullptr when there is none. A found session gets LastAccess now.
  virtual TNetHTTPSession* FindSession(const std::string& SessionID,
                                       const std::string& ClientAddress) = 0;
  // Adds a session made elsewhere.
  virtual void AttachSession(TNetHTTPSession* Session) = 0;
};

// The server's session list: the sessions in one list guarded by its own lock; every
// operation holds the lock for its whole run. Thread safe.
class TNetHTTPDefaultSessionList : public TNetHTTPCustomSessionList {
 public:
  explicit TNetHTTPDefaultSessionList(TComponent* AOwner = nullptr);
  // Ends every session.
  ~TNetHTTPDefaultSessionList() override;

  void DetachSession(TNetHTTPSession* Session) override;
  void EndAllSessions() override;
  void PurgeSessions(bool APurgeAll = false) override;
  TNetHTTPSession* NewUniqueSession(const std::string& ClientAddress) override;
  TNetHTTPSession* NewSession(const std::string& ClientAddress,
                              const std::string& SessionID) override;
  TNetHTTPSession* FindSession(const std::string& SessionID,
                               const std::string& ClientAddress) override;
  // Adds the session (nothing when it is already in the list) and sets LastAccess now, so
  // that a session made by the application is not stale at the cleaner's next pass.
  void AttachSession(TNetHTTPSession* Session) override;

  // The number of sessions. Thread safe.
  std::int32_t SessionCount() const;

  // Holds the list's lock for the caller's scope: a session found or made under it cannot
  // end before the caller has taken its hold (BeginUse).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> LockList() const {
    return std::unique_lock<std::recursive_mutex>(FLock);
  }

 private:
  // Adds under the lock; nothing when already present.
  void AddItem(TNetHTTPSession* ASession);
  // Ends the session of entry AIndex: fires OnSessionEnd, clears its owner, takes it off the
  // list and gives back the list's hold. Under the lock.
  void EndItem(std::size_t AIndex);

  mutable std::recursive_mutex FLock;
  std::vector<TNetHTTPSession*> FSessionItems;  // the list holds each once; guarded by FLock
};

// Purges the stale sessions of a list once a second, at idle priority, until it is
// terminated; then ends every session of the list. The server frees it.
class TNetHTTPSessionCleanerThread : public TNetThread {
 public:
  // Starts at once.
  explicit TNetHTTPSessionCleanerThread(TNetHTTPDefaultSessionList* ASessionList);
  ~TNetHTTPSessionCleanerThread() override;

  TNetHTTPDefaultSessionList* SessionList;  // not owned: the server's list outlives us

  void RunStep() override;
  void CycleFinished() override;
};

#endif  // HTTP_SERVER_NETHTTPSESSION_H
