/*
 * Builds the window's fonts through one helper and paints its picture in layers, where each later
 * shape covers the earlier ones.
 */
#include "relay/window/WindowLook.h"

#include <QPainter>
#include <QPainterPath>

namespace {

QFont PixelFont(const char* AFamily, int APixels, bool ABold) {
  QFont font(QString::fromUtf8(AFamily));
  // A size in pixels, unlike one in points, does not change with the screen's DPI.
  font.setPixelSize(APixels);
  font.setBold(ABold);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace

QFont WindowFont() {
  return PixelFont(kVerdanaFamily, 11, false);
}

QFont GroupCaptionFont() {
  return PixelFont(kVerdanaFamily, 11, true);
}

QFont ColonFont() {
  return PixelFont(kSansSerifFamily, 13, true);
}

QFont LampFont() {
  return PixelFont(kNarrowFamily, 9, false);
}

QPixmap OstrelPicture(int ASize) {
  QPixmap pixmap(ASize, ASize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 32 x 32 grid, as ostrel.svg.
  painter.scale(ASize / 32.0, ASize / 32.0);
  // Pen widths are scaled as well: at ASize 64 the factor is 2, so 1.5 becomes 3 pixels.
  painter.setPen(QPen(QColor(193, 193, 193), 1.5));
  painter.setBrush(QColor(54, 57, 64));
  painter.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  // The arrow from the browser's node to the target's.
  QPainterPath arc;
  arc.moveTo(9, 20);
  arc.cubicTo(11, 9, 21, 9, 23, 17);
  // An open path is filled too, so the tile's brush must go before the arc is drawn.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(46, 170, 70), 2.5, Qt::SolidLine, Qt::RoundCap));
  painter.drawPath(arc);
  QPainterPath head;
  head.moveTo(19.5, 15.5);
  head.lineTo(24, 19.5);
  head.lineTo(26, 13.5);
  head.closeSubpath();
  // Without this the arc's wide green pen would also outline the head and both nodes.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(46, 170, 70));
  painter.drawPath(head);
  // The two nodes.
  painter.setBrush(QColor(193, 193, 193));
  painter.drawEllipse(QPointF(8, 23), 3.5, 3.5);
  painter.setBrush(QColor(230, 80, 60));
  painter.drawEllipse(QPointF(24, 23), 3.5, 3.5);
  return pixmap;
}
