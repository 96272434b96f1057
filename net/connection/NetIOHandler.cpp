#include "net/connection/NetIOHandler.h"

TNetIOHandler::~TNetIOHandler() {
  // Reaches only the base's CloseHandler; see the class comment.
  CloseHandler();
}

bool TNetIOHandler::ReceiveWithin(void* Buffer, std::int32_t Length, std::int32_t Timeout,
                                  std::int32_t& VReceived) {
  if (!ReadableWithin(Timeout)) {
    return false;
  }
  VReceived = ReceiveInto(Buffer, Length);
  return true;
}
