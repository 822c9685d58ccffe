// How long one complete 600 x 400 frame takes to paint, with Chinese texts in both status parts,
// the working square and a hovered button: the median of many frames against the 4 ms budget,
// beside the floor that any frame pays (a fresh image with the background drawn into it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QGuiApplication>
#include <QPainter>

#include "launch/LauncherState.h"
#include "ui/SplashRenderer.h"
#include "ui/SplashState.h"

namespace {

constexpr double budgetMs = 4.0;
constexpr int frames = 600;

struct Figures {
    double median, p95;
};

// Runs the frame 30 times untimed before taking any sample, so that one-time work in the first
// calls stays out of the figures. The steady clock cannot jump when the system time is set.
Figures measure(const std::function<void()>& frame)
{
    for (int i = 0; i < 30; ++i)
        frame();
    std::vector<double> ms;
    ms.reserve(frames);
    for (int i = 0; i < frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        frame();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // Of 600 samples in ascending order, index 300 is the upper of the two middle ones and index
    // 600 * 95 / 100 = 570 leaves 29 slower ones. Multiplying before dividing keeps the integer
    // index from becoming 0.
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before QGuiApplication is constructed, because Qt chooses its platform plugin
    // there. A platform already set by the caller is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    splashState.backgroundImage = loadImageResource(backgroundResource);
    // The button resources have consecutive numbers, so the position in buttonImages equals the
    // offset from firstButtonResource.
    for (int i = 0; i < buttonImageCount; ++i)
        splashState.buttonImages.push_back(loadImageResource(firstButtonResource + i));
    splashState.windowWidth = splashState.backgroundImage.width();
    splashState.windowHeight = splashState.backgroundImage.height();
    splashState.fadeAlpha = 255;
    splashState.hoverButton = CloseButton;
    launcherState.busyAnimation = 0;
    launcherState.progressPercent = 42;
    launcherState.workingIndicator = true;
    setStatusText(L"正在下載檔案 (3/12)\n");
    setDetailText(L"已下載 512.00 MB / 1.20 GB，下載速度 4.20 MB/s\n剩餘時間：00:04:31");

    // Each frame's width is added to a volatile, so that the compiler cannot treat the painted
    // image as unused.
    volatile int sink = 0;
    const Figures frame = measure([&] { sink = sink + paintSplash().width(); });
    const Figures floor = measure([&] {
        QImage image(600, 400, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        painter.drawImage(QRect(0, 0, 600, 400), splashState.backgroundImage);
        painter.end();
        sink = sink + image.width();
    });

    std::printf("frame-time: paintSplash 600x400, Chinese texts, %d frames\n", frames);
    std::printf("  paintSplash            median %.3f ms   p95 %.3f ms\n", frame.median, frame.p95);
    std::printf("  floor (background only) median %.3f ms   p95 %.3f ms\n", floor.median, floor.p95);
    std::printf("  budget %.1f ms: median / budget = %.2f  (%s)\n", budgetMs, frame.median / budgetMs,
                frame.median < budgetMs ? "within budget" : "OVER BUDGET");
    std::printf("  paintSplash / floor = %.1f x\n", frame.median / floor.median);
    // The exit status lets a script judge the run. Only the median counts, and a median of exactly
    // 4.0 ms already fails; p95 is printed for information.
    return frame.median < budgetMs ? 0 : 1;
}
