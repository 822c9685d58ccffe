#include "ui/SplashWindow.h"

#include <utility>

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "ui/SplashRenderer.h"
#include "ui/SplashState.h"

SplashWindow::SplashWindow(std::function<void()> onCloseRequest)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), onCloseRequest_(std::move(onCloseRequest))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    repaintTimer_.setInterval(33);
    repaintTimer_.setTimerType(Qt::PreciseTimer);
    connect(&repaintTimer_, &QTimer::timeout, this, &SplashWindow::tick);
    applyOpacity();
}

void SplashWindow::startRepaintTimer()
{
    repaintTimer_.start();
}

void SplashWindow::applyOpacity()
{
    const int alpha = splashState.fadeAlpha;
    if (alpha == shownAlpha_)
        return;
    shownAlpha_ = alpha;
    setWindowOpacity(alpha / 255.0);
}

void SplashWindow::tick()
{
    applyOpacity();
    update();
}

void SplashWindow::postCloseRequest()
{
    QMetaObject::invokeMethod(
        this, [this] { onCloseRequest_(); }, Qt::QueuedConnection);
}

void SplashWindow::paintEvent(QPaintEvent*)
{
    const QImage frame = paintSplash();
    if (frame.isNull())
        return;
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, frame);
}

void SplashWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (manualDrag_) {
        move(event->globalPosition().toPoint() - dragOffset_);
        return;
    }
    // The hover look stays as it is when the pointer leaves the window: only moves over the
    // window change it.
    splashState.hoverButton = buttonAt(event->position().toPoint(), splashState.windowWidth);
    if (splashState.hoverButton != NoButton)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

void SplashWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int button = buttonAt(event->position().toPoint(), splashState.windowWidth);
    if (button != NoButton) {
        setCursor(Qt::PointingHandCursor);
        press(button);
        return;
    }
    splashState.pressedButton = NoButton;
    if (windowHandle() && !windowHandle()->startSystemMove()) {
        manualDrag_ = true;
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
}

void SplashWindow::press(int button)
{
    splashState.pressedButton = button;
    if (button == CloseButton)
        postCloseRequest();  // on the press, not on the release
    else if (button == MinimizeButton)
        showMinimized();
}

bool SplashWindow::focusNextPrevChild(bool next)
{
    // Left to right: minimise, then close; Tab goes on round, Shift+Tab back.
    const int first = next ? MinimizeButton : CloseButton;
    const int second = next ? CloseButton : MinimizeButton;
    splashState.focusedButton = splashState.focusedButton == first ? second : first;
    update();
    return true;
}

void SplashWindow::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
        splashState.focusedButton != NoButton && !event->isAutoRepeat()) {
        press(splashState.focusedButton);
        return;
    }
    QWidget::keyPressEvent(event);
}

void SplashWindow::focusOutEvent(QFocusEvent* event)
{
    // The mark shows where the keyboard acts, and it acts nowhere while the window lacks the focus.
    splashState.focusedButton = NoButton;
    QWidget::focusOutEvent(event);
}

void SplashWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        manualDrag_ = false;
}

void SplashWindow::closeEvent(QCloseEvent* event)
{
    // The window is never destroyed by a close request; the close sequence ends the program.
    event->ignore();
    postCloseRequest();
}
