#pragma once

#include <functional>

#include <QPoint>
#include <QTimer>
#include <QWidget>

// The splash window: frameless, no child widgets, every pixel painted by paintSplash. Repaints
// every 33 ms and follows fadeAlpha with its window opacity. The close button, the window
// manager's close and (through the shell) newer copies all lead to onCloseRequest, posted so that
// it runs from the event loop. The keyboard reaches both buttons too: Tab and Shift+Tab move a
// focus mark between them, Enter and Space press the marked one. UI thread only.
class SplashWindow : public QWidget {
    Q_OBJECT
public:
    explicit SplashWindow(std::function<void()> onCloseRequest);

    // Starts the 33 ms repaint.
    void startRepaintTimer();

    // One repaint-timer step: apply fadeAlpha to the window opacity and schedule a new frame.
    void tick();

    // Asks for the close sequence from the event loop.
    void postCloseRequest();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void applyOpacity();
    void press(int button);

    std::function<void()> onCloseRequest_;
    QTimer repaintTimer_;
    int shownAlpha_ = -1;
    bool manualDrag_ = false;  // the window system cannot move the window for us
    QPoint dragOffset_;
};
