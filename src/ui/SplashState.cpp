/*
 * Keeps the splash window's shared state, loads its pictures, works out the window and button
 * geometry, and runs the background animation. sizeWindowToBackground fills splashState, whose
 * width then feeds buttonRect and buttonAt. Animation threads run loadingDotsWorker, which changes
 * fadeAlpha and loadingDots through atomics. dotsLock guards the thread list and the shutdown
 * flag, while dotsGeneration lets the newest worker retire older ones.
 */
#include "ui/SplashState.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "launch/LauncherState.h"

// Outside any namespace, as Qt requires; the resources live in a static library, so nothing else
// would pull them into the program.
static void initSplashResources()
{
    Q_INIT_RESOURCE(splash);
}

SplashState splashState;

void SplashState::resetForTesting()
{
    windowWidth = 0;
    windowHeight = 0;
    fadeAlpha = 0;
    backgroundImage = QImage();
    buttonImages.clear();
    hoverButton = NoButton;
    pressedButton = NoButton;
    focusedButton = NoButton;
    loadingDots = 0;
}

QImage loadImageResource(int id)
{
    static std::once_flag once;
    std::call_once(once, initSplashResources);
    QImage image(QStringLiteral(":/PNG/%1").arg(id));
    // Opaque pictures keep their decoded format, and a null image has no alpha channel, so it
    // passes through unchanged.
    if (image.hasAlphaChannel())
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return image;
}

QRect buttonRect(int button, int windowWidth)
{
    switch (button) {
    case CloseButton:
        // At a width of 600 the close button covers x 550 to 569 and the minimize button 520 to
        // 539, leaving a gap that belongs to neither.
        return QRect(windowWidth - 50, 10, buttonSize, buttonSize);
    case MinimizeButton:
        return QRect(windowWidth - 80, 10, buttonSize, buttonSize);
    default:
        return QRect();
    }
}

int buttonAt(QPoint point, int windowWidth)
{
    // QRect::contains includes the last row and column, which belong to the next pixel here.
    for (int button : {CloseButton, MinimizeButton}) {
        const QRect r = buttonRect(button, windowWidth);
        if (point.x() >= r.x() && point.x() < r.x() + r.width() && point.y() >= r.y() && point.y() < r.y() + r.height())
            return button;
    }
    return NoButton;
}

QPoint centredPosition(QSize screen, QSize window)
{
    // The screen half is an integer division, the window half is not: 1367 and 501 give 683 -
    // 250.5 = 432.5, so x is 432. A window larger than the screen gets a negative offset.
    const double x = screen.width() / 2 - window.width() * 0.5;
    const double y = screen.height() / 2 - window.height() * 0.5;
    return QPoint(static_cast<int>(x), static_cast<int>(y));
}

bool sizeWindowToBackground(QWidget& window)
{
    splashState.fadeAlpha = 5;
    splashState.backgroundImage = loadImageResource(backgroundResource);
    splashState.buttonImages.clear();
    // Failed pictures are stored as null images too, so each index keeps its meaning.
    for (int i = 0; i < buttonImageCount; ++i)
        splashState.buttonImages.push_back(loadImageResource(firstButtonResource + i));
    if (splashState.backgroundImage.isNull())
        return false;

    splashState.windowWidth = splashState.backgroundImage.width();
    splashState.windowHeight = splashState.backgroundImage.height();
    const QSize size(splashState.windowWidth, splashState.windowHeight);
    window.setFixedSize(size);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect geometry = screen->geometry();
        window.move(geometry.topLeft() + centredPosition(geometry.size(), size));
    }
    return true;
}

namespace {

std::mutex dotsLock;
std::condition_variable dotsWake;
bool dotsShuttingDown = false;
struct DotsThread {
    std::thread thread;
    // Held by pointer because the thread and the list entry share it, and entries move when the
    // vector grows or is pruned.
    std::shared_ptr<std::atomic<bool>> ended;
};
std::vector<DotsThread> dotsThreads;
std::atomic<int> dotsGeneration{0};

bool shuttingDown()
{
    std::lock_guard guard(dotsLock);
    return dotsShuttingDown;
}

}  // namespace

void sleepUnlessShuttingDown(std::chrono::milliseconds duration)
{
    std::unique_lock guard(dotsLock);
    // The predicate is tested under the lock before waiting, so a shutdown announced earlier ends
    // the wait at once.
    dotsWake.wait_for(guard, duration, [] { return dotsShuttingDown; });
}

int loadingDotsWorker(const DotsSleep& sleep)
{
    // Raising the number makes an older worker fail its next loop test; it may first finish the
    // sleep it is in.
    const int generation = ++dotsGeneration;
    while (launcherState.busyAnimation && dotsGeneration == generation && !shuttingDown()) {
        const int alpha = splashState.fadeAlpha;
        if (alpha < 255) {
            splashState.fadeAlpha = std::min(255, alpha + 5);
            sleep(std::chrono::milliseconds(10));
        } else {
            const int dots = splashState.loadingDots;
            setStatusText(L"Loading " + std::wstring(dots, L'.'));
            // The count runs 0, 1, 2, 3, 4 and then back to 0.
            splashState.loadingDots = dots + 1 > 4 ? 0 : dots + 1;
            sleep(std::chrono::milliseconds(500));
        }
    }
    return 0;
}

void startLoadingDotsThread()
{
    std::lock_guard guard(dotsLock);
    if (dotsShuttingDown)
        return;
    // Threads that have ended are joined here, so the list stays short however often the
    // BitTorrent delivery restarts the animation.
    std::erase_if(dotsThreads, [](DotsThread& t) {
        if (!*t.ended)
            return false;
        // Joining under dotsLock cannot deadlock: ended is set after the worker has returned, when
        // it no longer needs the lock.
        t.thread.join();
        return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    dotsThreads.push_back({std::thread([ended] {
                               loadingDotsWorker();
                               *ended = true;
                           }),
                           ended});
}

void stopLoadingDotsThreads()
{
    std::vector<DotsThread> threads;
    {
        std::lock_guard guard(dotsLock);
        dotsShuttingDown = true;
        // The threads are taken out and joined without the lock, because workers need it in
        // shuttingDown and in their sleep.
        threads.swap(dotsThreads);
    }
    dotsWake.notify_all();
    for (DotsThread& t : threads)
        t.thread.join();
    std::lock_guard guard(dotsLock);
    // Cleared only after the joins; earlier, a worker could miss the shutdown and keep running.
    dotsShuttingDown = false;  // lets tests start the animation again
}
