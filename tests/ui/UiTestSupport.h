#pragma once

#include <QColor>
#include <QImage>

#include "support/Sandbox.h"

class QApplication;

// The one QApplication of a ui test process, on the offscreen platform unless QT_QPA_PLATFORM
// names another.
QApplication& qtApp();

// A Sandbox with a fresh splash state and the Qt application in place.
class SplashSandbox : public Sandbox {
protected:
    SplashSandbox() { qtApp(); }  // before any widget member of a derived fixture
    void SetUp() override;
    void TearDown() override;
};

// True when every channel of the pixel is within tolerance of the colour (alpha ignored).
bool near(QRgb pixel, QColor expected, int tolerance = 2);
// The colour that source-over gives for a translucent colour on an opaque one.
QColor over(QColor top, QColor bottom);
// True when some pixel in the rectangle differs from the colour by more than the tolerance.
bool hasInk(const QImage& image, const QRect& area, QColor paper, int tolerance = 8);
