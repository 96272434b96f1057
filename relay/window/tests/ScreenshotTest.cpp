#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <chrono>
#include <future>
#include <string>

#include "http/client/tests/ScriptedTarget.h"
#include "relay/window/RelayWindow.h"
#include "relay/window/WindowLanguage.h"
#include "relay/window/tests/WindowTestSupport.h"
#include "tests/support/ExternalServer.h"

namespace {

// AWidget's place in AWindow.
QRect InWindow(const QWidget& AWindow, const QWidget* AWidget) {
  return {AWidget->mapTo(&AWindow, QPoint(0, 0)), AWidget->size()};
}

// The picture's path beside the Russian one, with ASuffix before ".png".
QString PicturePath(const char* ASuffix) {
  QString path = QStringLiteral(OSTREL_SCREENSHOT_PATH);
  path.insert(path.size() - 4, QLatin1StringView(ASuffix));
  return path;
}

// Renders AWindow and keeps it at APath; returns the picture.
QImage SavePicture(TRelayWindow& AWindow, const QString& APath) {
  LayOut(AWindow);
  QImage image = AWindow.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(QDir().mkpath(QFileInfo(APath).absolutePath()));
  EXPECT_TRUE(image.save(APath, "PNG"));
  return image;
}

// Renders the window offscreen to a PNG kept as a build artefact (the README shows the same
// picture), and checks its size and the colours at known places.
TEST(RelayWindowScreenshot, RendersTheWindowWithItsColours) {
#if defined(OSTREL_SANITIZE_THREAD)
  // Rendering a window of this size hands image work to the toolkit's own worker threads,
  // whose hand-off (inside the uninstrumented toolkit) ThreadSanitizer cannot see; no thread
  // of ours takes part, and the other builds run the test whole.
  GTEST_SKIP() << "the toolkit's own image threads are invisible to ThreadSanitizer";
#endif
  TRelayWindow window;
  LayOut(window);
  QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(image.size(), QSize(1040, 345));

  const QString path = QStringLiteral(OSTREL_SCREENSHOT_PATH);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  ASSERT_TRUE(image.save(path, "PNG"));
  EXPECT_EQ(QImage(path).size(), QSize(1040, 345));

  // The places come from the layouts: the gaps between the groups and the controls' own
  // rectangles.
  const QRect socks = InWindow(window, window.SocksGroup);
  const QRect server = InWindow(window, window.ServerGroup);
  const QRect log = InWindow(window, window.RequestLogGroup);
  const QRect lamp = InWindow(window, window.StatusLamp);
  const QRect localPort = InWindow(window, window.LocalPortEdit);
  const QRect proxyPort = InWindow(window, window.SocksPortEdit);
  const QRect password = InWindow(window, window.SocksPasswordEdit);
  const QRect picture = InWindow(window, window.AboutPicture);
  const QRect clients = InWindow(window, window.ClientCountSpin);
  struct Pixel {
    const char* what;
    QPoint at;
    QColor colour;
  };
  const Pixel pixels[] = {
      {"window background, top left", {3, 3}, QColor(43, 47, 52)},
      {"window background, bottom right", {1036, 341}, QColor(43, 47, 52)},
      {"window background between the settings and the log",
       {(socks.right() + log.left()) / 2, 200},
       QColor(43, 47, 52)},
      {"window background between the groups",
       {200, (socks.bottom() + server.top()) / 2},
       QColor(43, 47, 52)},
      {"lamp: red", lamp.topLeft() + QPoint(2, 2), QColor(255, 0, 0)},
      {"lamp: red, lower right", lamp.bottomRight() - QPoint(2, 2), QColor(255, 0, 0)},
      {"local port field behind its text",
       {localPort.right() - 5, localPort.center().y()},
       QColor(54, 57, 64)},
      {"proxy port field behind its text",
       {proxyPort.right() - 5, proxyPort.center().y()},
       QColor(54, 57, 64)},
      {"password field (empty)", password.center(), QColor(54, 57, 64)},
      {"picture's tile", picture.topLeft() + QPoint(16, 4), QColor(54, 57, 64)},
      {"client number field, left of its digit",
       {clients.left() + 3, clients.center().y()},
       QColor(54, 57, 64)},
  };
  for (const Pixel& pixel : pixels) {
    SCOPED_TRACE(pixel.what);
    EXPECT_EQ(QColor(image.pixel(pixel.at)), pixel.colour)
        << "at " << pixel.at.x() << "," << pixel.at.y();
  }
  // The lamp's caption is written in black.
  bool black = false;
  for (int y = lamp.top(); y <= lamp.bottom() && !black; ++y) {
    for (int x = lamp.left(); x <= lamp.right() && !black; ++x) {
      black = QColor(image.pixel(x, y)).value() < 60;
    }
  }
  EXPECT_TRUE(black);
}

// The English window, at the same size, beside the Russian one.
TEST(RelayWindowScreenshot, RendersTheEnglishWindow) {
#if defined(OSTREL_SANITIZE_THREAD)
  GTEST_SKIP() << "the toolkit's own image threads are invisible to ThreadSanitizer";
#endif
  ASSERT_TRUE(InstallWindowLanguage(TWindowLanguage::wlEnglish));
  {
    TRelayWindow window;
    const QImage image = SavePicture(window, PicturePath("-en"));
    EXPECT_EQ(image.size(), QSize(1040, 345));
    EXPECT_EQ(QImage(PicturePath("-en")).size(), QSize(1040, 345));
    EXPECT_EQ(window.ServerGroup->title(), QStringLiteral(" Web server settings: "));
  }
  InstallWindowLanguage(TWindowLanguage::wlRussian);
}

// At twice the scale (QT_SCALE_FACTOR=2: the test's own ctest entry sets it) every control
// keeps its place and its text whole, at twice the pixels.
TEST(RelayWindowScreenshot, RendersAtTwiceTheScale) {
#if defined(OSTREL_SANITIZE_THREAD)
  GTEST_SKIP() << "the toolkit's own image threads are invisible to ThreadSanitizer";
#endif
  TRelayWindow window;
  LayOut(window);
  if (window.devicePixelRatioF() != 2.0) {
    GTEST_SKIP() << "runs with QT_SCALE_FACTOR=2";
  }
  const QImage image = SavePicture(window, PicturePath("-scale2"));
  EXPECT_EQ(image.size(), QSize(2080, 690));
  for (const QWidget* control : window.findChildren<QWidget*>()) {
    if (control->objectName().isEmpty() ||
        control->objectName().startsWith(QStringLiteral("qt_"))) {
      continue;
    }
    SCOPED_TRACE(control->objectName().toStdString());
    EXPECT_TRUE(QRect(QPoint(0, 0), window.size()).contains(InWindow(window, control)));
    EXPECT_GE(control->width(), control->minimumSizeHint().width());
  }
}

// Both languages, the server started, one page relayed and its row chosen: the detail pane
// shows what went to the target. The pictures the README shows of a window at work.
TEST(RelayWindowScreenshot, RendersAStartedWindowWithTheDetailOfARequest) {
#if defined(OSTREL_SANITIZE_THREAD)
  GTEST_SKIP() << "the toolkit's own image threads are invisible to ThreadSanitizer";
#endif
  TScriptedTarget target([](const std::string&, int) {
    return TTargetReply{
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 14\r\n"
        "Cache-Control: no-cache\r\n\r\n<p>a page</p>\n",
        false};
  });
  for (const TWindowLanguage language : {TWindowLanguage::wlRussian, TWindowLanguage::wlEnglish}) {
    const bool english = language == TWindowLanguage::wlEnglish;
    SCOPED_TRACE(english ? "English" : "Russian");
    ASSERT_TRUE(InstallWindowLanguage(language));
    {
      TRelayWindow window;
      const std::int32_t port = FreeLoopbackPort();
      window.LocalPortEdit->setText(QString::number(port));
      window.TargetHostEdit->setText(QStringLiteral("127.0.0.1"));
      window.TargetPortEdit->setText(QString::number(target.Port()));
      window.ServerSwitch->setChecked(true);
      auto reply = std::async(std::launch::async, [port] {
        return LoopbackRequest(
            port, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nCookie: session=secret\r\n"
                      "User-Agent: a browser\r\n\r\n");
      });
      ASSERT_TRUE(PumpUntil(
          [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      EXPECT_NE(reply.get().find("a page"), std::string::npos);
      ASSERT_TRUE(PumpUntil([&] { return window.RequestLogTable->rowCount() >= 1; }));
      window.RequestLogTable->selectRow(window.RequestLogTable->rowCount() - 1);
      ASSERT_TRUE(PumpUntil([&] {
        return window.RequestLogView->DetailText->toPlainText().contains(QStringLiteral("GET"));
      }));
      const QImage image = SavePicture(window, PicturePath(english ? "-en-started" : "-started"));
      EXPECT_EQ(image.size(), QSize(1040, 345));
      window.ServerSwitch->setChecked(false);
    }
  }
  InstallWindowLanguage(TWindowLanguage::wlRussian);
}

}  // namespace
