#ifndef PLATFORM_APPLICATION_H
#define PLATFORM_APPLICATION_H

// The application object as the network layers see it: the window toolkit's message queue
// of the main thread. The program's window code implements it and registers it with
// SetApplication while it runs; until then there is none and nothing is pumped.
class TApplication {
 public:
  TApplication() = default;
  virtual ~TApplication() = default;
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Handles every message that is waiting and returns when none is left. Main thread only.
  virtual void ProcessMessages() = 0;
  // Takes one message from the queue and handles it (waits for one when none is waiting).
  // Main thread only.
  virtual void HandleMessage() = 0;
  // True when a message is waiting; looks without removing it. Main thread only.
  virtual bool MessageWaiting() = 0;
};

// The registered application object, or nullptr. Thread safe.
TApplication* Application();
// Registers AApplication (nullptr: none); the caller keeps it alive while it is registered.
void SetApplication(TApplication* AApplication);

#endif  // PLATFORM_APPLICATION_H
