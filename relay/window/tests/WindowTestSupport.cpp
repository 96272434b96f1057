#include "relay/window/tests/WindowTestSupport.h"

#include <QApplication>
#include <QLayout>
#include <QMessageBox>
#include <QPalette>
#include <QTimer>
#include <thread>
#include <vector>

#include "tests/support/LoopbackPeer.h"

bool PumpUntil(const std::function<bool()>& ACondition, int ATimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TBoxCloser::TBoxCloser(std::function<void(TSeenBox&)> AState, int ATimeoutMs)
    : FState(std::move(AState)),
      FDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs)) {
  FTimer.setInterval(5);
  // FTimer is a member, so the connection ends with it and the lambda cannot outlive this object.
  QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
  FTimer.start();
}

void TBoxCloser::Poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box != nullptr && box->isVisible()) {
    FBox.Seen = true;
    FBox.Title = box->windowTitle().toStdString();
    FBox.Text = box->text().toStdString();
    FBox.Critical = box->icon() == QMessageBox::Critical;
    FBox.Parent = box->parentWidget();
    if (FState) {
      FState(FBox);
    }
    // One closer handles one box; with the timer stopped, a later box stays open.
    FTimer.stop();
    box->done(QMessageBox::Ok);
    return;
  }
  if (std::chrono::steady_clock::now() >= FDeadline) {
    FTimer.stop();
  }
}

void LayOut(QWidget& AWindow) {
  // A window that is shown is painted, and painting one of this size hands work to the
  // toolkit's own worker threads, which ThreadSanitizer cannot follow; so the layouts are
  // run here, the window's first and then each control's inside it, as showing would run them.
  AWindow.ensurePolished();
  std::vector<QWidget*> widgets{&AWindow};
  for (QWidget* child : AWindow.findChildren<QWidget*>()) {  // parents before their children
    widgets.push_back(child);
  }
  for (QWidget* widget : widgets) {
    if (QLayout* layout = widget->layout()) {
      layout->invalidate();
      layout->activate();
    }
  }
}

QColor FieldColour(const QWidget* AField) {
  return AField->palette().color(QPalette::Base);
}

std::string LoopbackRequest(std::int32_t APort, std::string ARequest) {
  ARequest.insert(ARequest.find("\r\n") + 2, "Connection: close\r\n");
  bool reached = false;
  std::string reply = LoopbackExchange(APort, ARequest, 5000, &reached);
  return reached ? reply : "connect failed";
}
