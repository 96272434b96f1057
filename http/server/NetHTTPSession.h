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
// OnCreateSession) and freed by the list when it ends.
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

  // Requests that use the session at this moment: the server counts one from the look-up
  // to the end of the request, so the cleaner never ends a session that a handler holds.
  void BeginUse() { FUseCount.fetch_add(1); }
  void EndUse() { FUseCount.fetch_sub(1); }
  bool InUse() const { return FUseCount.load() > 0; }

 private:
  std::unique_ptr<TStringList> FSessionValues;
  std::unique_ptr<std::recursive_mutex> FLock;
  std::atomic<std::int32_t> FUseCount{0};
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
  // Ends and frees every session.
  virtual void EndAllSessions() = 0;
  // Ends and frees the stale sessions, or all of them with APurgeAll.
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

 private:
  // Adds under the lock; nothing when already present.
  void AddItem(TNetHTTPSession* ASession);

  mutable std::recursive_mutex FLock;
  std::vector<TNetHTTPSession*> FSessionItems;  // owned, guarded by FLock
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
