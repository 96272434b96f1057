#include "relay/window/tests/WindowTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPalette>
#include <QTimer>
#include <thread>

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

QColor FieldColour(const QWidget* AField) {
  return AField->palette().color(QPalette::Base);
}

std::string LoopbackRequest(std::int32_t APort, const std::string& ARequest) {
  int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  if (handle < 0) {
    return "socket failed";
  }
  timeval timeout{5, 0};
  ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(handle, ARequest.data(), ARequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(ARequest.size())) {
    char buffer[4096];
    for (int i = 0; i < 10000; ++i) {
      ssize_t got = ::recv(handle, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  } else {
    reply = "connect failed";
  }
  ::close(handle);
  return reply;
}
