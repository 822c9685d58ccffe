#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// The two drawn buttons, as hoverButton and pressedButton name them.
enum SplashButton : int { NoButton = 0, CloseButton = 1, MinimizeButton = 2 };

// Embedded picture resources (":/PNG/<id>"), numbered as the window has always numbered them.
constexpr int backgroundResource = 130;
constexpr int firstButtonResource = 136;  // close normal, hovered, pressed; minimize normal, hovered, pressed
constexpr int buttonImageCount = 6;
constexpr int buttonSize = 20;

// What the window's looks rest on beside LauncherState: size, fade-in opacity, pictures and the
// button states. One instance for the life of the process.
//
// Threads: fadeAlpha and loadingDots are written by loading-dots threads and read by the UI thread;
// everything else belongs to the UI thread.
struct SplashState {
    int windowWidth = 0;
    int windowHeight = 0;
    std::atomic<int> fadeAlpha{0};     // 0..255, the whole window's opacity
    QImage backgroundImage;            // null when the resource is missing or undecodable
    std::vector<QImage> buttonImages;  // entry i is resource 136 + i, null entries draw nothing;
                                       // empty before loading and after the close sequence
    int hoverButton = NoButton;
    int pressedButton = NoButton;     // cleared by the renderer after one frame
    int focusedButton = NoButton;     // the button the keyboard reaches (Tab), drawn with a focus mark
    std::atomic<int> loadingDots{0};  // 0..4 dots appended next

    void resetForTesting();
};

extern SplashState splashState;

// Decodes one embedded picture; null when it is missing or cannot be decoded. Pictures with an
// alpha channel come back premultiplied, ready for fast drawing.
QImage loadImageResource(int id);

// The hit rectangle of a button for a window of the given width (left and top edges included,
// right and bottom excluded), and the button a window point lies in.
QRect buttonRect(int button, int windowWidth);
int buttonAt(QPoint point, int windowWidth);

// Top-left corner that centres a window on a screen: half the screen in whole pixels minus half
// the window, truncated toward zero.
QPoint centredPosition(QSize screen, QSize window);

// UI thread, once the window exists: loads the pictures, sets the window to the background's size,
// centres it on the primary screen and starts the fade at 5. Returns false when there is no
// background picture; the size then stays 0 x 0 and the caller asks the window to close.
bool sizeWindowToBackground(QWidget& window);

// How a loading-dots thread waits between its steps. The default sleeps, and returns early once
// stopLoadingDotsThreads has been called.
using DotsSleep = std::function<void(std::chrono::milliseconds)>;
void sleepUnlessShuttingDown(std::chrono::milliseconds duration);

// The loading-dots thread body: fades the window in (fadeAlpha + 5 every 10 ms up to 255), then
// writes "Loading " with 0 to 4 dots into statusText every 500 ms, while busyAnimation stays set.
// A newer loading-dots thread takes over from an older one, which then ends, so the dots never
// advance twice as fast. Returns 0.
int loadingDotsWorker(const DotsSleep& sleep = sleepUnlessShuttingDown);

// Any thread: starts a loading-dots thread (window creation, and the BitTorrent delivery's
// second loading phase).
void startLoadingDotsThread();

// UI thread, after the event loop: ends and joins every loading-dots thread.
void stopLoadingDotsThreads();
