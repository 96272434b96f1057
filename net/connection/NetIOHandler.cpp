#include "net/connection/NetIOHandler.h"

TNetIOHandler::~TNetIOHandler() {
  // Reaches only the base's CloseHandler; see the class comment.
  CloseHandler();
}
