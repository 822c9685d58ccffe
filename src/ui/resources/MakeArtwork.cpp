// Draws every picture the window embeds: the 600 x 400 artwork with the title, the six 20 x 20
// button images and the application icon in four sizes. Everything is procedural and seeded, so
// a run always gives the same pictures. scripts/make-artwork builds and runs it; the output is
// checked in beside this file, and resources/splash.qrc embeds it.
//
// Usage: voxane_make_artwork <output folder>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace {

// A small deterministic generator (splitmix64): the standard distributions are not the same on
// every library, and the pictures must not change from one build machine to the next.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        // state_ advances by a fixed odd step and wraps modulo 2^64, so it visits every 64-bit
        // value before it repeats. The lines below scramble only the copy z, never the state.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // The top 53 bits fit a double exactly. Divided by 2^53 they give a value from 0 up to, but
    // never equal to, 1; paintStrokes relies on this when it turns positions into pixel indexes.
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

private:
    uint64_t state_;
};

// Gives the lattice point i a fixed value from 0 to 1 without a stored table: the same i and seed
// always seed the same generator. A negative i wraps to a large unsigned value, which is well
// defined.
double hashUnit(int64_t i, uint64_t seed)
{
    Random r(seed * 0x100000001B3ULL + uint64_t(i) * 0x9E3779B97F4A7C15ULL);
    return r.uniform();
}

// Blends the values of the two lattice points around x. For x = 2.25, f is 0.25 and u is 0.15625,
// so point 2 counts for about 84 percent and point 3 for 16. The slope of u is 0 at both ends, so
// neighbouring pieces meet without a kink.
double valueNoise(double x, uint64_t seed)
{
    // floor, not a cast, so that negative x works too: -0.5 gives -1 and f = 0.5, where a cast
    // would give 0 and a negative f.
    const double fl = std::floor(x);
    const double f = x - fl;
    const double u = f * f * (3 - 2 * f);
    const int64_t i = int64_t(fl);
    return hashUnit(i, seed) * (1 - u) + hashUnit(i + 1, seed) * u;
}

// Ridged fractal noise: sharp crests, soft valleys, the shape of a mountain chain.
double ridge(double x, uint64_t seed, int octaves)
{
    double sum = 0, amp = 0.5, freq = 1, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        // Folds the noise at its middle: 0.5 becomes a crest of 1, while 0 and 1 become valleys of
        // 0. Squaring then narrows the crest, as 0.5 drops to 0.25.
        const double n = 1.0 - std::fabs(2.0 * valueNoise(x * freq, seed + o) - 1.0);
        sum += n * n * amp;
        norm += amp;
        amp *= 0.5;
        // With a factor of exactly 2, every whole x would be a lattice point in all octaves; 2.07
        // pulls them apart.
        freq *= 2.07;
    }
    // Dividing by the summed weights, 0.96875 for five octaves, keeps the result between 0 and 1.
    // At least one octave is needed, or this is 0 / 0.
    return sum / norm;
}

// Sums octaves of plain noise, each half as strong and twice as fine as the one before, for soft
// shapes without crests. The seeds lie 31 apart so that each octave has its own pattern; the
// result stays between 0 and 1.
double fbm(double x, uint64_t seed, int octaves)
{
    double sum = 0, amp = 0.5, freq = 1, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += valueNoise(x * freq, seed + 31 * o) * amp;
        norm += amp;
        amp *= 0.5;
        freq *= 2.0;
    }
    return sum / norm;
}

// Three box passes approximate a Gaussian blur of about the given radius.
void blur(QImage& image, int radius)
{
    // The passes read pixels as 32-bit words, which this format guarantees. Premultiplied colour
    // also keeps transparent pixels from tinting their neighbours in the average.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width(), h = image.height();
    std::vector<uint32_t> line(std::max(w, h));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w, inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            // Lets one pass serve both directions: o picks the row or column, i the pixel along
            // it.
            auto at = [&](int i) -> uint32_t& {
                return horizontal ? reinterpret_cast<uint32_t*>(image.scanLine(o))[i]
                                  : reinterpret_cast<uint32_t*>(image.scanLine(i))[o];
            };
            // The averages are written back in place, so they must read from a copy; otherwise
            // pixels already blurred would enter the sums of later ones.
            for (int i = 0; i < inner; ++i)
                line[i] = at(i);
            for (int i = 0; i < inner; ++i) {
                int acc[4] = {0, 0, 0, 0}, n = 0;
                // The window is cut off at the borders and n counts what is left of it. With
                // radius 9 it holds 19 pixels in the middle of a line and 10 at its first pixel,
                // so the edges do not darken.
                for (int k = std::max(0, i - radius); k <= std::min(inner - 1, i + radius); ++k, ++n)
                    for (int c = 0; c < 4; ++c)
                        acc[c] += (line[k] >> (8 * c)) & 0xFF;
                uint32_t v = 0;
                // The division rounds down for all four channels alike, so no colour exceeds its
                // alpha and the pixel stays valid premultiplied data.
                for (int c = 0; c < 4; ++c)
                    v |= uint32_t(acc[c] / n) << (8 * c);
                at(i) = v;
            }
        }
    };
    // Each round widens the reach by the radius: with 9, a pixel spreads up to 27 pixels each way.
    for (int p = 0; p < 3; ++p) {
        pass(true);
        pass(false);
    }
}

QColor mix(const QColor& a, const QColor& b, double t)
{
    // Callers may pass a t outside 0 to 1. In paintClouds, a puff of the band at 196 right under
    // the moon gives 0.8 + 0.37 = 1.17, which counts as 1.
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(
        float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
        float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// The picture is painted at twice its size in the 600 x 400 coordinate space and scaled down at
// the end, which keeps the silhouettes smooth.
constexpr int W = 600, H = 400, S = 2;
// The base line of the far mountains. The nearer chains (at 236 and 262), the lake (from 256) and
// the mist are placed relative to it, so moving it moves them all; the foreground shores have
// their own heights.
constexpr double horizon = 222;

void paintSky(QPainter& p)
{
    // The gradient ends at 242, a little below the far chain's base; further down its last colour
    // continues.
    QLinearGradient sky(0, 0, 0, horizon + 20);
    sky.setColorAt(0.00, QColor(14, 18, 46));
    sky.setColorAt(0.30, QColor(38, 36, 92));
    sky.setColorAt(0.55, QColor(92, 62, 128));
    sky.setColorAt(0.75, QColor(190, 104, 128));
    sky.setColorAt(0.90, QColor(240, 160, 128));
    sky.setColorAt(1.00, QColor(250, 196, 150));
    p.fillRect(QRectF(0, 0, W, H), sky);

    Random r(7);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 230; ++i) {
        // The power crowds the stars towards the top: a draw of 0.5 gives y = 54, not the 82 of an
        // even spread.
        const double x = r.uniform(0, W), y = std::pow(r.uniform(), 1.6) * 165;
        // About 6 percent of the stars get 0.6 on top. The plain size stays below 0.9, so only
        // these can pass the 1.1 that earns the cross of rays below.
        const double size = r.uniform(0.25, 0.9) + (r.uniform() < 0.06 ? 0.6 : 0.0);
        // Stars pale towards the horizon, but the lowest possible one, at y = 165, still keeps
        // about 6 percent.
        const double fade = 1.0 - y / 175.0;
        QColor c = mix(QColor(255, 236, 210), QColor(200, 215, 255), r.uniform());
        c.setAlphaF(float(std::clamp(fade * r.uniform(0.45, 1.0), 0.0, 1.0)));
        p.setBrush(c);
        p.drawEllipse(QPointF(x, y), size, size);
        if (size > 1.1) {
            c.setAlphaF(c.alphaF() * 0.35f);
            p.setBrush(c);
            p.drawRect(QRectF(x - size * 3.5, y - 0.25, size * 7, 0.5));
            p.drawRect(QRectF(x - 0.25, y - size * 3.5, 0.5, size * 7));
        }
    }
}

// Shared by everything the moon lights: the clouds, the rims of the mountains and the path on the
// lake follow when it moves.
const QPointF moonCentre(452, 132);
constexpr double moonRadius = 30;

void paintMoon(QPainter& p)
{
    // The glow reaches alpha 0 at 190, the radius of the ellipse it fills, so no edge shows.
    QRadialGradient glow(moonCentre, 190);
    glow.setColorAt(0.0, QColor(255, 232, 200, 150));
    glow.setColorAt(0.18, QColor(255, 214, 180, 70));
    glow.setColorAt(0.5, QColor(240, 170, 170, 22));
    glow.setColorAt(1.0, QColor(240, 170, 170, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(moonCentre, 190, 190);

    // The centre of the gradient sits 8 up and 8 left of the disc's, which shades the lower right
    // and makes the moon look round.
    QRadialGradient disc(moonCentre - QPointF(8, 8), moonRadius * 1.3);
    disc.setColorAt(0.0, QColor(255, 252, 238));
    disc.setColorAt(0.7, QColor(255, 238, 206));
    disc.setColorAt(1.0, QColor(246, 214, 178));
    p.setBrush(disc);
    p.drawEllipse(moonCentre, moonRadius, moonRadius);

    // Faint seas on the disc.
    Random r(11);
    for (int i = 0; i < 9; ++i) {
        // The seas stay on the disc: their centres lie at most 19.5 from the moon's and their
        // half-width is at most 9, together 28.5 of the radius of 30.
        const double a = r.uniform(0, 6.283), d = r.uniform(0, moonRadius * 0.65);
        const QPointF c = moonCentre + QPointF(std::cos(a) * d, std::sin(a) * d);
        p.setBrush(QColor(214, 184, 160, 46));
        p.drawEllipse(c, r.uniform(3, 9), r.uniform(2, 7));
    }
}

void paintClouds(QPainter& p)
{
    Random r(23);
    p.setPen(Qt::NoPen);
    struct Band {
        double y, thickness;
        int puffs;
    };
    const Band bands[] = {{104, 10, 26}, {168, 14, 34}, {196, 10, 30}};
    for (const Band& band : bands) {
        double x = r.uniform(-60, 0);
        // A band ends when its puffs are used up or when it has passed the right edge by 60,
        // whichever comes first.
        for (int i = 0; i < band.puffs && x < W + 60; ++i) {
            const double w = r.uniform(28, 80), h = band.thickness * r.uniform(0.6, 1.3);
            const double y = band.y + r.uniform(-band.thickness, band.thickness);
            // How strongly the moon lights a puff, by horizontal distance only: 1 straight under
            // it, 0.37 at 170 to either side. It both warms the top colour and makes it more
            // opaque.
            const double lit = std::exp(-std::pow((x - moonCentre.x()) / 170.0, 2));
            QColor top = mix(QColor(150, 110, 160), QColor(255, 214, 196), lit * 0.8 + (band.y - 100) / 260);
            QColor bottom = mix(QColor(90, 64, 120), QColor(214, 130, 140), (band.y - 100) / 120);
            QLinearGradient g(0, y - h, 0, y + h);
            top.setAlpha(int(70 + 60 * lit));
            bottom.setAlpha(60);
            g.setColorAt(0, top);
            g.setColorAt(1, bottom);
            p.setBrush(g);
            p.drawEllipse(QPointF(x, y), w, h);
            // w is a half-width, so a step of 0.7 to 1.4 of it usually makes neighbours overlap
            // into one bank. One time in five an extra gap of 30 to 110 breaks the bank up.
            x += w * r.uniform(0.7, 1.4) + (r.uniform() < 0.2 ? r.uniform(30, 110) : 0);
        }
    }
}

// A mountain chain: broad fractal massifs with sharp ridged crests on top.
double chainHeight(double x, double scale, uint64_t seed, double sharp)
{
    // The two noises take different seeds: fbm uses offsets 0, 31, 62, 93 and 124, ridge 101 to
    // 105, so no octave is shared and the crests do not merely repeat the massifs.
    const double broad = fbm(x / scale, seed, 5);
    const double crest = ridge(x / (scale * 0.8), seed + 101, 5);
    // Stretches the average from 0.22 to 0.72 over the range 0 to 1: 0.47 becomes 0.5, which a
    // sharp of 1.3 lowers to about 0.41.
    const double v = (0.5 * broad + 0.5 * crest - 0.22) / 0.5;
    // The lower bound keeps a negative value away from pow, which would give NaN for a fractional
    // exponent. A sharp above 1 lowers the slopes but leaves the peaks at 1.
    return std::pow(std::clamp(v, 0.02, 1.0), sharp);
}

// Outlines the area from the crest line down to below the frame. y grows downwards, so the height
// is subtracted: base 222 and height 120 put the highest possible peak at 102.
QPainterPath ridgePath(double base, double height, double scale, uint64_t seed, double sharp)
{
    QPainterPath path;
    // The outline starts and ends 5 outside the frame, so that the rim light stroked along it does
    // not show at the sides or the bottom.
    path.moveTo(-5, H + 5);
    for (double x = -5; x <= W + 5; x += 0.5)
        path.lineTo(x, base - height * chainHeight(x, scale, seed, sharp));
    path.lineTo(W + 5, H + 5);
    path.closeSubpath();
    return path;
}

void paintMist(QPainter& p, double y, double thickness, QColor colour)
{
    QLinearGradient g(0, y - thickness, 0, y + thickness);
    // The ends take the same colour with alpha 0, so the band fades without changing hue.
    QColor clear = colour;
    clear.setAlpha(0);
    g.setColorAt(0, clear);
    g.setColorAt(0.5, colour);
    g.setColorAt(1, clear);
    p.fillRect(QRectF(0, y - thickness, W, thickness * 2), g);
}

void paintLayer(QPainter& p, const QPainterPath& path, double top, double bottom, QColor high, QColor low)
{
    // top and bottom place the colours, not the shape: parts of the path above top are plain high,
    // parts below bottom plain low.
    QLinearGradient g(0, top, 0, bottom);
    g.setColorAt(0, high);
    g.setColorAt(1, low);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPath(path);
}

// Moonlight catching the slopes that face the moon: a lighter rim along each ridge, fading away
// from the moon.
void paintRimLight(QPainter& p, const QPainterPath& path, QColor light, double reach)
{
    // The clip must not outlive this function, or the layers painted next would be confined to
    // this mountain.
    p.save();
    // The clip hides the outer half of the 2.2 wide stroke, so the light lies on the slope and
    // does not spill into the sky.
    p.setClipPath(path);
    QPen pen;
    QRadialGradient g(moonCentre, reach);
    QColor c = light;
    g.setColorAt(0, c);
    c.setAlpha(0);
    g.setColorAt(1, c);
    pen.setBrush(g);
    pen.setWidthF(2.2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.restore();
}

void paintCastle(QPainter& p, double baseX, double baseY)
{
    const QColor stone(46, 38, 82);
    QPainterPath castle;
    auto tower = [&](double cx, double width, double height, double roof) {
        // Walls go 30 below baseY. The near chain is painted after the castle and covers their
        // feet, so the towers seem to grow out of the hill.
        castle.addRect(QRectF(cx - width / 2, baseY - height, width, height + 30));
        QPainterPath spire;
        spire.moveTo(cx - width / 2 - 1.6, baseY - height);
        spire.lineTo(cx, baseY - height - roof);
        spire.lineTo(cx + width / 2 + 1.6, baseY - height);
        spire.closeSubpath();
        castle.addPath(spire);
    };
    castle.addRect(QRectF(baseX - 26, baseY - 22, 52, 50));
    // Seven teeth 4 wide, 8 apart, run from baseX - 26 to baseX + 26, exactly the width of the
    // wall. They dip 1 into it so that no seam shows.
    for (int i = 0; i < 7; ++i)  // battlements
        castle.addRect(QRectF(baseX - 26 + i * 8, baseY - 26, 4, 5));
    tower(baseX - 24, 9, 38, 18);
    tower(baseX - 8, 8, 54, 22);
    tower(baseX + 6, 12, 74, 30);
    tower(baseX + 24, 8, 44, 18);
    tower(baseX + 36, 6, 30, 12);
    // The default odd-even rule would cut holes where towers, teeth and wall overlap.
    castle.setFillRule(Qt::WindingFill);
    p.setPen(Qt::NoPen);
    p.setBrush(stone);
    p.drawPath(castle.simplified());

    // Lit windows.
    Random r(41);
    const QPointF windows[] = {{baseX + 6, baseY - 62},  {baseX + 6, baseY - 48},  {baseX - 8, baseY - 42},
                               {baseX - 24, baseY - 30}, {baseX + 24, baseY - 34}, {baseX - 14, baseY - 12},
                               {baseX + 2, baseY - 14},  {baseX + 16, baseY - 10}};
    for (const QPointF& w : windows) {
        QRadialGradient glow(w, 6);
        glow.setColorAt(0, QColor(255, 200, 110, 120));
        glow.setColorAt(1, QColor(255, 200, 110, 0));
        p.setBrush(glow);
        p.drawEllipse(w, 6, 6);
        p.setBrush(QColor(255, 222, 150, 235));
        p.drawRoundedRect(QRectF(w.x() - 1, w.y() - 2 - r.uniform(0, 0.6), 2, 3.4), 1, 1);
    }
    // A pennant on the highest spire.
    QPainterPath flag;
    // The tip of the tallest tower: offset 6, height 74, roof 30, as in the third tower call. The
    // numbers must change together.
    const double fx = baseX + 6, fy = baseY - 74 - 30;
    p.setBrush(stone);
    p.drawRect(QRectF(fx - 0.4, fy - 8, 0.8, 9));
    flag.moveTo(fx, fy - 8);
    flag.cubicTo(fx + 4, fy - 9, fx + 7, fy - 6, fx + 11, fy - 6.5);
    flag.lineTo(fx, fy - 4.5);
    flag.closeSubpath();
    p.setBrush(QColor(196, 70, 90));
    p.drawPath(flag);
}

void paintLake(QPainter& p, double top)
{
    QLinearGradient water(0, top, 0, H);
    water.setColorAt(0.0, QColor(206, 126, 134));
    water.setColorAt(0.25, QColor(120, 78, 130));
    water.setColorAt(1.0, QColor(24, 22, 56));
    p.fillRect(QRectF(0, top, W, H - top), water);

    // The moon's path on the water: short bright strokes that thin out with distance.
    Random r(53);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 260; ++i) {
        // t runs from 0 at the far shore to 1 at the bottom of the frame, and strokes grow wider,
        // longer and thicker with it, which gives the water its depth.
        const double t = r.uniform();
        const double y = top + 2 + t * (H - top - 2);
        const double spread = 6 + t * 46;
        // Multiplying two draws gathers the strokes near the middle of the path; spread, from 6 at
        // the far shore to 52 at the bottom, is only the limit.
        const double x = moonCentre.x() + r.uniform(-spread, spread) * r.uniform();
        const double len = r.uniform(3, 10) * (0.6 + t);
        // The brightest possible stroke falls from alpha 200 at the far shore to 40 at the bottom.
        QColor c(255, 226, 190, int(200 * (1.0 - t * 0.8) * r.uniform(0.4, 1.0)));
        p.setBrush(c);
        p.drawRect(QRectF(x - len / 2, y, len, 0.6 + t * 0.8));
    }
    // Ripples across the whole lake.
    for (int i = 0; i < 320; ++i) {
        const double t = r.uniform();
        const double y = top + 2 + t * (H - top - 2);
        const double x = r.uniform(0, W);
        const double len = r.uniform(6, 26) * (0.5 + t);
        p.setBrush(QColor(255, 210, 220, int(34 * (1.0 - t))));
        p.drawRect(QRectF(x, y, len, 0.5 + t * 0.5));
    }
}

// Stacks five overlapping triangles that narrow upwards. It fills with whatever pen the painter
// has, so the caller must set NoPen first.
void paintPine(QPainter& p, double x, double baseY, double height, const QColor& colour)
{
    QPainterPath tree;
    const int tiers = 5;
    for (int i = 0; i < tiers; ++i) {
        const double t = double(i) / tiers;
        // The last tier stands at 0.8 * 0.85 = 0.68 of the height and its tip adds 0.32, so the
        // tree is exactly as tall as height says.
        const double y0 = baseY - height * t * 0.85;
        // For a height of 40, the half-width goes from 10.4 in the lowest tier to 4.2 in the
        // highest.
        const double half = height * 0.26 * (1.0 - t * 0.75);
        tree.moveTo(x - half, y0);
        tree.lineTo(x, y0 - height * 0.32);
        tree.lineTo(x + half, y0);
        tree.closeSubpath();
    }
    tree.addRect(QRectF(x - height * 0.03, baseY - 2, height * 0.06, height * 0.12));
    // The tiers overlap; without the winding rule the overlaps would be left unpainted.
    tree.setFillRule(Qt::WindingFill);
    p.setBrush(colour);
    p.drawPath(tree);
}

void paintForeground(QPainter& p)
{
    // Dark wooded shores left and right, framing the lake.
    const QColor near(18, 16, 40), nearEdge(30, 26, 62);
    // Each shore falls from its outer edge to the waterline well below the frame's middle.
    auto leftGround = [](double x) {
        // Larger is lower: without the noise the ground lies at 236 at the left edge, about 275 at
        // x = 131 and 416 at x = 262, below the frame. max keeps a negative x, which both the
        // outline and the trees use, away from the fractional power.
        return 236 + std::pow(std::max(0.0, x) / 262.0, 2.2) * 180 + 10 * fbm(x / 40.0, 71, 4);
    };
    auto rightGround = [](double x) {
        // The mirrored shore, measured from the right edge: 250 there and 420 at a distance of
        // 236, plus up to 9 of noise.
        return 250 + std::pow(std::max(0.0, W - x) / 236.0, 2.2) * 170 + 9 * fbm(x / 38.0, 83, 4);
    };
    QPainterPath left;
    left.moveTo(-5, H + 5);
    // Runs until the ground has sunk below the frame; the limit of H + 5 keeps the curve from
    // crossing the closing line at the bottom.
    for (double x = -5; x <= 270; x += 0.5)
        left.lineTo(x, std::min<double>(H + 5, leftGround(x)));
    left.lineTo(270, H + 5);
    left.closeSubpath();
    QPainterPath right;
    right.moveTo(W + 5, H + 5);
    for (double x = W + 5; x >= 330; x -= 0.5)
        right.lineTo(x, std::min<double>(H + 5, rightGround(x)));
    right.lineTo(330, H + 5);
    right.closeSubpath();
    paintLayer(p, left, 230, 330, nearEdge, near);
    paintLayer(p, right, 250, 330, nearEdge, near);

    Random r(97);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 52; ++i) {
        // The power crowds the pines towards the outer edge, between x = -10 and 205, so that the
        // shore thins out towards the water.
        const double x = std::pow(r.uniform(), 1.3) * 215 - 10;
        const double t = std::max(0.0, x) / 262.0;
        // Planted 4 below the ground line so that no tree floats on the slope. The size factor
        // falls from 1.15 at the edge to about 0.68 at x = 205.
        paintPine(p, x, leftGround(x) + 4, r.uniform(22, 50) * (1.15 - t * 0.6),
                  mix(near, nearEdge, r.uniform(0, 0.5)));
    }
    for (int i = 0; i < 40; ++i) {
        // The same crowding from the other side, from x = 610 inwards to 420.
        const double x = W + 10 - std::pow(r.uniform(), 1.3) * 190;
        const double t = std::max(0.0, W - x) / 236.0;
        paintPine(p, x, rightGround(x) + 4, r.uniform(20, 46) * (1.15 - t * 0.6),
                  mix(near, nearEdge, r.uniform(0, 0.5)));
    }
}

// The painted look: thousands of short strokes, each in the colour found under it, laid over the
// finished scene like a brush would.
void paintStrokes(QImage& image)
{
    // Colours are taken from an untouched copy; read from the image itself, they would pick up
    // earlier strokes and smear the scene.
    const QImage source = image.copy();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    Random r(131);
    const int strokes = 110000;
    for (int i = 0; i < strokes; ++i) {
        const double x = r.uniform(0, image.width()), y = r.uniform(0, image.height());
        // uniform stays below its upper bound, so the truncated position is always inside the
        // image.
        QColor c = source.pixelColor(int(x), int(y));
        const double shade = r.uniform(0.94, 1.06);
        // shade can push a channel above 1, hence the limit. The alpha of 0.42 lets the scene show
        // through, so that overlapping strokes mix.
        c.setRgbF(float(std::min(1.0, c.redF() * shade)), float(std::min(1.0, c.greenF() * shade)),
                  float(std::min(1.0, c.blueF() * shade)), 0.42f);
        // This painter is not scaled, so positions are pixels of the doubled image and the horizon
        // lies at 444. Below it strokes stay nearly level, as on water; above it a slow wave adds
        // up to 0.15 radians of tilt.
        const double angle = r.uniform(-0.32, 0.32) + (y > horizon * S ? 0.0 : std::sin(x / 90.0) * 0.15);
        const double len = r.uniform(5, 15);
        QPen pen(c, r.uniform(1.6, 3.6), Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(QPointF(x - std::cos(angle) * len / 2, y - std::sin(angle) * len / 2),
                   QPointF(x + std::cos(angle) * len / 2, y + std::sin(angle) * len / 2));
    }
}

void paintTitle(QPainter& p)
{
    QFont font("DejaVu Serif");
    font.setBold(true);
    font.setPixelSize(60);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 9);
    QPainterPath text;
    // The text becomes an outline, so that it can be filled with a gradient, stroked and used as a
    // clip.
    text.addText(0, 0, font, "VOXANE");
    const QRectF box = text.boundingRect();
    const double baseline = 96;
    // Centred by the drawn shape and not by the advance width, which also includes the spacing
    // after the last letter.
    text.translate(W / 2.0 - box.center().x(), baseline);
    const QRectF placed = text.boundingRect();

    // A soft dark halo first, so the gold reads against any part of the sky.
    QImage halo(W * S, H * S, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be cleared before the halo is painted.
    halo.fill(Qt::transparent);
    {
        // The block ends this painter before blur replaces and rewrites the image.
        QPainter hp(&halo);
        hp.setRenderHint(QPainter::Antialiasing);
        hp.scale(S, S);
        hp.setPen(QPen(QColor(8, 6, 24, 200), 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        hp.setBrush(QColor(8, 6, 24, 200));
        hp.drawPath(text);
    }
    // The radius counts pixels of the doubled image, so it is 4.5 in the picture's own units.
    blur(halo, 9);
    p.save();
    // The halo already has the doubled size. Under the painter's scale it would come out twice as
    // large again.
    p.resetTransform();
    p.drawImage(0, 0, halo);
    p.restore();

    QLinearGradient gold(0, placed.top(), 0, placed.bottom());
    gold.setColorAt(0.00, QColor(255, 250, 226));
    gold.setColorAt(0.40, QColor(250, 214, 130));
    gold.setColorAt(0.55, QColor(226, 168, 72));
    gold.setColorAt(1.00, QColor(160, 100, 36));
    p.setPen(QPen(QColor(60, 34, 14, 230), 1.3));
    p.setBrush(gold);
    p.drawPath(text);
    // A thin highlight along the upper edges.
    p.save();
    // The outline is drawn 1.2 lower but clipped to the letters, so the light line shows just
    // inside their upper edges.
    p.setClipPath(text);
    p.setPen(QPen(QColor(255, 255, 240, 120), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(text.translated(0, 1.2));
    p.restore();

    // The ornament under the title: two rules fading outwards and a small diamond.
    const double y = placed.bottom() + 12, cx = W / 2.0;
    // Each rule runs from 130 to 8 away from the centre; the gap leaves room for the diamond,
    // which reaches 5 to each side.
    for (int side : {-1, 1}) {
        QLinearGradient rule(cx, 0, cx + side * 130, 0);
        rule.setColorAt(0, QColor(250, 214, 140, 230));
        rule.setColorAt(1, QColor(250, 214, 140, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(rule);
        p.drawRect(side < 0 ? QRectF(cx - 130, y - 0.6, 122, 1.2) : QRectF(cx + 8, y - 0.6, 122, 1.2));
    }
    QPainterPath diamond;
    diamond.moveTo(cx, y - 5);
    diamond.lineTo(cx + 5, y);
    diamond.lineTo(cx, y + 5);
    diamond.lineTo(cx - 5, y);
    diamond.closeSubpath();
    p.setPen(QPen(QColor(60, 34, 14, 200), 0.8));
    p.setBrush(QColor(250, 214, 140));
    p.drawPath(diamond);
}

QImage paintArtwork()
{
    // Not cleared, because paintSky covers every pixel first. From there the order is back to
    // front, and each layer hides the foot of the one behind it.
    QImage image(W * S, H * S, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(S, S);
        paintSky(p);
        paintMoon(p);
        paintClouds(p);

        const QPainterPath far = ridgePath(horizon, 120, 130, 3, 1.2);
        paintLayer(p, far, 100, horizon, QColor(196, 178, 220), QColor(190, 128, 160));
        paintRimLight(p, far, QColor(255, 226, 210, 160), 260);
        paintMist(p, horizon - 12, 16, QColor(244, 186, 178, 110));

        const QPainterPath middle = ridgePath(horizon + 14, 92, 90, 17, 1.3);
        paintLayer(p, middle, 130, horizon + 14, QColor(98, 76, 144), QColor(136, 92, 140));
        paintRimLight(p, middle, QColor(255, 214, 200, 150), 230);
        paintMist(p, horizon + 4, 12, QColor(236, 170, 170, 90));

        // The castle sits on the crest of the third chain, left of centre.
        const double castleX = 168;
        const QPainterPath near = ridgePath(horizon + 40, 70, 70, 29, 1.3);
        // Finds the highest point of the near chain within 30 of the castle, so the scale, seed
        // and sharpness must match ridgePath's above. With 74 for 70 and the 6 added below, the
        // castle's base lies 2 to 6 under that crest: for a full peak the crest is at 192 and the
        // base at 194.
        double crest = horizon + 40;
        for (double x = castleX - 30; x <= castleX + 30; x += 0.5)
            crest = std::min(crest, horizon + 40 - 74 * chainHeight(x, 70, 29, 1.3));
        paintCastle(p, castleX, crest + 6);
        paintLayer(p, near, 160, horizon + 40, QColor(60, 46, 102), QColor(44, 36, 84));
        paintRimLight(p, near, QColor(255, 206, 196, 140), 260);

        paintLake(p, horizon + 34);
        paintMist(p, horizon + 36, 8, QColor(230, 170, 180, 80));
        paintForeground(p);
    }
    // Comes after the block because a QImage takes one active painter at a time, and before the
    // title so that the strokes do not roughen the letters.
    paintStrokes(image);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(S, S);
        // Clear up to 247 from the centre, then darker outwards. The bottom corners, 372 away, get
        // an alpha of about 74 of the 120 at full reach.
        QRadialGradient vignette(QPointF(W / 2.0, H * 0.45), W * 0.75);
        vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
        vignette.setColorAt(1.0, QColor(6, 4, 20, 120));
        p.fillRect(QRectF(0, 0, W, H), vignette);
        paintTitle(p);
    }
    return image.scaled(W, H, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Close cross or minimize bar in the given colours, drawn to fill the 20 x 20 image.
QImage paintButton(bool cross, QColor foreground, QColor background)
{
    QImage image(20, 20, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // 3780 dots per metre are 96 dpi, written into the file so that the resolution does not depend
    // on the machine that runs this.
    image.setDotsPerMeterX(3780);
    image.setDotsPerMeterY(3780);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(0, 0, 20, 20), 3, 3);
    if (cross) {
        p.setPen(QPen(foreground, 2.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(6.5, 6.5), QPointF(13.5, 13.5));
        p.drawLine(QPointF(13.5, 6.5), QPointF(6.5, 13.5));
    } else {
        p.setBrush(foreground);
        p.drawRoundedRect(QRectF(5.5, 12, 9, 2), 0.8, 0.8);
    }
    return image;
}

QImage paintIcon(int size)
{
    // Painted at four times the size or more and scaled down at the end: 16, 32 and 64 are all
    // drawn at 256, and 256 is drawn at 1024.
    const int big = std::max(size, 64) * 4;
    QImage image(big, big, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = big;
        const QRectF tile(s * 0.04, s * 0.04, s * 0.92, s * 0.92);
        QLinearGradient bg(tile.topLeft(), tile.bottomRight());
        bg.setColorAt(0, QColor(66, 52, 140));
        bg.setColorAt(0.6, QColor(34, 26, 80));
        bg.setColorAt(1, QColor(18, 14, 44));
        // The smallest icon gets twice the relative border: 0.05 of 16 is 0.8 of a pixel, where
        // 0.025 would leave 0.4 and almost vanish.
        p.setPen(QPen(QColor(250, 214, 140), s * (size <= 16 ? 0.05 : 0.025)));
        p.setBrush(bg);
        p.drawRoundedRect(tile, s * 0.2, s * 0.2);

        if (size >= 32) {  // the moon rising between the two peaks; a smudge at 16 pixels
            QRadialGradient moon(QPointF(s * 0.50, s * 0.24), s * 0.12);
            moon.setColorAt(0, QColor(255, 246, 222));
            moon.setColorAt(1, QColor(246, 210, 160));
            p.setPen(Qt::NoPen);
            p.setBrush(moon);
            p.drawEllipse(QPointF(s * 0.515, s * 0.25), s * 0.075, s * 0.075);
        }
        // A V whose arms are two mountain slopes, in the title's gold.
        QPainterPath v;
        v.moveTo(s * 0.18, s * 0.24);
        v.lineTo(s * 0.39, s * 0.24);
        v.lineTo(s * 0.50, s * 0.56);
        v.lineTo(s * 0.61, s * 0.36);
        v.lineTo(s * 0.82, s * 0.36);
        v.lineTo(s * 0.52, s * 0.84);
        v.lineTo(s * 0.46, s * 0.84);
        v.closeSubpath();
        QLinearGradient gold(0, s * 0.24, 0, s * 0.84);
        gold.setColorAt(0, QColor(255, 248, 220));
        gold.setColorAt(0.45, QColor(250, 206, 120));
        gold.setColorAt(1, QColor(196, 128, 44));
        p.setPen(QPen(QColor(40, 24, 10, 200), s * 0.012));
        p.setBrush(gold);
        p.drawPath(v);
    }
    return image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Reports a failure and returns false instead of ending the run; a quality of -1 leaves the choice
// to Qt.
bool save(const QImage& image, const QString& path, const char* format, int quality = -1)
{
    if (!image.save(path, format, quality)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt needs the application object before fonts can be used, which paintTitle does.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // mkpath creates missing parents and accepts a folder that exists. Its result is not read; a
    // folder that could not be made shows up as a failed save.
    QDir().mkpath(out.filePath("images"));
    QDir().mkpath(out.filePath("icons"));

    // JPEG holds no alpha, so the finished, opaque picture is converted first.
    bool ok =
        save(paintArtwork().convertToFormat(QImage::Format_RGB32), out.filePath("images/background.jpg"), "JPG", 92);

    const QColor pink(235, 172, 180), red(220, 54, 74);
    const QColor lightGrey(160, 160, 160), darkGrey(81, 81, 81), midGrey(103, 103, 103);
    // &= does not short-circuit: after one failure the remaining pictures are still written, and
    // the exit code is 1 at the end.
    ok &= save(paintButton(true, pink, red), out.filePath("images/close-normal.png"), "PNG");
    ok &= save(paintButton(true, lightGrey, darkGrey), out.filePath("images/close-hover.png"), "PNG");
    ok &= save(paintButton(true, lightGrey, midGrey), out.filePath("images/close-pressed.png"), "PNG");
    ok &= save(paintButton(false, pink, red), out.filePath("images/minimize-normal.png"), "PNG");
    ok &= save(paintButton(false, lightGrey, darkGrey), out.filePath("images/minimize-hover.png"), "PNG");
    ok &= save(paintButton(false, lightGrey, midGrey), out.filePath("images/minimize-pressed.png"), "PNG");

    for (int size : {16, 32, 64, 256})
        ok &= save(paintIcon(size), out.filePath(QString("icons/voxane-downloader-%1.png").arg(size)), "PNG");
    return ok ? 0 : 1;
}
