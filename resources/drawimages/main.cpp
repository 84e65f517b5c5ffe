// Regenerates the window background images and the program's icon: build the
// target talvix-drawimages and run it with resources/images as its only argument.

#include <QBuffer>
#include <QColor>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTextStream>

namespace {

// Positions in the drawing functions below are absolute pixels of this 800 by 450 canvas. Another
// size would need the glow, ring, ribbon and wordmark coordinates and CalmArea set anew; only the
// fills, sparkles, calmCenter and drawVignette take their place from these two.
constexpr int ImageWidth = 800;
constexpr int ImageHeight = 450;

const QColor DeepViolet(0x23, 0x1a, 0x3a);
const QColor MidViolet(0x31, 0x1d, 0x4d);
const QColor BrightViolet(0x5e, 0x35, 0x83);
const QColor LineViolet(0xb0, 0x8a, 0xe0);

// The text area in the middle stays free of lines and sparkles.
const QRectF CalmArea(140, 110, 520, 250);

// Takes the colour by value, so the shared constants stay unchanged. Alpha must lie in 0 to 255.
QColor withAlpha(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}

void fillBase(QPainter &painter)
{
    QLinearGradient gradient(0, 0, ImageWidth, ImageHeight);
    gradient.setColorAt(0.0, MidViolet);
    gradient.setColorAt(0.45, QColor(0x2a, 0x1b, 0x44));
    gradient.setColorAt(1.0, DeepViolet);
    painter.fillRect(QRect(0, 0, ImageWidth, ImageHeight), gradient);
}

// Fills the whole canvas although the glow is round: beyond the radius a gradient keeps its last
// colour, which is fully transparent here. The middle stop has a third of the alpha, so 170 at the
// centre is 56 halfway out and 0 at the rim.
void drawGlow(QPainter &painter, const QPointF &center, qreal radius, const QColor &color)
{
    QRadialGradient gradient(center, radius);
    gradient.setColorAt(0.0, color);
    gradient.setColorAt(0.5, withAlpha(color, color.alpha() / 3));
    gradient.setColorAt(1.0, withAlpha(color, 0));
    painter.fillRect(QRect(0, 0, ImageWidth, ImageHeight), gradient);
}

void drawGlows(QPainter &painter)
{
    // This centre is the one drawRings uses; move both together or the rings no longer surround
    // the glow.
    drawGlow(painter, QPointF(690, 40), 420, withAlpha(BrightViolet, 170));
    drawGlow(painter, QPointF(60, 440), 340, withAlpha(BrightViolet, 110));
    drawGlow(painter, QPointF(780, 440), 220, withAlpha(QColor(0x7a, 0x3c, 0x9a), 60));
}

// Darkens the middle so white text keeps its contrast.
void calmCenter(QPainter &painter)
{
    painter.save();
    painter.translate(ImageWidth / 2.0, ImageHeight / 2.0);
    // Stretches the circle of radius 230 into an ellipse 368 pixels to each side and 230 up and
    // down. Around the centre (400, 225) it spans x from 32 to 768, so the left and right edges
    // are left as they are.
    painter.scale(1.6, 1.0);
    QRadialGradient gradient(QPointF(0, 0), 230);
    gradient.setColorAt(0.0, withAlpha(QColor(0x1a, 0x12, 0x2c), 90));
    gradient.setColorAt(0.6, withAlpha(QColor(0x1a, 0x12, 0x2c), 45));
    gradient.setColorAt(1.0, withAlpha(QColor(0x1a, 0x12, 0x2c), 0));
    painter.fillRect(QRectF(-ImageWidth, -ImageHeight, 2 * ImageWidth, 2 * ImageHeight), gradient);
    painter.restore();
}

void drawVignette(QPainter &painter)
{
    painter.save();
    painter.translate(ImageWidth / 2.0, ImageHeight / 2.0);
    // Squeezes the circle to the shape of the canvas: 576 pixels sideways, 324 up and down.
    // Darkening begins at 0.55 of that, about 317 pixels from the centre sideways. The middle of
    // an edge lies at 400/576 = 0.69 and gets an alpha near 48, a corner lies at 0.98 and gets
    // about 144.
    painter.scale(1.0, ImageHeight / qreal(ImageWidth));
    QRadialGradient gradient(QPointF(0, 0), ImageWidth * 0.72);
    gradient.setColorAt(0.0, QColor(0, 0, 0, 0));
    gradient.setColorAt(0.55, QColor(0, 0, 0, 0));
    gradient.setColorAt(1.0, QColor(0x0a, 0x05, 0x14, 150));
    // The height is given in squeezed units: 800 units become 450 pixels each way, enough to cover
    // the canvas.
    painter.fillRect(QRectF(-ImageWidth, -ImageWidth, 2 * ImageWidth, 2 * ImageWidth), gradient);
    painter.restore();
}

// A bundle of curves that fan out from a common flow, like ribbons of light.
void drawRibbon(QPainter &painter, const QPointF &start, const QPointF &control1,
    const QPointF &control2, const QPointF &end, int count, qreal spread)
{
    painter.save();
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < count; ++i) {
        // Runs from 0 for the first strand to 1 for the last. A single strand would divide by
        // zero, so it takes 0 and lies at the edge of the spread.
        const qreal t = count > 1 ? qreal(i) / (count - 1) : 0.0;
        const qreal offset = (t - 0.5) * spread;
        // Opposite offsets at the two control points give the bundle a twist.
        QPainterPath path(start + QPointF(0, offset * 0.4));
        // With a spread of 70 the last strand has offset 35: it starts 14 lower, is pulled down by
        // 52.5 at the first control point and up by 42 at the second, and ends 35 lower. The first
        // strand mirrors this, so the two cross on the way.
        path.cubicTo(control1 + QPointF(0, offset * 1.5), control2 - QPointF(0, offset * 1.2),
            end + QPointF(0, offset));
        // Inner strands are brighter, so the bundle reads as one soft band.
        const qreal closeness = 1.0 - qAbs(t - 0.5) * 2.0;
        // Alpha goes from 10 at the outer strands towards 48 in the middle. With 18 strands none
        // lies exactly in the middle; the two nearest reach 45.
        painter.setPen(QPen(withAlpha(LineViolet, 10 + int(closeness * 38)), 1.0));
        painter.drawPath(path);
    }
    painter.restore();
}

void drawRibbons(QPainter &painter)
{
    // Both bundles begin and end outside the canvas, so that no loose strand ends show.
    drawRibbon(painter, QPointF(-40, 400), QPointF(220, 330), QPointF(520, 470), QPointF(840, 360),
        18, 70);
    drawRibbon(
        painter, QPointF(460, -30), QPointF(560, 90), QPointF(700, 40), QPointF(840, 120), 12, 50);
}

void drawRings(QPainter &painter)
{
    painter.save();
    painter.setBrush(Qt::NoBrush);
    const QPointF center(690, 40);
    painter.setPen(QPen(withAlpha(LineViolet, 22), 1.0));
    painter.drawEllipse(center, 150, 150);
    painter.setPen(QPen(withAlpha(LineViolet, 14), 1.0));
    painter.drawEllipse(center, 235, 235);
    painter.setPen(QPen(withAlpha(LineViolet, 8), 1.0));
    painter.drawEllipse(center, 330, 330);
    painter.restore();
}

// A fixed seed keeps the output identical on every run.
void drawSparkles(QPainter &painter)
{
    // The sparkles depend on the sequence of draws as well as on the seed: one draw more, or two
    // swapped, moves the sparkles that follow.
    QRandomGenerator random(20240611);
    painter.save();
    painter.setPen(Qt::NoPen);
    int drawn = 0;
    while (drawn < 70) {
        const QPointF point(
            random.bounded(double(ImageWidth)), random.bounded(double(ImageHeight)));
        // Radius lies from 0.5 up to 1.7 pixels, alpha from 25 to 94. Both are drawn before the
        // point is tested, so a refused point uses up its numbers too.
        const qreal radius = 0.5 + random.bounded(1.2);
        const int alpha = 25 + random.bounded(70);
        // A refused point does not count, so the loop runs until 70 sparkles are really on the
        // image.
        if (CalmArea.contains(point))
            continue;
        painter.setBrush(withAlpha(QColor(0xe8, 0xdc, 0xff), alpha));
        painter.drawEllipse(point, radius, radius);
        ++drawn;
    }
    painter.restore();
}

void drawWordmark(QPainter &painter)
{
    QFont font(QStringLiteral("URW Gothic"));
    // On a machine without the named family Qt picks another font by this hint. The line below the
    // word still fits, because its width is measured from the font, but the image then differs.
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(24);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 7);
    painter.save();
    painter.setFont(font);
    painter.setPen(QColor(0xe6, 0xdc, 0xff, 95));
    // drawText takes the left end of the baseline, so 54 is the foot of the letters and the accent
    // line starts 10 pixels below it.
    const QPointF baseline(34, 54);
    painter.drawText(baseline, QStringLiteral("TALVIX"));

    const qreal textWidth = QFontMetricsF(font).horizontalAdvance(QStringLiteral("TALVIX"));
    QLinearGradient accent(baseline.x(), 0, baseline.x() + textWidth, 0);
    accent.setColorAt(0.0, withAlpha(QColor(0xb0, 0x7c, 0xe8), 160));
    accent.setColorAt(1.0, withAlpha(QColor(0xb0, 0x7c, 0xe8), 0));
    painter.fillRect(QRectF(baseline.x(), baseline.y() + 10, textWidth, 2), accent);
    painter.restore();
}

// The pixels are not initialised; fillBase has to come first, as it covers the whole canvas with
// opaque colour.
QImage newCanvas()
{
    // No alpha channel: the window is opaque and the file gets smaller.
    return QImage(ImageWidth, ImageHeight, QImage::Format_RGB32);
}

// The order is the stacking. Glows, rings, ribbons and sparkles come before calmCenter and
// drawVignette, which dim them, and the wordmark comes last so that it keeps its own brightness.
QImage drawWindowBackground()
{
    QImage image = newCanvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    fillBase(painter);
    drawGlows(painter);
    drawRings(painter);
    drawRibbons(painter);
    drawSparkles(painter);
    calmCenter(painter);
    drawVignette(painter);
    drawWordmark(painter);
    return image;
}

// The same ground without rings, ribbons, sparkles and wordmark. A change to the shared steps
// alters both images.
QImage drawPlainBackground()
{
    QImage image = newCanvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    fillBase(painter);
    drawGlows(painter);
    calmCenter(painter);
    drawVignette(painter);
    return image;
}

// The icon is drawn anew for each size, not scaled, so that small ones stay sharp.
const int IconSizes[] = { 16, 20, 24, 32, 40, 48, 64, 256 };

// A rounded square in the window's colours and glow, with a "T" in the wordmark's colour.
QImage drawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    // A new image holds arbitrary bytes; clearing it leaves the corners outside the rounded square
    // transparent.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // Inset by half a pixel so that the one pixel wide outline, centred on this edge, fills the
    // outermost pixels instead of being half cut off.
    const QRectF square(0.5, 0.5, s - 1, s - 1);
    QPainterPath outline;
    outline.addRoundedRect(square, s * 0.2, s * 0.2);
    painter.setClipPath(outline);

    QLinearGradient base(0, 0, s, s);
    base.setColorAt(0.0, MidViolet);
    base.setColorAt(1.0, DeepViolet);
    painter.fillRect(square, base);
    QRadialGradient glow(QPointF(s * 0.85, s * 0.1), s * 0.9);
    glow.setColorAt(0.0, withAlpha(BrightViolet, 200));
    glow.setColorAt(0.5, withAlpha(BrightViolet, 70));
    glow.setColorAt(1.0, withAlpha(BrightViolet, 0));
    painter.fillRect(square, glow);
    // The ring is left out of small icons: its pen is size/128 wide, only 0.375 pixels at 48 and 2
    // at 256.
    if (size >= 48) {
        painter.setPen(QPen(withAlpha(LineViolet, 40), s / 128));
        painter.drawEllipse(QPointF(s * 0.85, s * 0.1), s * 0.45, s * 0.45);
    }

    // Whole pixels keep the letter crisp at 16 and 24 pixels.
    const auto px = [s](qreal fraction) { return qRound(s * fraction); };
    const QColor letter(0xe6, 0xdc, 0xff);
    // At 16 pixels the stem is round(2.56) = 3 wide and starts at (16 - 3) / 2 = 6; at 24 it is 4
    // wide and starts at 10. The minimum of 2 keeps a still smaller letter visible.
    const int stemWidth = qMax(2, px(0.16));
    const int stemLeft = (size - stemWidth) / 2;
    // At 16 pixels the margin rounds to 4, which gives a bar 8 wide and 2 high. The stem starts at
    // the same top and overlaps the bar, which leaves no seam because the colour is opaque.
    painter.fillRect(QRect(px(0.22), px(0.22), size - 2 * px(0.22), qMax(2, px(0.15))), letter);
    painter.fillRect(QRect(stemLeft, px(0.22), stemWidth, px(0.78) - px(0.22)), letter);
    if (size >= 32) {
        QLinearGradient accent(s * 0.22, 0, s * 0.78, 0);
        accent.setColorAt(0.0, withAlpha(QColor(0xb0, 0x7c, 0xe8), 230));
        accent.setColorAt(1.0, withAlpha(QColor(0xb0, 0x7c, 0xe8), 40));
        painter.fillRect(QRectF(s * 0.22, s * 0.84, s * 0.56, qMax(1.0, s * 0.035)), accent);
    }

    // The clip follows the middle of the outline's stroke and would cut away its outer half.
    painter.setClipping(false);
    painter.setPen(QPen(withAlpha(LineViolet, 110), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
    return image;
}

// Encodes in memory because the directory in iconFile needs each PNG's length before the first
// image is written.
QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 0);
    return bytes;
}

// An .ico file of PNG images, which Windows reads from Vista on: the header,
// one directory entry per image, then the images.
QByteArray iconFile(const QList<QImage> &images)
{
    // Three 16-bit fields make the header; four single bytes, two 16-bit and two 32-bit fields
    // make an entry. The offsets are computed from these sizes, so they must match what is
    // streamed.
    constexpr int headerSize = 6;
    constexpr int entrySize = 16;
    QByteArray file;
    QDataStream stream(&file, QIODevice::WriteOnly);
    // QDataStream writes big-endian unless told otherwise, and the icon format is little-endian.
    stream.setByteOrder(QDataStream::LittleEndian);
    stream << quint16(0) << quint16(1) << quint16(images.size());
    QList<QByteArray> pngs;
    // Where the first image starts, counted from the start of the file: 6 + 16 * 8 = 134 for the
    // eight sizes.
    quint32 offset = headerSize + entrySize * images.size();
    for (const QImage &image : images) {
        pngs << pngBytes(image);
        // A width or height of 256 is written as 0.
        stream << quint8(image.width() % 256) << quint8(image.height() % 256) << quint8(0)
               << quint8(0) << quint16(1) << quint16(32) << quint32(pngs.last().size()) << offset;
        offset += pngs.last().size();
    }
    // Same order as the directory, or the offsets point at the wrong images. The bytes go out raw,
    // since the stream's own operator would put a length before each array.
    for (const QByteArray &png : pngs)
        stream.writeRawData(png.constData(), int(png.size()));
    return file;
}

bool saveIcon(const QDir &folder, const QString &fileName)
{
    QList<QImage> images;
    for (const int size : IconSizes)
        images << drawIcon(size);
    const QString path = folder.filePath(fileName);
    QFile file(path);
    // Complete before the file is opened, because opening it for writing empties an existing icon.
    // A short write counts as a failure as well.
    const QByteArray bytes = iconFile(images);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size())
        return true;
    QTextStream(stderr) << "cannot write " << path << '\n';
    return false;
}

bool saveImage(const QImage &image, const QDir &folder, const QString &fileName)
{
    const QString path = folder.filePath(fileName);
    // Quality 0 asks for the strongest PNG compression.
    if (image.save(path, "PNG", 0))
        return true;
    QTextStream(stderr) << "cannot write " << path << '\n';
    return false;
}

} // namespace

// Exits with 0 when all three files are written, 1 when the folder or a file cannot be written and
// 2 for wrong arguments.
int main(int argc, char *argv[])
{
    // Fonts need a QGuiApplication; offscreen lets it run without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // The application object has already taken out Qt's own options such as -platform, so the
    // program name and the folder remain.
    const QStringList arguments = app.arguments();
    if (arguments.size() != 2) {
        QTextStream(stderr) << "usage: talvix-drawimages <output folder>\n";
        return 2;
    }
    const QDir folder(arguments.at(1));
    // Creates the folder itself with its missing parents, and succeeds when it is already there.
    if (!folder.mkpath(QStringLiteral("."))) {
        QTextStream(stderr) << "cannot create " << folder.path() << '\n';
        return 1;
    }

    // Stops at the first failure: later images are then neither drawn nor written, while files
    // already saved stay.
    const bool saved = saveImage(drawWindowBackground(), folder, QStringLiteral("talvixbg2.png"))
        && saveImage(drawPlainBackground(), folder, QStringLiteral("orvanebg800.png"))
        && saveIcon(folder, QStringLiteral("talvix.ico"));
    return saved ? 0 : 1;
}
