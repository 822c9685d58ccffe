#include "ui/SplashRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTextOption>

#include "common/Format.h"
#include "launch/LauncherState.h"
#include "ui/SplashState.h"

namespace {

constexpr int dotsPerMeterAt96Dpi = 3780;

// Which image of the table a button shows, or -1 for none.
struct ButtonLooks {
    int close;
    int minimize;
};

ButtonLooks buttonLooks(int pressed, int hover)
{
    // Images: 0..2 close normal/hovered/pressed, 3..5 minimize normal/hovered/pressed.
    if (pressed == CloseButton)
        return {2, 3};
    if (pressed == MinimizeButton)
        return {0, 5};
    if (pressed != NoButton)
        return {-1, -1};
    if (hover == CloseButton)
        return {1, 3};
    if (hover == MinimizeButton)
        return {0, 4};
    return {0, 3};
}

void drawButton(QPainter& painter, int look, QPoint at)
{
    if (look < 0 || look >= static_cast<int>(splashState.buttonImages.size()))
        return;
    const QImage& image = splashState.buttonImages[look];
    if (!image.isNull())
        painter.drawImage(at, image);  // at its pixel size, so it covers exactly its hit rectangle
}

// A ring two pixels around the button, white inside dark, so that it shows on any artwork.
void drawFocusMark(QPainter& painter, const QRect& button)
{
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0, 0, 0, 200), 1));
    painter.drawRect(button.adjusted(-3, -3, 2, 2));
    painter.setPen(QPen(QColor(255, 255, 255), 1));
    painter.drawRect(button.adjusted(-2, -2, 1, 1));
    painter.restore();
}

// Lines start at the box's left edge and top, wrap at its right edge (between words where
// possible, anywhere in a word too long for a line) and are clipped to the box.
void drawText(QPainter& painter, const QRect& box, double points, QRgb colour, const QString& text)
{
    painter.setFont(createTextFont(points));
    painter.setPen(QColor::fromRgba(colour));
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    painter.save();
    painter.setClipRect(box);
    painter.drawText(QRectF(box), text, option);
    painter.restore();
}

// The version label's layout box: at (W - 100, H - 13) where its line fits there, else moved up
// and left just far enough that the whole line lies inside the window. The line is as high as the
// tallest of the fonts it draws with (the Chinese characters come from a CJK face, whose line is
// often taller than 13 pixels at 8 points).
QRect versionLabelBox(const QPaintDevice& device, int W, int H, const QFont& font, const QString& text)
{
    QTextLayout layout(text, font, &device);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(W - 20);
    layout.endLayout();
    const int height = static_cast<int>(std::ceil(line.height()));
    const int width = static_cast<int>(std::ceil(line.naturalTextWidth()));
    return QRect(std::min(W - 100, W - width), std::min(H - 13, H - height), W - 20, 20);
}

}  // namespace

void fillRoundedRectangle(QPainter* painter, const QColor& colour, const QRect& rect)
{
    if (!painter)
        return;
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), 10, 10);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(path, colour);
    painter->restore();
}

QFont createTextFont(double points)
{
    QFont font;
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("WenQuanYi Micro Hei")});
    font.setStyleHint(QFont::SansSerif);
    font.setWeight(QFont::Normal);
    font.setStyle(QFont::StyleNormal);
    font.setPointSizeF(points);
    return font;
}

int determinateBarLength(int windowWidth, int percent)
{
    return static_cast<int>(static_cast<float>(windowWidth - 35) / 100.0f * static_cast<float>(percent));
}

WorkingSquare nextWorkingSquare()
{
    const int blue = 100 + std::rand() % 150;
    const int green = 100 + std::rand() % 150;
    const int red = 100 + std::rand() % 150;
    const int alpha = 100 + std::rand() % 150;
    const int x = (std::rand() % 2 != 0) ? 30 : 15;
    return {QColor(red, green, blue, alpha), x};
}

QImage paintSplash()
{
    const int W = splashState.windowWidth;
    const int H = splashState.windowHeight;
    if (W <= 0 || H <= 0)
        return QImage();

    QImage frame(W, H, QImage::Format_ARGB32_Premultiplied);
    frame.setDotsPerMeterX(dotsPerMeterAt96Dpi);  // fonts are sized in points: 12 pt is 16 pixels
    frame.setDotsPerMeterY(dotsPerMeterAt96Dpi);
    frame.fill(Qt::transparent);
    QPainter painter(&frame);

    if (!splashState.backgroundImage.isNull()) {
        painter.drawImage(QRect(0, 0, W, H), splashState.backgroundImage);
        const ButtonLooks looks = buttonLooks(splashState.pressedButton, splashState.hoverButton);
        drawButton(painter, looks.close, buttonRect(CloseButton, W).topLeft());
        drawButton(painter, looks.minimize, buttonRect(MinimizeButton, W).topLeft());
        splashState.pressedButton = NoButton;
        if (splashState.focusedButton != NoButton)
            drawFocusMark(painter, buttonRect(splashState.focusedButton, W));
    }

    fillRoundedRectangle(&painter, QColor::fromRgba(0xFFFFFFFF), QRect(10, H - 105, W - 20, 100));
    painter.fillRect(QRect(15, H - 25, W - 35, 10), QColor::fromRgba(0x80646464));
    const QColor fill = QColor::fromRgba(0x80000000);
    const int percent = launcherState.progressPercent;
    if (launcherState.busyAnimation) {
        painter.fillRect(QRect(launcherState.busyBarX, H - 25, 100, 10), fill);
    } else {
        const int length = determinateBarLength(W, percent);
        if (length > 0)
            painter.fillRect(QRect(15, H - 25, length, 10), fill);
    }

    std::wstring status, detail;
    copyTexts(status, detail);
    drawText(painter, QRect(10, H - 90, W - 10, 80), 12, 0xFF000000,
             QString::fromStdWString(detail.empty() ? status : status + detail));
    drawText(painter, QRect(W - 60, H - 40, W - 10, 20), 10, 0xFF000000,
             QString::fromStdString(integerText(percent) + " %"));

    if (launcherState.workingIndicator) {
        const WorkingSquare square = nextWorkingSquare();
        painter.fillRect(QRect(square.x, H - 45, 10, 10), square.colour);
    }

    const QString version = QCoreApplication::translate("SplashRenderer", "版本: v 1.12.20");
    drawText(painter, versionLabelBox(frame, W, H, createTextFont(8), version), 8, 0xFF808080, version);
    return frame;
}
