/*
 * Holds one process-wide application pointer, stored with release and loaded with acquire order,
 * without owning it.
 */
#include "platform/Application.h"

#include <atomic>

namespace {

std::atomic<TApplication*> gApplication{nullptr};

}  // namespace

TApplication* Application() {
  return gApplication.load(std::memory_order_acquire);
}

void SetApplication(TApplication* AApplication) {
  gApplication.store(AApplication, std::memory_order_release);
}
