#ifndef RELAY_WINDOW_TESTS_WINDOWTESTSUPPORT_H
#define RELAY_WINDOW_TESTS_WINDOWTESTSUPPORT_H

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// Processes the window thread's events until ACondition holds, at most ATimeoutMs; returns
// whether it held.
bool PumpUntil(const std::function<bool()>& ACondition, int ATimeoutMs = 5000);

// What a modal message box showed, and the window's state at that moment.
struct TSeenBox {
  bool Seen = false;
  std::string Title;
  std::string Text;
  bool Critical = false;
  const QWidget* Parent = nullptr;  // the box's owner
  bool LampOnAtShow = false;
  bool SwitchCheckedAtShow = false;
};

// Watches for the next modal message box from the window thread's event loop, records it
// with AState() and closes it. Bounded: stops looking after ATimeoutMs.
class TBoxCloser {
 public:
  explicit TBoxCloser(std::function<void(TSeenBox&)> AState = {}, int ATimeoutMs = 5000);
  const TSeenBox& Box() const { return FBox; }

 private:
  void Poll();
  std::function<void(TSeenBox&)> FState;
  TSeenBox FBox;
  std::chrono::steady_clock::time_point FDeadline;
  QTimer FTimer;  // stops with the closer
};

// Lets the layouts of AWindow and of every control in it place their controls in AWindow's
// present size, as showing it would, without showing it.
void LayOut(QWidget& AWindow);

// The background colour of an edit field or the drop-down list.
QColor FieldColour(const QWidget* AField);

// A request on 127.0.0.1:APort with "Connection: close" after its request line (the relay
// keeps a browser's connection otherwise), and everything the server sends until it closes
// (at most 5 s); "connect failed" when nothing listens there.
std::string LoopbackRequest(std::int32_t APort, std::string ARequest);

// Shows a text of the toolkit as text in a failure's message.
inline void PrintTo(const QString& AText, std::ostream* AOut) {
  *AOut << '"' << AText.toStdString() << '"';
}

#endif  // RELAY_WINDOW_TESTS_WINDOWTESTSUPPORT_H
