#include "net/connection/NetComponent.h"

#include <cstddef>
#include <mutex>

#include "net/sockets/NetStack.h"

const std::array<const char*, 9> StatusTexts = {
    "Resolving hostname %s.",  // hsResolving
    "Connecting to %s.",       // hsConnecting
    "Connected.",              // hsConnected
    "Disconnecting.",          // hsDisconnecting
    "Disconnected.",           // hsDisconnected
    "%s",                      // hsStatusText
    "%s",                      // ftpTransfer
    "%s",                      // ftpReady
    "%s",                      // ftpAborted
};

namespace {

// Serialises the count of live components with the creation and release of SharedStack.
// A function-local static, so it exists before the first component whatever the order in
// which units are initialised.
std::mutex& SharedStackLock() {
  static std::mutex lock;
  return lock;
}

std::int32_t gSharedStackUsers = 0;  // guarded by SharedStackLock

// "%s" takes the next argument (an empty text when they run out); "%%" is a percent sign.
std::string FormatStatus(const char* AFormat, const std::vector<std::string>& AArgs) {
  std::string result;
  std::size_t next = 0;
  for (const char* p = AFormat; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      if (next < AArgs.size()) {
        result += AArgs[next];
      }
      ++next;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      result += '%';
      ++p;
    } else {
      result += *p;
    }
  }
  return result;
}

// Adds without the undefined behaviour of a signed overflow: a running total past 2 GiB
// wraps as the 32-bit counter it is.
std::int32_t WrappingAdd(std::int32_t A, std::int32_t B) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(A) + static_cast<std::uint32_t>(B));
}

}  // namespace

TNetComponent::TNetComponent(TComponent* AOwner) : TNetBaseComponent(AOwner) {
  std::scoped_lock lock(SharedStackLock());
  ++gSharedStackUsers;
  if (gSharedStackUsers == 1) {
    try {
      SharedStack = PlatformStackClass();
    } catch (...) {
      // The half-made component is destroyed by the language without our destructor, so
      // its count is taken back here; the next component tries to create the stack again.
      --gSharedStackUsers;
      throw;
    }
  }
}

TNetComponent::~TNetComponent() {
  std::scoped_lock lock(SharedStackLock());
  --gSharedStackUsers;
  if (gSharedStackUsers == 0) {
    SharedStack.reset();
  }
}

std::int32_t TNetComponent::SharedStackUsers() {
  std::scoped_lock lock(SharedStackLock());
  return gSharedStackUsers;
}

void TNetComponent::ReportStatus(TNetStatus AStatus, const std::vector<std::string>& AArgs) {
  if (!OnStatus) {
    return;
  }
  const std::string text = FormatStatus(StatusTexts[static_cast<std::size_t>(AStatus)], AArgs);
  OnStatus(this, AStatus, text);
}

void TNetComponent::StartWork(TWorkMode AWorkMode, std::int32_t ASize) {
  TWorkInfo& state = FWorkState[static_cast<std::size_t>(AWorkMode)];
  ++state.Level;
  if (state.Level == 1) {
    state.Max = ASize;
    state.Current = 0;
    if (OnWorkBegin) {
      OnWorkBegin(this, AWorkMode, ASize);
    }
  }
}

void TNetComponent::AddWork(TWorkMode AWorkMode, std::int32_t ACount) {
  TWorkInfo& state = FWorkState[static_cast<std::size_t>(AWorkMode)];
  if (state.Level <= 0) {
    return;
  }
  state.Current = WrappingAdd(state.Current, ACount);
  if (OnWork) {
    OnWork(this, AWorkMode, state.Current);
  }
}

void TNetComponent::FinishWork(TWorkMode AWorkMode) {
  TWorkInfo& state = FWorkState[static_cast<std::size_t>(AWorkMode)];
  if (state.Level == 1 && OnWorkEnd) {
    // The level drops even when the handler raises, so the bracket stays balanced.
    struct TLevelDrop {
      TWorkInfo& S;
      ~TLevelDrop() { --S.Level; }
    } drop{state};
    OnWorkEnd(this, AWorkMode);
    return;
  }
  --state.Level;
}
