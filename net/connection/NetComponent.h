#ifndef NET_CONNECTION_NETCOMPONENT_H
#define NET_CONNECTION_NETCOMPONENT_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/sockets/NetBaseComponent.h"

class TNetComponent;

// Connection status changes reported through OnStatus.
enum class TNetStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

// The format text of each status; "%s" takes the first argument of ReportStatus.
extern const std::array<const char*, 9> StatusTexts;

// The direction of a transfer whose progress the work events report.
enum class TWorkMode { wmRead, wmWrite };

using TNetStatusEvent =
    std::function<void(TNetComponent* ASender, TNetStatus AStatus, const std::string& AStatusText)>;
// AWorkCount is the running total of the bracket, not the increment.
using TWorkEvent =
    std::function<void(TNetComponent* Sender, TWorkMode AWorkMode, std::int32_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TNetComponent* Sender, TWorkMode AWorkMode, std::int32_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TNetComponent* Sender, TWorkMode AWorkMode)>;

// Progress of one direction: running total, the size announced at the start, and how many
// StartWork brackets are open.
struct TWorkInfo {
  std::int32_t Current = 0;
  std::int32_t Max = 0;
  std::int32_t Level = 0;
};

// The base of every component that talks to sockets. While at least one TNetComponent
// exists, the process-wide socket stack SharedStack exists: the first one to be created
// makes it, the last one to be destroyed frees it (serialised by one lock, so components
// may come and go on any thread).
//
// Status and work events run on the thread that performs the operation; a component is
// used by one thread at a time.
class TNetComponent : public TNetBaseComponent {
 public:
  // Raises what the stack's creation raises, after taking back this component's count.
  explicit TNetComponent(TComponent* AOwner = nullptr);
  ~TNetComponent() override;

  TNetStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  // Formats StatusTexts[AStatus] with AArgs and fires OnStatus; without arguments "%s"
  // becomes empty. Nothing is formatted when OnStatus is not set.
  void ReportStatus(TNetStatus AStatus, const std::vector<std::string>& AArgs = {});

  // The work bracket: callers pair StartWork with FinishWork (also on failure). Only the
  // outermost bracket of a direction fires OnWorkBegin and OnWorkEnd; AddWork outside a
  // bracket is ignored.
  virtual void StartWork(TWorkMode AWorkMode, std::int32_t ASize);
  virtual void AddWork(TWorkMode AWorkMode, std::int32_t ACount);
  virtual void FinishWork(TWorkMode AWorkMode);
  // Runs ABody inside one bracket: StartWork (AWorkMode, ASize) before it, FinishWork after
  // it, also when it raises (what it raised then goes on).
  template <class TBody>
  void WorkBracket(TWorkMode AWorkMode, std::int32_t ASize, TBody&& ABody) {
    StartWork(AWorkMode, ASize);
    try {
      ABody();
    } catch (...) {
      FinishWork(AWorkMode);
      throw;
    }
    FinishWork(AWorkMode);
  }

  const TWorkInfo& WorkState(TWorkMode AWorkMode) const {
    return FWorkState[static_cast<std::size_t>(AWorkMode)];
  }

  // The number of live TNetComponent objects. Thread safe.
  static std::int32_t SharedStackUsers();

 private:
  std::array<TWorkInfo, 2> FWorkState{};
};

#endif  // NET_CONNECTION_NETCOMPONENT_H
