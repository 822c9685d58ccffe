/*
 * Checks the splash window's geometry, its embedded pictures and the worker that animates the
 * loading text. Hit testing and centring are plain functions tried with tables of values.
 * loadingDotsWorker can be given the function it pauses with, so tests replace the sleep: one
 * records the steps and clears busyAnimation to end the loop, another parks two workers to fix
 * their order. The worker's progress shows in the global splashState and in the status text, which
 * status() reads back.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "launch/LauncherState.h"
#include "support/Wait.h"
#include "ui/SplashState.h"

using namespace std::chrono_literals;

namespace {

std::wstring status()
{
    // copyTexts fills two strings; the tests here need the first one alone.
    std::wstring s, d;
    copyTexts(s, d);
    return s;
}

TEST(SplashGeometry, HitRectanglesIncludeTheirTopLeftEdgesOnly)
{
    const int W = 600;
    struct Case {
        int x, y, button;
    };
    // With a width of 600 the close rectangle is x 550 to 569 and y 10 to 29, and the minimize one
    // x 520 to 539 in the same rows. Column 570 and row 30 are already outside, and columns 540 to
    // 549 between the two belong to neither.
    const Case cases[] = {
        {W - 50, 10, CloseButton},    {W - 31, 29, CloseButton},    {W - 30, 10, NoButton},
        {W - 30, 20, NoButton},       {W - 50, 30, NoButton},       {W - 50, 9, NoButton},
        {W - 80, 10, MinimizeButton}, {W - 61, 29, MinimizeButton}, {W - 60, 15, NoButton},
        {W - 51, 15, NoButton},       {W - 81, 15, NoButton},       {300, 200, NoButton},
    };
    for (const Case& c : cases)
        EXPECT_EQ(buttonAt(QPoint(c.x, c.y), W), c.button) << c.x << "," << c.y;
    EXPECT_EQ(buttonAt(QPoint(1000 - 40, 15), 1000), CloseButton);  // the rectangles follow the width
}

TEST(SplashGeometry, WindowIsCentredByTruncation)
{
    struct Case {
        QSize screen, window;
        QPoint at;
    };
    // Halving the difference of the sizes in one go would not do: (1921 - 601) / 2 is 660, but the
    // screen is first halved to a whole 960, which leads to 659. In the last case rounding down
    // would give -51.
    const Case cases[] = {
        {{1920, 1080}, {600, 400}, {660, 340}},
        {{1366, 768}, {600, 400}, {383, 184}},
        {{1921, 1081}, {601, 401}, {659, 339}},  // 960 - 300.5 = 659.5
        {{500, 300}, {601, 401}, {-50, -50}},    // -50.5 truncates toward zero
    };
    for (const Case& c : cases)
        EXPECT_EQ(centredPosition(c.screen, c.window), c.at) << c.screen.width() << "x" << c.screen.height();
}

class SplashResources : public SplashSandbox {};

TEST_F(SplashResources, EmbeddedPicturesHaveTheirSizesAndColours)
{
    const QImage background = loadImageResource(backgroundResource);
    EXPECT_EQ(background.size(), QSize(600, 400));
    // An id without an embedded picture gives a null image.
    EXPECT_TRUE(loadImageResource(131).isNull());

    // Background at the top edge, foreground at the cross's middle or on the bar.
    const QColor pink(235, 172, 180), red(220, 54, 74), lightGrey(160, 160, 160), darkGrey(81, 81, 81),
        midGrey(103, 103, 103);
    struct Case {
        int id;
        QPoint foregroundAt;
        QColor foreground, background;
    };
    // The ids run in two groups of three, each in the order red, dark grey, mid grey: the colours
    // the renderer tests expect for the normal, hovered and pressed looks.
    const Case cases[] = {
        {136, {10, 10}, pink, red}, {137, {10, 10}, lightGrey, darkGrey}, {138, {10, 10}, lightGrey, midGrey},
        {139, {10, 13}, pink, red}, {140, {10, 13}, lightGrey, darkGrey}, {141, {10, 13}, lightGrey, midGrey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QImage button = loadImageResource(c.id).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(button.size(), QSize(20, 20));
        EXPECT_TRUE(near(button.pixel(10, 3), c.background, 1));
        EXPECT_EQ(qAlpha(button.pixel(10, 3)), 255);
        EXPECT_TRUE(near(button.pixel(c.foregroundAt), c.foreground, 12));
    }
}

TEST_F(SplashResources, SizingLoadsThePicturesAndCentresTheWindow)
{
    QWidget window;
    ASSERT_TRUE(sizeWindowToBackground(window));
    EXPECT_EQ(splashState.windowWidth, 600);
    EXPECT_EQ(splashState.windowHeight, 400);
    // The fade begins here; the worker's first step raises 5 to 10.
    EXPECT_EQ(splashState.fadeAlpha, 5);
    ASSERT_EQ(splashState.buttonImages.size(), 6u);
    for (const QImage& image : splashState.buttonImages)
        EXPECT_EQ(image.size(), QSize(20, 20));
    EXPECT_EQ(window.size(), QSize(600, 400));
    // The primary screen need not start at 0,0 on a desktop with several screens, hence the added
    // top left corner below.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(window.pos(), screen.topLeft() + centredPosition(screen.size(), QSize(600, 400)));
}

class LoadingDots : public SplashSandbox {};

TEST_F(LoadingDots, FadesInThenCyclesTheDots)
{
    splashState.fadeAlpha = 5;
    struct Step {
        int alpha;
        std::wstring text;
        std::chrono::milliseconds pause;
    };
    std::vector<Step> steps;
    // Going from 10 to 255 in steps of 5 makes 50 pauses. Seven dot steps are enough to see the
    // text start over after four dots.
    const int fadeSteps = 50, dotSteps = 7;
    // The callback runs on this thread in place of the sleep, so the test takes no real time and
    // can read the state between two steps.
    loadingDotsWorker([&](std::chrono::milliseconds pause) {
        steps.push_back({splashState.fadeAlpha, status(), pause});
        // Cleared during the 57th pause, the flag ends the worker when that pause returns, so no
        // further step is recorded.
        if (steps.size() == fadeSteps + dotSteps)
            launcherState.busyAnimation = 0;
    });

    ASSERT_EQ(steps.size(), static_cast<size_t>(fadeSteps + dotSteps));
    for (int i = 0; i < fadeSteps; ++i) {
        EXPECT_EQ(steps[i].alpha, 10 + 5 * i);
        EXPECT_EQ(steps[i].pause, 10ms);
        // The text stays empty until the fade is complete.
        EXPECT_EQ(steps[i].text, L"");
    }
    const std::wstring dots[] = {L"Loading ",     L"Loading .", L"Loading ..", L"Loading ...",
                                 L"Loading ....", L"Loading ",  L"Loading ."};
    for (int i = 0; i < dotSteps; ++i) {
        EXPECT_EQ(steps[fadeSteps + i].text, dots[i]);
        EXPECT_EQ(steps[fadeSteps + i].pause, 500ms);
        EXPECT_EQ(steps[fadeSteps + i].alpha, 255);
    }
    // Seven steps from zero show 0, 1, 2, 3, 4, 0 and 1 dots, which leaves 2 as the next count.
    EXPECT_EQ(splashState.loadingDots, 2);  // a later animation continues from here
}

TEST_F(LoadingDots, EndsOnceBusyIsClearWithoutAnotherStep)
{
    // Full alpha skips the fade, so a worker's first pause would already be a dot step.
    splashState.fadeAlpha = 255;
    launcherState.busyAnimation = 0;
    int sleeps = 0;
    loadingDotsWorker([&](std::chrono::milliseconds) { ++sleeps; });
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(status(), L"");

    // A real thread ends within one step of the flag being cleared.
    launcherState.busyAnimation = 1;
    auto done = std::async(std::launch::async, [] { return loadingDotsWorker(); });
    waitFor([] { return !status().empty(); }, 10s);
    // The first call took no step, so the count still stands at zero dots.
    EXPECT_EQ(status(), L"Loading ");
    launcherState.busyAnimation = 0;
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
}

// A second animation started while an older thread is still asleep takes over: the older thread
// ends instead of advancing the dots a second time.
TEST_F(LoadingDots, NewerThreadTakesOver)
{
    splashState.fadeAlpha = 255;
    std::mutex lock;
    std::condition_variable changed;
    int sleeping = 0;
    bool releaseOlder = false, releaseNewer = false;
    // Builds a pause that blocks until its own flag is set. The flag is cleared on waking, so one
    // release lets its worker go on once; a further pause would park it again.
    auto parkUntil = [&](bool& release) {
        return [&](std::chrono::milliseconds) {
            std::unique_lock guard(lock);
            ++sleeping;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
            release = false;
            --sleeping;
        };
    };
    auto waitSleeping = [&](int n) {
        std::unique_lock guard(lock);
        // False if the count has not become n within five seconds.
        return changed.wait_for(guard, 5s, [&] { return sleeping == n; });
    };

    auto older = std::async(std::launch::async, [&] { return loadingDotsWorker(parkUntil(releaseOlder)); });
    ASSERT_TRUE(waitSleeping(1));
    auto newer = std::async(std::launch::async, [&] { return loadingDotsWorker(parkUntil(releaseNewer)); });
    ASSERT_TRUE(waitSleeping(2));
    // The older worker wrote the text without dots; the newer one went on from the shared count
    // and added the first.
    EXPECT_EQ(status(), L"Loading .");

    {
        std::lock_guard guard(lock);
        releaseOlder = true;
    }
    // Wakes both workers, but the newer one finds its own flag unset and stays parked.
    changed.notify_all();
    EXPECT_EQ(older.wait_for(5s), std::future_status::ready);  // busyAnimation is still set
    EXPECT_EQ(status(), L"Loading .");

    // Must come before the release: with the flag still set, the newer worker would draw another
    // step and park again, its release used up.
    launcherState.busyAnimation = 0;
    {
        std::lock_guard guard(lock);
        releaseNewer = true;
    }
    changed.notify_all();
    EXPECT_EQ(newer.wait_for(5s), std::future_status::ready);
}

TEST_F(LoadingDots, StopEndsEveryThreadAtOnce)
{
    splashState.fadeAlpha = 255;
    startLoadingDotsThread();
    startLoadingDotsThread();
    // The animation has drawn its first dots and sleeps in a 500 ms step, which the stop must not
    // wait out; the short pause lets the second thread reach its step too.
    ASSERT_TRUE(waitFor([] { return !status().empty(); }, 10s));
    // About 450 ms of the step remain after this pause, so a stop that waited them out would miss
    // the 400 ms limit.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    stopLoadingDotsThreads();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);  // not a full 500 ms step
    // The busy flag is untouched, so the threads did not end because of it.
    EXPECT_EQ(launcherState.busyAnimation, 1);
}

}  // namespace
