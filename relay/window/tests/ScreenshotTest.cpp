#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include "relay/window/RelayWindow.h"

namespace {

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
  QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(image.size(), QSize(1040, 345));

  const QString path = QStringLiteral(OSTREL_SCREENSHOT_PATH);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  ASSERT_TRUE(image.save(path, "PNG"));
  EXPECT_EQ(QImage(path).size(), QSize(1040, 345));

  struct Pixel {
    const char* what;
    QPoint at;
    QColor colour;
  };
  // Group boxes start at (16,16) and (16,152); the controls are placed inside them.
  const Pixel pixels[] = {
      {"window background, top left", {3, 3}, QColor(43, 47, 52)},
      {"window background, bottom right", {1036, 341}, QColor(43, 47, 52)},
      {"window background between the settings and the log", {393, 200}, QColor(43, 47, 52)},
      {"window background between the groups", {200, 144}, QColor(43, 47, 52)},
      {"lamp: red", {16 + 292 + 2, 152 + 85 + 2}, QColor(255, 0, 0)},
      {"lamp: red, lower right", {16 + 292 + 19, 152 + 85 + 19}, QColor(255, 0, 0)},
      {"local port field behind its text", {16 + 230 + 36, 152 + 85 + 10}, QColor(54, 57, 64)},
      {"proxy port field behind its text", {16 + 100 + 36, 16 + 85 + 10}, QColor(54, 57, 64)},
      {"password field (empty)", {16 + 280 + 40, 16 + 85 + 10}, QColor(54, 57, 64)},
      {"picture's tile", {16 + 325 + 16, 152 + 79 + 4}, QColor(54, 57, 64)},
      {"client number field, left of its digit",
       {16 + 230 + 3, 152 + 117 + 10},
       QColor(54, 57, 64)},
  };
  for (const Pixel& pixel : pixels) {
    SCOPED_TRACE(pixel.what);
    EXPECT_EQ(QColor(image.pixel(pixel.at)), pixel.colour)
        << "at " << pixel.at.x() << "," << pixel.at.y();
  }
  // The lamp's caption is written in black.
  bool black = false;
  for (int y = 152 + 85; y < 152 + 85 + 21 && !black; ++y) {
    for (int x = 16 + 292; x < 16 + 292 + 21 && !black; ++x) {
      black = QColor(image.pixel(x, y)).value() < 60;
    }
  }
  EXPECT_TRUE(black);
}

}  // namespace
