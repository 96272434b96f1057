#include "relay/window/tests/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPalette>
#include <QTest>
#include <QTimer>
#include <thread>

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
    FTimer.stop();
    box->done(QMessageBox::Ok);
    return;
  }
  if (std::chrono::steady_clock::now() >= FDeadline) {
    FTimer.stop();
  }
}

void ShowLaidOut(QWidget& AWindow) {
  AWindow.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&AWindow));
  // A layout that a resize or a new size hint has asked for is done at the next event pass.
  QApplication::sendPostedEvents();
  QApplication::processEvents();
}

QColor FieldColour(const QWidget* AField) {
  return AField->palette().color(QPalette::Base);
}

std::string LoopbackRequest(std::int32_t APort, const std::string& ARequest) {
  bool reached = false;
  std::string reply = LoopbackExchange(APort, ARequest, 5000, &reached);
  return reached ? reply : "connect failed";
}
