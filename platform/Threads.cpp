#include "platform/Threads.h"

namespace {

// Static initialisation runs on the thread that starts the process. This unit is linked
// whenever MainThreadID is used, so the value is always set before main runs; the early
// priority sets it before the static objects of other units, which may already ask.
const std::thread::id gMainThreadID __attribute__((init_priority(101))) =
    std::this_thread::get_id();

}  // namespace

std::thread::id MainThreadID() {
  return gMainThreadID;
}

std::thread::id CurrentThreadID() {
  return std::this_thread::get_id();
}
