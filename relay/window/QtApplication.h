#ifndef RELAY_WINDOW_QTAPPLICATION_H
#define RELAY_WINDOW_QTAPPLICATION_H

#include "platform/Application.h"

// The application object of the network layers over Qt's event loop of the main thread, so
// that the anti-freeze keeps the window alive while the main thread waits in a network call.
// Registers itself with SetApplication for its lifetime. Main thread only.
class TQtApplication : public TApplication {
 public:
  TQtApplication();
  ~TQtApplication() override;

  // Handles every event that is waiting, without waiting for more.
  void ProcessMessages() override;
  // Handles what is waiting in one pass of the event loop. Qt cannot look into its queue
  // without taking from it, so MessageWaiting answers true and this never waits: a caller
  // that asks first and then handles (the anti-freeze) must not block the network call.
  void HandleMessage() override;
  bool MessageWaiting() override;

 private:
  TApplication* FPrevious;  // the application registered before us, put back at the end
};

#endif  // RELAY_WINDOW_QTAPPLICATION_H
