#include "net/tcpserver/NetAntiFreeze.h"

#include "platform/Application.h"

void TNetAntiFreeze::PumpMessages() {
  TApplication* application = Application();
  if (application == nullptr) {
    return;
  }
  if (ApplicationHasPriority) {
    application->ProcessMessages();
  } else if (application->MessageWaiting()) {
    application->HandleMessage();
  }
}
