#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/SplashRenderer.h"
#include "ui/SplashState.h"
#include "ui/SplashWindow.h"

namespace {

class SplashWindowTest : public SplashSandbox {
protected:
    void SetUp() override
    {
        SplashSandbox::SetUp();
        ASSERT_TRUE(sizeWindowToBackground(window));
        window.show();
        QApplication::processEvents();
    }

    void send(QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::NoButton)
    {
        const QPoint global = window.mapToGlobal(at);
        QMouseEvent event(type, QPointF(at), QPointF(global), button,
                          type == QEvent::MouseMove ? Qt::MouseButtons(Qt::NoButton) : Qt::MouseButtons(button),
                          Qt::NoModifier);
        QApplication::sendEvent(&window, &event);
    }

    int closeRequests = 0;
    SplashWindow window{[this] { ++closeRequests; }};
};

TEST_F(SplashWindowTest, HoverFollowsThePointerAndKeepsItsLookOutsideTheButtons)
{
    struct Case {
        QPoint at;
        int hover;
        Qt::CursorShape cursor;
    };
    const Case cases[] = {
        {{555, 15}, CloseButton, Qt::PointingHandCursor},
        {{570, 15}, NoButton, Qt::ArrowCursor},  // x = W - 30
        {{525, 29}, MinimizeButton, Qt::PointingHandCursor},
        {{300, 200}, NoButton, Qt::ArrowCursor},
    };
    for (const Case& c : cases) {
        send(QEvent::MouseMove, c.at);
        EXPECT_EQ(splashState.hoverButton, c.hover) << c.at.x();
        EXPECT_EQ(window.cursor().shape(), c.cursor) << c.at.x();
    }
}

TEST_F(SplashWindowTest, CloseButtonAsksForTheCloseSequenceOnThePress)
{
    send(QEvent::MouseButtonPress, {555, 15}, Qt::LeftButton);
    EXPECT_EQ(splashState.pressedButton, CloseButton);
    EXPECT_EQ(closeRequests, 0);  // posted, not run inside the mouse handler
    QApplication::processEvents();
    EXPECT_EQ(closeRequests, 1);

    // The window manager's close takes the same path and leaves the window in place.
    window.close();
    QApplication::processEvents();
    EXPECT_EQ(closeRequests, 2);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(SplashWindowTest, MinimizeButtonMinimizes)
{
    send(QEvent::MouseButtonPress, {525, 15}, Qt::LeftButton);
    EXPECT_EQ(splashState.pressedButton, MinimizeButton);
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
    EXPECT_EQ(closeRequests, 0);
}

TEST_F(SplashWindowTest, PressOutsideTheButtonsDragsTheWindow)
{
    // x = W - 30 is just right of the close button: a drag, not a close.
    const QPoint start = window.pos();
    send(QEvent::MouseButtonPress, {570, 15}, Qt::LeftButton);
    EXPECT_EQ(splashState.pressedButton, NoButton);
    EXPECT_EQ(closeRequests, 0);
    // The offscreen platform has no window manager to run the move, so the window moves itself.
    send(QEvent::MouseMove, {570 + 15, 15 + 10});
    EXPECT_EQ(window.pos(), start + QPoint(15, 10));
    send(QEvent::MouseButtonRelease, {585, 25}, Qt::LeftButton);
    send(QEvent::MouseMove, {100, 100});
    EXPECT_EQ(window.pos(), start + QPoint(15, 10));
}

// Tab and Shift+Tab move a focus mark between the two buttons, drawn around the marked one; Enter
// and Space press it as a click does.
TEST_F(SplashWindowTest, TheKeyboardReachesAndPressesBothButtons)
{
    auto key = [&](int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(QEvent::KeyPress, code, modifiers);
        QApplication::sendEvent(&window, &event);
    };
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        int focused;
    } steps[] = {
        {Qt::Key_Tab, Qt::NoModifier, MinimizeButton},        {Qt::Key_Tab, Qt::NoModifier, CloseButton},
        {Qt::Key_Tab, Qt::NoModifier, MinimizeButton},        {Qt::Key_Backtab, Qt::ShiftModifier, CloseButton},
        {Qt::Key_Backtab, Qt::ShiftModifier, MinimizeButton},
    };
    for (const auto& step : steps) {
        key(step.key, step.modifiers);
        EXPECT_EQ(splashState.focusedButton, step.focused);
    }
    // The mark: white two pixels outside the marked button, nothing around the other.
    const QImage frame = paintSplash();
    const QRect minimise = buttonRect(MinimizeButton, 600), close = buttonRect(CloseButton, 600);
    EXPECT_TRUE(near(frame.pixel(minimise.left() - 2, minimise.center().y()), QColor(255, 255, 255)));
    EXPECT_TRUE(near(frame.pixel(minimise.right() + 2, minimise.center().y()), QColor(255, 255, 255)));
    EXPECT_FALSE(near(frame.pixel(close.left() - 2, close.center().y()), QColor(255, 255, 255)));

    key(Qt::Key_Space);
    EXPECT_EQ(splashState.pressedButton, MinimizeButton);
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
    window.showNormal();
    key(Qt::Key_Tab);
    key(Qt::Key_Return);
    EXPECT_EQ(splashState.pressedButton, CloseButton);
    QApplication::processEvents();
    EXPECT_EQ(closeRequests, 1);
}

TEST_F(SplashWindowTest, OpacityFollowsTheFade)
{
    for (int alpha : {5, 130, 255}) {
        splashState.fadeAlpha = alpha;
        window.tick();
        EXPECT_NEAR(window.windowOpacity(), alpha / 255.0, 0.01) << alpha;
    }
}

}  // namespace
