// Renders the window's images into the resource folder: the button icons, the
// check mark, the window icon and the Overview header, a hill-shaded carved
// panel from the project's synthetic surface generator. Colours come from the
// theme file in the same folder.
//
//   lithoscribe-make-icons <resource folder>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <numbers>
#include <vector>

#include "app/theme.h"
#include "base/error.h"
#include "imaging/synthetic.h"

namespace {

using lsc::app::Theme;

// The fill is needed because a new QImage holds uninitialised pixels. Premultiplied ARGB keeps the
// alpha that the icons' antialiased edges need.
QImage canvas(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// QImage picks the file format from the name's extension. A failed write throws, which ends the
// run in main's handler; images saved before it stay in the folder.
void save(const QImage& image, const QDir& dir, const char* name) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    if (!image.save(path)) throw lsc::LscError("icons", path.toStdString(), "cannot write the image");
    std::cout << "wrote " << path.toStdString() << "\n";
}

// A stroke lies half inside and half outside its path, so shapes drawn with this pen need a margin
// of at least width / 2 to the canvas edge. In info_icon the circle spans 3 to 49 with a 4.5 pen,
// so it reaches 0.75 to 51.25 of 52 pixels.
QPen round_pen(const QColor& colour, double width) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// "i" in a circle, 4x its 13-pixel display size.
QImage info_icon(const QColor& ink) {
    QImage image = canvas(52);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(round_pen(ink, 4.5));
    p.drawEllipse(QRectF(3, 3, 46, 46));
    // The dot and the stem are fills only; with the pen still on, each would grow by 2.25 pixels
    // all round.
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(QPointF(26, 15.5), 3.6, 3.6);
    p.drawRoundedRect(QRectF(22.8, 22, 6.4, 19), 2.5, 2.5);
    return image;
}

// A folder, 4x its 21-pixel display size.
QImage folder_icon(const QColor& ink) {
    QImage image = canvas(84);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath back;
    back.moveTo(10, 22);
    back.lineTo(32, 22);
    back.lineTo(38, 29);
    back.lineTo(74, 29);
    back.lineTo(74, 66);
    back.lineTo(10, 66);
    back.closeSubpath();
    p.setPen(round_pen(ink, 5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(back);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // The filled front shares the outline's left, right and bottom edges (37 + 29 = 66), so only
    // the upper part of the back stays open.
    p.drawRoundedRect(QRectF(10, 37, 64, 29), 3, 3);
    return image;
}

// Runs clockwise from the top tip through four quadratic curves whose control points sit close to
// the centre, which pulls the sides inwards. For r = 28, k is 6.16 and the middle of each curve
// lies 0.5 * 6.16 + 0.25 * 28 = 10.08 from the centre along both axes.
QPainterPath sparkle(QPointF c, double r) {
    QPainterPath path;
    const double k = 0.22 * r;  // waist of the four-pointed star
    path.moveTo(c.x(), c.y() - r);
    path.quadTo(c.x() + k, c.y() - k, c.x() + r, c.y());
    path.quadTo(c.x() + k, c.y() + k, c.x(), c.y() + r);
    path.quadTo(c.x() - k, c.y() + k, c.x() - r, c.y());
    path.quadTo(c.x() - k, c.y() - k, c.x(), c.y() - r);
    return path;
}

// Sparkles (generate a name), 4x its 21-pixel display size.
QImage generate_icon(const QColor& ink) {
    QImage image = canvas(84);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(sparkle(QPointF(36, 46), 28));
    p.drawPath(sparkle(QPointF(64, 20), 13));
    p.drawPath(sparkle(QPointF(66, 64), 8));
    return image;
}

// A play triangle in a ring, 4x its 35-pixel display size.
QImage play_icon(const QColor& ink, const QColor& accent) {
    QImage image = canvas(140);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(round_pen(accent, 8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(6, 6, 128, 128));
    QPainterPath triangle;
    triangle.moveTo(55, 40);
    triangle.lineTo(102, 70);
    triangle.lineTo(55, 100);
    triangle.closeSubpath();
    // Stroking in the fill colour rounds the triangle's corners and widens it by 4 pixels on each
    // side.
    p.setPen(round_pen(ink, 8));
    p.setBrush(ink);
    p.drawPath(triangle);
    return image;
}

// A chevron pointing down (expand.png) or right (expand_rot.png), 4x 12 pixels.
QImage chevron_icon(const QColor& ink, bool down) {
    QImage image = canvas(48);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (!down) {
        // Turns about the canvas centre instead of its corner. The last call acts on a point
        // first: the tip (24, 32) becomes (0, 8), then (8, 0), then (32, 24), so the chevron
        // points right.
        p.translate(24, 24);
        p.rotate(-90);
        p.translate(-24, -24);
    }
    p.setPen(round_pen(ink, 7));
    p.drawPolyline(QPolygonF({QPointF(9, 17), QPointF(24, 32), QPointF(39, 17)}));
    return image;
}

// The check mark of a ticked check box.
QImage check_icon(const QColor& ink) {
    QImage image = canvas(64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(round_pen(ink, 8));
    p.drawPolyline(QPolygonF({QPointF(14, 33), QPointF(27, 46), QPointF(50, 19)}));
    return image;
}

// Linear blend from a (t = 0) to b (t = 1). The result is opaque, as the alpha of both inputs is
// ignored.
QColor mix(const QColor& a, const QColor& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t,
                            a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

// Colour ramp through the theme's dark-to-light colours.
QColor ramp(const std::vector<QColor>& stops, double t) {
    // Needs at least two stops. With five, t = 0.6 gives 2.4, which is 40 % of the way from
    // stops[2] to stops[3].
    t = std::clamp(t, 0.0, 1.0) * static_cast<double>(stops.size() - 1);
    // At t = 1 the position is the last index; the cap keeps i + 1 inside the list, and the blend
    // then yields the last stop exactly.
    const auto i = std::min(static_cast<std::size_t>(t), stops.size() - 2);
    return mix(stops[i], stops[i + 1], t - static_cast<double>(i));
}

// Hill-shaded carved panel (grooves, spiral, rings, cup marks), lit low from
// the north-west as rock art is photographed, in the theme's colours.
QImage relief(int width, int height, double panel_w, double panel_h, std::uint32_t seed,
              const std::vector<QColor>& stops) {
    // The same step serves both axes, so width:height must equal panel_w:panel_h for the image to
    // cover the panel exactly, as with 1000 x 500 pixels for 2.0 x 1.0.
    const double step = panel_w / width;
    // One extra cell on every side lets the slopes of the border pixels use the same central
    // differences as the rest.
    std::vector<double> z(static_cast<std::size_t>(width + 2) * (height + 2));
    // Takes columns from -1 to width and rows from -1 to height; at(-1, -1) is element 0.
    auto at = [&](int c, int r) -> double& {
        return z[static_cast<std::size_t>(r + 1) * (width + 2) + (c + 1)];
    };
    for (int r = -1; r <= height; ++r) {
        for (int c = -1; c <= width; ++c) {
            const double x = (c + 0.5) * step;
            const double y = panel_h - (r + 0.5) * step;  // row 0 is the largest y
            at(c, r) = lsc::carved_height(x, y, panel_w, panel_h, seed);
        }
    }
    const double exaggeration = 2.5;
    const double azimuth = 315.0 * std::numbers::pi / 180.0;
    const double altitude = 30.0 * std::numbers::pi / 180.0;
    // Unit vector towards the light, with x to the east, y to the north and z up: about (-0.61,
    // 0.61, 0.5).
    const std::array<double, 3> light{std::cos(altitude) * std::sin(azimuth),
                                      std::cos(altitude) * std::cos(azimuth), std::sin(altitude)};
    QImage image(width, height, QImage::Format_RGB32);
    for (int r = 0; r < height; ++r) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(r));
        for (int c = 0; c < width; ++c) {
            const double dzdx = (at(c + 1, r) - at(c - 1, r)) / (2 * step) * exaggeration;
            // The row above has the larger y, so the operands are swapped compared with dzdx;
            // otherwise the relief would be lit from the south.
            const double dzdy = (at(c, r - 1) - at(c, r + 1)) / (2 * step) * exaggeration;
            const double norm = std::sqrt(dzdx * dzdx + dzdy * dzdy + 1.0);
            // Dot product of the light and the surface normal (-dzdx, -dzdy, 1) / norm. Flat
            // ground gives 0.5, and slopes turned away from the light can go below 0.
            const double shade =
                (-dzdx * light[0] - dzdy * light[1] + light[2]) / norm;  // Lambert
            // Fade towards the edges so the panel sits in the dark window.
            const double u = (c + 0.5) / width - 0.5, v = (r + 0.5) / height - 0.5;
            // The factor is 1 at the centre, about 0.71 at the middle of the top and bottom edges
            // and about 0.53 in the corners.
            const double vignette = 1.0 - 0.55 * std::pow(std::hypot(u * 1.1, v * 1.5), 2.2);
            // Shades of 0.15 and less fall on the first stop, as ramp clamps negative values. Flat
            // ground at the centre gives 0.35 / 0.85, about 0.41.
            line[c] = ramp(stops, (shade - 0.15) / 0.85 * vignette).rgb();
        }
    }
    return image;
}

QImage header_image(const Theme& theme, const QColor& ink) {
    // ramp reads this list from deepest shadow to brightest light, so the order matters.
    const std::vector<QColor> stops{
        theme.colour("tab_view", "fill"), theme.colour("tab_bar", "fill"),
        theme.colour("button", "fill"), theme.colour("tab_bar", "text_active"), ink};
    QImage image = relief(1000, 500, 2.0, 1.0, 7, stops);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QString::fromLatin1(lsc::app::kThinFamily));
    font.setPixelSize(64);
    font.setBold(true);
    p.setFont(font);
    p.setPen(ink);
    // Bottom alignment puts the text against y = 470, 30 pixels above the image's lower edge.
    p.drawText(QRectF(36, 380, 900, 90), Qt::AlignLeft | Qt::AlignBottom,
               QStringLiteral("Lithoscribe"));
    return image;
}

// Window icon: a carved panel detail in a rounded tile.
QImage window_icon(const Theme& theme, const QColor& ink) {
    const std::vector<QColor> stops{
        theme.colour("tab_view", "fill"), theme.colour("button", "fill"),
        theme.colour("tab_bar", "text_active"), ink};
    // A 0.5 panel on 256 pixels has nearly the header's step (0.00195 against 0.002), so the
    // carvings appear at a similar scale.
    const QImage panel = relief(256, 256, 0.5, 0.5, 7, stops);
    QImage image = canvas(256);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, 240, 240), 44, 44);
    p.setClipPath(tile);
    p.drawImage(0, 0, panel);
    // The border is centred on the tile's edge; with the clip still set, its outer half would be
    // cut off.
    p.setClipping(false);
    p.setPen(round_pen(theme.colour("frame", "border"), 8));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tile);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the QGuiApplication, which loads the platform plugin as it is constructed.
    // The offscreen plugin lets the tool run without a display; a value set by the user wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application is constructed, because Qt removes the options it recognises
    // from argc and argv.
    if (argc != 2) {
        std::cerr << "usage: lithoscribe-make-icons <resource folder>\n";
        return 2;
    }
    try {
        const QDir dir(QString::fromLocal8Bit(argv[1]));
        const Theme theme = Theme::load(dir.filePath(QStringLiteral("custom_theme.json")));
        // Registers the family that header_image asks for by name, so it has to run before that
        // image is drawn.
        QFontDatabase::addApplicationFont(dir.filePath(QStringLiteral("BarlowSemiCondensed-Thin.ttf")));
        const QColor ink = theme.colour("tab_bar", "text");
        const QColor accent = theme.colour("tab_bar", "text_active");
        save(info_icon(ink), dir, "info.png");
        save(folder_icon(ink), dir, "folder.png");
        save(generate_icon(ink), dir, "generate.png");
        save(play_icon(ink, accent), dir, "play.png");
        save(chevron_icon(ink, true), dir, "expand.png");
        save(chevron_icon(ink, false), dir, "expand_rot.png");
        save(check_icon(theme.colour("check_box", "check_mark")), dir, "check.png");
        save(window_icon(theme, ink), dir, "001.png");
        save(header_image(theme, ink), dir, "header_landscape.png");
    } catch (const std::exception& e) {
        std::cerr << "lithoscribe-make-icons: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
