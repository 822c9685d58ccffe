/*
 * Paints splash frames into images and compares single pixels with colours worked out beforehand.
 * The fixture fills the global splashState with a flat background, the button pictures and a 600 x
 * 400 window size; a test then sets the part of splashState or launcherState it is about and calls
 * paintSplash. Painting also changes state: it clears a pending press and, with the working
 * indicator on, draws from the C random generator. The tests therefore set the press, or seed the
 * generator, again before a frame that depends on it.
 */
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "launch/LauncherState.h"
#include "ui/SplashRenderer.h"
#include "ui/SplashState.h"

namespace {

const QColor white(255, 255, 255);
const QColor picture(40, 90, 150);  // a plain background, so every blend is known
// These colours build on each other from top to bottom, the order in which the globals of one file
// are initialised, so the lines must not be swapped. With the usual blend, grey 100 at alpha 128
// over white gives about 177 per channel, and black at alpha 128 over that about 88.
const QColor track = over(QColor(100, 100, 100, 128), white);
const QColor fillOnTrack = over(QColor(0, 0, 0, 128), track);
const QColor fillOnPanel = over(QColor(0, 0, 0, 128), white);
const QColor fillOnPicture = over(QColor(0, 0, 0, 128), picture);
const QColor red(220, 54, 74), darkGrey(81, 81, 81), midGrey(103, 103, 103);
constexpr int barY = 380;  // a row through the bar, which spans y 375 to 384

class SplashRenderer : public SplashSandbox {
protected:
    void SetUp() override
    {
        SplashSandbox::SetUp();
        QImage background(600, 400, QImage::Format_RGB32);
        background.fill(picture);
        splashState.backgroundImage = background;
        for (int i = 0; i < buttonImageCount; ++i)
            splashState.buttonImages.push_back(loadImageResource(firstButtonResource + i));
        // Without a size paintSplash returns a null image, as the last test checks.
        splashState.windowWidth = 600;
        splashState.windowHeight = 400;
        setStatusText(L"Loading ");
    }
};

TEST_F(SplashRenderer, PanelTrackAndDeterminateBar)
{
    // Zero selects the proportional bar; the next test sets 1 to get the busy block.
    launcherState.busyAnimation = 0;
    struct Case {
        int percent;
        int length;
    };
    // At width 600 the full bar is 565 pixels long; 42 percent of that is 237.3, cut to 237.
    // Starting at x 15, the fill then covers 15 to 251, and 252 is the first pixel of bare track.
    for (const Case c : {Case{0, 0}, Case{42, 237}, Case{100, 565}}) {
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(determinateBarLength(600, c.percent), c.length);
        launcherState.progressPercent = c.percent;
        const QImage frame = paintSplash();
        ASSERT_EQ(frame.size(), QSize(600, 400));

        EXPECT_TRUE(near(frame.pixel(300, 300), white));    // panel
        EXPECT_TRUE(near(frame.pixel(20, 305), white));     // inside its rounded corner
        EXPECT_TRUE(near(frame.pixel(10, 295), picture));   // the corner itself is cut away
        EXPECT_TRUE(near(frame.pixel(5, 300), picture));    // left of the panel
        EXPECT_TRUE(near(frame.pixel(300, 397), picture));  // below it

        // At 0 percent there is no filled pixel to sample: 15 + 0 - 1 is 14, left of the track.
        if (c.length > 0) {
            EXPECT_TRUE(near(frame.pixel(15, barY), fillOnTrack));
            EXPECT_TRUE(near(frame.pixel(15 + c.length - 1, barY), fillOnTrack));
        }
        // At 100 percent 15 + 565 is 580, already past the track.
        if (c.length < 565) {
            EXPECT_TRUE(near(frame.pixel(15 + c.length, barY), track));
        }
        EXPECT_TRUE(near(frame.pixel(14, barY), white));   // the track starts at x 15 ...
        EXPECT_TRUE(near(frame.pixel(580, barY), white));  // ... and ends before x 580
        EXPECT_TRUE(near(frame.pixel(300, 374), white));
        EXPECT_TRUE(near(frame.pixel(300, 385), white));
        EXPECT_TRUE(hasInk(frame, QRect(540, 360, 60, 20), white));  // "42 %" and the others
    }
}

// The block covers x 0 to 99 and lies on three backgrounds: the picture up to 9, the panel from 10
// to 14 and the track from 15. The same half-transparent black therefore gives three colours,
// sampled at both ends of each stretch.
TEST_F(SplashRenderer, BusyBlockSpansPicturePanelAndTrackWhateverThePercent)
{
    launcherState.busyAnimation = 1;
    // A proportional fill would reach x 251 at this percentage, so the pixel checked there must
    // still be bare track.
    launcherState.progressPercent = 42;
    const QImage frame = paintSplash();
    for (int x : {0, 9})
        EXPECT_TRUE(near(frame.pixel(x, barY), fillOnPicture)) << x;
    for (int x : {10, 14})
        EXPECT_TRUE(near(frame.pixel(x, barY), fillOnPanel)) << x;
    for (int x : {15, 99})
        EXPECT_TRUE(near(frame.pixel(x, barY), fillOnTrack)) << x;
    EXPECT_TRUE(near(frame.pixel(100, barY), track));
    EXPECT_TRUE(near(frame.pixel(251, barY), track));  // no proportional fill behind the block
    EXPECT_TRUE(near(frame.pixel(50, 374), white));
}

TEST_F(SplashRenderer, ButtonLooksFollowTheStateAndAPressLastsOneFrame)
{
    // A point of each button that shows its background colour, away from the cross and the bar.
    const QPoint close(550 + 10, 10 + 3), minimize(520 + 10, 10 + 3);
    struct Case {
        int pressed, hover;
        QColor close, minimize;  // the picture's colour where nothing is drawn
    };
    // A press outranks hovering for both buttons: while one is pressed, the hovered other one
    // keeps its normal red. A pressed value that names neither button, such as 7, leaves both
    // undrawn.
    const Case cases[] = {
        {NoButton, NoButton, red, red},
        {NoButton, CloseButton, darkGrey, red},
        {NoButton, MinimizeButton, red, darkGrey},
        {CloseButton, MinimizeButton, midGrey, red},
        {MinimizeButton, CloseButton, red, midGrey},
        {7, NoButton, picture, picture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pressed " << c.pressed << " hover " << c.hover);
        // Set anew for each case because painting resets it to NoButton.
        splashState.pressedButton = c.pressed;
        splashState.hoverButton = c.hover;
        const QImage frame = paintSplash();
        EXPECT_TRUE(near(frame.pixel(close), c.close));
        EXPECT_TRUE(near(frame.pixel(minimize), c.minimize));
        EXPECT_EQ(splashState.pressedButton, NoButton);
        // Drawn at 20 x 20, exactly over the hit rectangle.
        EXPECT_TRUE(near(frame.pixel(550 + 20, 10 + 10), picture));
        EXPECT_TRUE(near(frame.pixel(550 + 10, 10 + 20), picture));
    }

    splashState.pressedButton = CloseButton;
    splashState.hoverButton = MinimizeButton;
    // This frame shows the press and uses it up, so the next one falls back to the hover look.
    paintSplash();
    const QImage next = paintSplash();
    EXPECT_TRUE(near(next.pixel(close), red));
    EXPECT_TRUE(near(next.pixel(minimize), darkGrey));
}

TEST_F(SplashRenderer, StatusTextJoinsBothPartsWrapsAndIsClippedAtTheBoxBottom)
{
    // Rows 340 to 369 end above the bar, and columns up to 489 stay left of the percentage text,
    // so ink found here comes from wrapped status text.
    const QRect belowFirstLine(10, 340, 480, 30);
    EXPECT_FALSE(hasInk(paintSplash(), belowFirstLine, white));

    std::wstring detail;
    for (int i = 0; i < 40; ++i)
        detail += L"下載中 archive-" + std::to_wstring(i) + L".zip ";
    setDetailText(detail);
    const QImage frame = paintSplash();
    EXPECT_TRUE(hasInk(frame, QRect(10, 310, 590, 20), white));
    EXPECT_TRUE(hasInk(frame, belowFirstLine, white));
    // The layout box ends at y 390: the panel's last rows stay clean (the version label apart).
    EXPECT_FALSE(hasInk(frame, QRect(20, 390, 475, 5), white));

    // A word longer than a line is broken rather than left to run out of the box.
    setDetailText(std::wstring(300, L'x'));
    EXPECT_TRUE(hasInk(paintSplash(), belowFirstLine, white));
}

TEST_F(SplashRenderer, WorkingSquareDrawsFromTheCRandomSequence)
{
    for (int i = 0; i < 200; ++i) {
        const WorkingSquare square = nextWorkingSquare();
        // Alpha is in the same range as the colours, so the square is never fully opaque and must
        // be blended with the panel before comparing.
        for (int channel : {square.colour.red(), square.colour.green(), square.colour.blue(), square.colour.alpha()}) {
            EXPECT_GE(channel, 100);
            EXPECT_LE(channel, 249);
        }
        EXPECT_TRUE(square.x == 15 || square.x == 30);
    }

    launcherState.workingIndicator = true;
    std::set<int> positions;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // Seeding twice with one value makes paintSplash repeat the draw just taken as expected.
        // This holds as long as painting takes nothing from rand() before the square.
        std::srand(seed);
        const WorkingSquare expected = nextWorkingSquare();
        std::srand(seed);
        const QImage frame = paintSplash();
        const int other = expected.x == 15 ? 30 : 15;
        EXPECT_TRUE(near(frame.pixel(expected.x + 5, 360), over(expected.colour, white))) << seed;
        // The square covers columns x to x + 9 and rows 355 to 364; the samples are its middle and
        // two opposite corners.
        EXPECT_TRUE(near(frame.pixel(expected.x, 355), over(expected.colour, white))) << seed;
        EXPECT_TRUE(near(frame.pixel(expected.x + 9, 364), over(expected.colour, white))) << seed;
        EXPECT_TRUE(near(frame.pixel(other + 5, 360), white)) << seed;
        positions.insert(expected.x);
    }
    // The twelve seeds must reach both positions, or one of them would go untested.
    EXPECT_EQ(positions.size(), 2u);

    launcherState.workingIndicator = false;
    const QImage plain = paintSplash();
    EXPECT_TRUE(near(plain.pixel(20, 360), white));
    EXPECT_TRUE(near(plain.pixel(35, 360), white));
}

TEST_F(SplashRenderer, NothingIsPaintedWithoutAWindowSize)
{
    // Undoes the size from SetUp. Callers can tell the outcome from a painted frame by isNull().
    splashState.windowWidth = 0;
    splashState.windowHeight = 0;
    splashState.pressedButton = CloseButton;
    EXPECT_TRUE(paintSplash().isNull());
}

}  // namespace
