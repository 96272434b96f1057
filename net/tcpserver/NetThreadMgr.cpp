/*
 * Makes suspended threads from PeerThreadClass and waits, through FReaper, for those that
 * discarded themselves.
 */
#include "net/tcpserver/NetThreadMgr.h"

TNetThreadMgr::TNetThreadMgr(TComponent* AOwner) : TNetBaseComponent(AOwner) {}

TNetThreadMgr::~TNetThreadMgr() {
  FReaper.WaitAll();
}

std::unique_ptr<TNetThread> TNetThreadMgr::MakeThread() {
  // An empty std::function counts as no class; calling it would throw std::bad_function_call
  // instead.
  if (!PeerThreadClass) {
    throw ENetThreadClassNotSpecified();
  }
  std::unique_ptr<TNetThread> result = PeerThreadClass(true, ThreadStackSize);
  if (NewThreadPriority != TThreadPriority::tpNormal) {
    result->SetPriority(NewThreadPriority);
  }
  return result;
}

void TNetThreadMgr::ReapDiscardedThreads(bool AWait) {
  if (AWait) {
    FReaper.WaitAll();
  } else {
    FReaper.Collect();
  }
}
