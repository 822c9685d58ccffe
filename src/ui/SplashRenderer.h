#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>

class QPainter;

// UI thread only. Paints one complete frame of the splash window from launcherState and
// splashState, back to front: background, buttons, panel, progress bar, status text, percentage,
// working square, version label. Nothing is kept between frames. Clears pressedButton once its
// look has been drawn. Returns a windowWidth x windowHeight ARGB32 premultiplied image at 96 dpi,
// or a null image while the window has no size.
QImage paintSplash();

// Fills a rectangle with quarter-circle corners of radius 10. Does nothing without a painter.
void fillRoundedRectangle(QPainter* painter, const QColor& colour, const QRect& rect);

// A regular font of the given size in points: Arial where installed, else a metric-compatible
// sans-serif, with a CJK face behind it for the Chinese texts.
QFont createTextFont(double points);

// Length of the determinate bar's fill for a window of the given width.
int determinateBarLength(int windowWidth, int percent);

// The blinking square of one frame: colour channels (blue, green, red, alpha in that order) and
// then the position from five calls of the C library's rand(), which nothing seeds.
struct WorkingSquare {
    QColor colour;
    int x;
};
WorkingSquare nextWorkingSquare();
