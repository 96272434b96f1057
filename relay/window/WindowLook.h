#ifndef RELAY_WINDOW_WINDOWLOOK_H
#define RELAY_WINDOW_WINDOWLOOK_H

#include <QColor>
#include <QFont>
#include <QPixmap>

// Colours of the main window.
inline const QColor kWindowColour(43, 47, 52);    // the window's background
inline const QColor kTextColour(193, 193, 193);   // the window font's colour
inline const QColor kFieldColour(54, 57, 64);     // a valid or normal edit field
inline const QColor kInvalidColour(255, 0, 0);    // an edit field holding an invalid value
inline const QColor kLampOffColour(255, 0, 0);    // the lamp while the server is stopped
inline const QColor kLampOnColour(0, 128, 0);     // the lamp while the server listens
inline const QColor kLampTextColour(0, 0, 0);     // the lamp's caption
inline const QColor kBevelColour(120, 124, 130);  // the line between the proxy columns

// The fonts of the window. The designs it was drawn with (Verdana, MS Sans Serif, Arial
// Narrow) are not on a Debian system; each is mapped here, and only here, to the nearest
// family that Debian installs with its fonts-dejavu-core package.
inline constexpr const char* kVerdanaFamily = "DejaVu Sans";
inline constexpr const char* kSansSerifFamily = "DejaVu Sans";
inline constexpr const char* kNarrowFamily = "DejaVu Sans Condensed";

// The window font: Verdana, 11 pixels high.
QFont WindowFont();
// The group boxes' captions: the window font in bold.
QFont GroupCaptionFont();
// The colon between the target host and port: MS Sans Serif, 13 pixels, bold.
QFont ColonFont();
// The lamp's caption: Arial Narrow, 9 pixels.
QFont LampFont();

// The program's picture (the window's AboutPicture and its icon), drawn at ASize x ASize pixels:
// two nodes on a dark tile joined by a green relay arrow. The same drawing as ostrel.svg.
QPixmap OstrelPicture(int ASize);

#endif  // RELAY_WINDOW_WINDOWLOOK_H
