/*
 * Gives ui tests one process-wide QApplication, a splash state reset around each test, and pixel
 * comparisons, where hasInk counts a pixel as ink when near rejects it.
 */
#include "UiTestSupport.h"

#include <cstdlib>

#include <QApplication>

#include "ui/LeakSuppressions.h"
#include "ui/SplashState.h"

VOXANE_QT_LEAK_SUPPRESSIONS

QApplication& qtApp()
{
    // QApplication refers to argc and argv for its whole life, so they are static.
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    // Must come before the constructor, which picks the platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);  // lives until the process ends
    return *app;
}

void SplashSandbox::SetUp()
{
    Sandbox::SetUp();
    qtApp();
    splashState.resetForTesting();
}

void SplashSandbox::TearDown()
{
    splashState.resetForTesting();
    Sandbox::TearDown();
}

bool near(QRgb pixel, QColor expected, int tolerance)
{
    return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
           std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

QColor over(QColor top, QColor bottom)
{
    const double a = top.alphaF();
    // Adding 0.5 rounds to nearest: 204 over 0 at alpha 0.2 gives 40.8, stored as 41.
    auto channel = [a](int t, int b) { return static_cast<int>(t * a + b * (1 - a) + 0.5); };
    return QColor(channel(top.red(), bottom.red()), channel(top.green(), bottom.green()),
                  channel(top.blue(), bottom.blue()));
}

bool hasInk(const QImage& image, const QRect& area, QColor paper, int tolerance)
{
    // QRect's bottom and right are inclusive, hence <=; an empty rectangle yields false.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!near(image.pixel(x, y), paper, tolerance))
                return true;
    return false;
}
