/*
 * Pumps the calling thread's Qt events on request; construction installs the object and
 * destruction puts the earlier one back, so nested instances must end in reverse order.
 */
#include "relay/window/QtApplication.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

TQtApplication::TQtApplication() : FPrevious(Application()) {
  SetApplication(this);
}

TQtApplication::~TQtApplication() {
  SetApplication(FPrevious);
}

void TQtApplication::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TQtApplication::HandleMessage() {
  QAbstractEventDispatcher* dispatcher =
      QAbstractEventDispatcher::instance(QThread::currentThread());
  // Without a dispatcher this thread has no events to handle.
  if (dispatcher == nullptr) {
    return;
  }
  dispatcher->processEvents(QEventLoop::AllEvents);
}

bool TQtApplication::MessageWaiting() {
  return true;
}
