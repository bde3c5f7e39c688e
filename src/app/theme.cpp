/*
 * Reads the theme's JSON and turns it into Qt colours, fonts and one style sheet for the window.
 * Theme keeps the parsed object whole and looks values up on request, so a missing or malformed
 * entry is reported when it is first asked for and not on loading. Colour text goes through
 * parse_colour to a QColor and through css_colour into the sheet, while lengths go through number
 * and px. The fonts of make_fonts do not come from the JSON; style_sheet takes them as an argument
 * for the tooltip rule.
 */
#include "app/theme.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <cmath>

#include "base/error.h"

namespace lsc::app {

namespace {

QFont font_of(const char* family, int pixel_size, bool bold, bool italic) {
    // The family is matched by name when the font is used, and Qt quietly substitutes another one
    // for a name it does not know, so the font files have to be registered by then.
    QFont font{QString::fromLatin1(family)};
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

// Rounded to whole pixels: style sheets take integral lengths.
QString px(double value) { return QString::number(std::lround(value)) + QStringLiteral("px"); }

}  // namespace

Fonts make_fonts() {
    return Fonts{
        .heading_font = font_of(kThinFamily, 20, true, false),
        .menu_font = font_of(kThinFamily, 16, false, false),
        .tooltip_font = font_of(kLightFamily, 14, true, false),
        .input_font = font_of(kLightFamily, 14, false, true),
    };
}

// Accepts three forms in turn: a grey level such as "gray14", the word "transparent", and whatever
// Qt takes as a colour name, "#rrggbb" included. Anything else gives an invalid QColor, which the
// caller has to test for.
QColor parse_colour(const QString& text) {
    static const QRegularExpression grey(QStringLiteral("^gr[ae]y(\\d{1,3})$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QString t = text.trimmed();
    if (const auto m = grey.match(t); m.hasMatch()) {
        const int percent = m.captured(1).toInt();
        // Three digits allow up to 999, so levels above 100 are turned away here. A bare "gray"
        // does not match the pattern and is treated as a colour name further down.
        if (percent > 100) return {};
        // X11 grey levels: percent of 255, rounded half up.
        const int level = static_cast<int>(std::floor(percent * 255.0 / 100.0 + 0.5));
        return QColor(level, level, level);
    }
    if (t.compare(QStringLiteral("transparent"), Qt::CaseInsensitive) == 0) {
        // Alpha 0 is still a valid QColor, so Theme::colour accepts it and does not take it for a
        // parse failure.
        return QColor(0, 0, 0, 0);
    }
    if (!QColor::isValidColorName(t)) return {};
    return QColor::fromString(t);
}

// Alpha is written on the same 0 to 255 scale as the other channels: gray14 becomes "rgba(36, 36,
// 36, 255)" and transparent becomes "rgba(0, 0, 0, 0)".
QString css_colour(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

Theme Theme::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw LscError("theme", path.toStdString(), "cannot open the theme file");
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // Text that parses but holds an array at the top is rejected as well, because lookups start
    // from named groups.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        throw LscError("theme", path.toStdString(),
                       "not a JSON object: " + error.errorString().toStdString());
    }
    return from_json(doc.object(), path);
}

// Takes the object without checking its contents; `origin` serves to name the source in later
// error messages.
Theme Theme::from_json(const QJsonObject& root, const QString& origin) {
    Theme theme;
    theme.root_ = root;
    theme.origin_ = origin;
    return theme;
}

QColor Theme::colour(const QString& kind, const QString& key) const {
    // A missing group, or one that is not an object, turns into an empty object, so it ends in the
    // same "missing colour" error as a missing key.
    const QJsonValue value = root_.value(kind).toObject().value(key);
    const QString name = kind + QLatin1Char('.') + key;
    if (value.isUndefined()) {
        throw LscError("theme", origin_.toStdString(), "missing colour " + name.toStdString());
    }
    // A [light, dark] pair; the window shows the dark one.
    const QJsonArray pair = value.toArray();
    // A plain string is used for both modes. An array of another length, or a number, yields empty
    // text, which fails the validity test below.
    const QString text = pair.size() == 2 ? pair.at(1).toString() : value.toString();
    const QColor colour = parse_colour(text);
    if (!colour.isValid()) {
        throw LscError("theme", origin_.toStdString(),
                       name.toStdString() + " is not a colour: \"" + text.toStdString() + "\"");
    }
    return colour;
}

double Theme::number(const QString& kind, const QString& key) const {
    const QJsonValue value = root_.value(kind).toObject().value(key);
    // isDouble is true only for JSON numbers, so a quoted "6" is refused just like an absent key.
    if (!value.isDouble()) {
        throw LscError("theme", origin_.toStdString(),
                       "missing number " + (kind + QLatin1Char('.') + key).toStdString());
    }
    return value.toDouble();
}

QFont Theme::default_font() const {
#if defined(Q_OS_MACOS)
    const QString platform = QStringLiteral("macOS");
#elif defined(Q_OS_WIN)
    const QString platform = QStringLiteral("Windows");
#else
    // Systems other than macOS and Windows share the Linux entry.
    const QString platform = QStringLiteral("Linux");
#endif
    const QJsonObject spec = root_.value(QStringLiteral("font")).toObject().value(platform).toObject();
    QFont font(spec.value(QStringLiteral("family")).toString());
    // Unlike colour and number, this lookup does not throw: a size that is absent or not a whole
    // number becomes 15, and a weight other than exactly "bold" gives a font that is not bold.
    font.setPixelSize(spec.value(QStringLiteral("size")).toInt(15));
    font.setBold(spec.value(QStringLiteral("weight")).toString() == QStringLiteral("bold"));
    return font;
}

// Builds the sheet rule group by rule group and throws at the first theme entry that is missing or
// malformed, so the caller gets a complete sheet or none. Each group passes its values to a single
// arg() call, which replaces the placeholders in one pass; a "%1" inside a folder path or font
// name is therefore left alone.
QString Theme::style_sheet(const Fonts& fonts, const QString& image_dir) const {
    auto c = [this](const char* kind, const char* key) {
        return css_colour(colour(QString::fromLatin1(kind), QString::fromLatin1(key)));
    };
    auto n = [this](const char* kind, const char* key) {
        return px(number(QString::fromLatin1(kind), QString::fromLatin1(key)));
    };
    // The quotes let the image folder's path contain blanks.
    auto url = [&image_dir](const char* name) {
        return QStringLiteral("url(\"%1/%2\")").arg(image_dir, QString::fromLatin1(name));
    };
    // Kept unrounded because the scroll bar's width is computed from it before px rounds the
    // result.
    const double spacing = number(QStringLiteral("scroll_bar"), QStringLiteral("spacing"));
    const QString tip_family = fonts.tooltip_font.family();

    QString s;
    s += QStringLiteral("QWidget#LscApp { background: %1; }\n").arg(c("window", "background"));
    s += QStringLiteral(
             "QTabWidget::pane { background: %1; border: %2 solid %3; border-radius: %4;"
             " top: -1px; }\n"
             "QTabWidget::tab-bar { alignment: center; }\n")
             .arg(c("tab_view", "fill"), n("tab_view", "border_width"), c("tab_view", "border"),
                  n("tab_view", "corner_radius"));
    // The border takes the unselected fill and the later rules change only the background, so a
    // selected or hovered tab keeps a rim in the unselected colour.
    s += QStringLiteral(
             "QTabBar { background: transparent; }\n"
             "QTabBar::tab { background: %1; border: %2 solid %1; border-radius: %3;"
             " padding: 5px 18px; margin: 4px 2px; min-width: 70px; }\n"
             "QTabBar::tab:selected { background: %4; }\n"
             "QTabBar::tab:!selected:hover { background: %5; }\n"
             "QTabBar::tab:selected:hover { background: %6; }\n")
             .arg(c("tab_bar", "unselected"), n("tab_bar", "border_width"),
                  n("tab_bar", "corner_radius"), c("tab_bar", "selected"),
                  c("tab_bar", "unselected_hover"), c("tab_bar", "selected_hover"));
    // The selector matches a dynamic property named "frame". Qt does not reapply a sheet when such
    // a property changes, so it has to be set before the widget is styled, or the widget polished
    // again.
    s += QStringLiteral(
             "QScrollArea[frame=\"panel\"] { background: %1; border: %2 solid %3;"
             " border-radius: %4; }\n"
             "QWidget#container { background: transparent; }\n")
             .arg(c("frame", "fill"), n("frame", "border_width"), c("frame", "border"),
                  n("frame", "corner_radius"));
    s += QStringLiteral("QLabel { color: %1; background: transparent; }\n")
             .arg(c("label", "text"));
    // The [setting="true"] rule is more specific than the plain one, so its 2px overrides the
    // theme's border width. Entries take their disabled text colour from the check box group.
    s += QStringLiteral(
             "QLineEdit { background: %1; border: %2 solid %3; border-radius: %4; color: %5;"
             " padding: 3px 6px; }\n"
             "QLineEdit[setting=\"true\"] { border-width: 2px; }\n"
             "QLineEdit:disabled { color: %6; }\n")
             .arg(c("entry", "fill"), n("entry", "border_width"), c("entry", "border"),
                  n("entry", "corner_radius"), c("entry", "text"),
                  c("check_box", "text_disabled"));
    // The plain hover and checked rules weigh the same, so a box that is both gets its look from
    // the last rule, which names both states. The radius is scaled before rounding: a theme value
    // of 6 gives 4.5, hence 5px.
    s += QStringLiteral(
             "QCheckBox { color: %1; spacing: 10px; }\n"
             "QCheckBox:disabled { color: %2; }\n"
             "QCheckBox::indicator { width: 20px; height: 20px; border: %3 solid %4;"
             " border-radius: %5; background: transparent; }\n"
             "QCheckBox::indicator:hover { border-color: %6; background: %6; }\n"
             "QCheckBox::indicator:checked { background: %7; border-color: %7; image: %8; }\n"
             "QCheckBox::indicator:checked:hover { background: %6; border-color: %6; }\n")
             .arg(c("check_box", "text"), c("check_box", "text_disabled"),
                  n("check_box", "border_width"), c("check_box", "border"),
                  px(number(QStringLiteral("check_box"), QStringLiteral("corner_radius")) * 0.75),
                  c("check_box", "hover"), c("check_box", "fill"), url("check.png"));
    // The drop-down part lies inside the 2px border, so its right corners use the outer radius
    // less 2 to follow the inner edge: 6 outside gives 4 inside. If the border width here changes,
    // that 2 has to change with it.
    s += QStringLiteral(
             "QComboBox { background: %1; border: 2px solid %2; border-radius: %3; color: %4;"
             " padding: 3px 8px; }\n"
             "QComboBox:disabled { color: %5; }\n"
             "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right;"
             " width: 26px; background: %6; border: 0; border-top-right-radius: %7;"
             " border-bottom-right-radius: %7; }\n"
             "QComboBox::drop-down:hover { background: %8; }\n"
             "QComboBox::down-arrow { image: %9; width: 11px; height: 11px; }\n")
             .arg(c("combo_box", "fill"), c("combo_box", "border"), n("combo_box", "corner_radius"),
                  c("combo_box", "text"), c("combo_box", "text_disabled"), c("combo_box", "button"),
                  px(number(QStringLiteral("combo_box"), QStringLiteral("corner_radius")) - 2),
                  c("combo_box", "button_hover"), url("expand.png"));
    // The open list is a view of its own and does not take the combo box's colours, hence the
    // separate theme group. Selected rows keep the normal text colour and change only their
    // background.
    s += QStringLiteral(
             "QComboBox QAbstractItemView { background: %1; color: %2; border: 0; outline: 0;"
             " selection-background-color: %3; selection-color: %2; padding: 2px; }\n")
             .arg(c("dropdown", "fill"), c("dropdown", "text"), c("dropdown", "hover"));
    // Buttons with the role "field" show the fill all the time, while "flat" ones stay transparent
    // until hovered. A tool button without a role matches none of these rules.
    s += QStringLiteral(
             "QToolButton[role=\"field\"] { background: %1; border: 0; border-radius: %2; }\n"
             "QToolButton[role=\"field\"]:hover { background: %3; }\n"
             "QToolButton[role=\"flat\"] { background: transparent; border: 0; }\n"
             "QToolButton[role=\"flat\"]:hover { background: %3; border-radius: %2; }\n"
             "QPushButton { background: %1; color: %4; border: 0; border-radius: %2;"
             " padding: 5px 18px; }\n"
             "QPushButton:hover { background: %3; }\n"
             "QPushButton:disabled { color: %5; }\n")
             .arg(c("button", "fill"), n("button", "corner_radius"), c("button", "hover"),
                  c("button", "text"), c("button", "text_disabled"));
    // The width is an 8px handle plus the spacing on both sides: a spacing of 4 gives 16px, and
    // the 4px radius rounds the handle's ends into half circles. Zero-height line buttons remove
    // the arrows.
    s += QStringLiteral(
             "QScrollBar:vertical { background: %1; width: %2; margin: 0; border: 0; }\n"
             "QScrollBar::handle:vertical { background: %3; border-radius: %4; min-height: 30px;"
             " margin: %5; }\n"
             "QScrollBar::handle:vertical:hover { background: %6; }\n"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
             " { background: transparent; }\n")
             .arg(c("scroll_bar", "fill"), px(8 + 2 * spacing), c("scroll_bar", "handle"), px(4),
                  px(spacing), c("scroll_bar", "handle_hover"));
    // The sheet needs a size in pixels, and pixelSize() returns -1 for a font sized in points, so
    // the tooltip font has to be set up in pixels as make_fonts does.
    s += QStringLiteral(
             "QToolTip { color: %1; background: %2; border: 1px solid %3; padding: 4px;"
             " font-family: \"%4\"; font-size: %5; font-weight: %6; }\n")
             .arg(c("tooltip", "text"), c("tooltip", "fill"), c("tooltip", "border"), tip_family,
                  px(fonts.tooltip_font.pixelSize()),
                  fonts.tooltip_font.bold() ? QStringLiteral("bold") : QStringLiteral("normal"));
    s += QStringLiteral("QMessageBox, QDialog { background: %1; }\n").arg(c("frame", "fill"));
    return s;
}

}  // namespace lsc::app
