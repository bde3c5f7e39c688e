// The window's colour theme and fonts.
//
// The theme lives in "custom_theme.json": per kind of widget, corner radii,
// border widths and [light, dark] colour pairs. The window always shows the
// dark colours. Everything the window paints is taken from this file; the
// style sheet below is generated from it at start.
#pragma once

#include <QColor>
#include <QFont>
#include <QJsonObject>
#include <QString>

namespace lsc::app {

/// The four fonts of the window.
struct Fonts {
    QFont heading_font;  ///< section headings of the tool tabs
    QFont menu_font;     ///< overview text, labels, check boxes, combo boxes, progress labels
    QFont tooltip_font;  ///< tooltips
    QFont input_font;    ///< text entries and their placeholders
};

/// Family names of the two font files once registered.
inline constexpr const char* kThinFamily = "Barlow Semi Condensed Thin";
inline constexpr const char* kLightFamily = "Barlow Semi Condensed Light";

Fonts make_fonts();

/// Parses a theme colour: "#rgb"/"#rrggbb", an SVG/X11 name ("white", "whitesmoke",
/// "transparent") or an X11 grey level "grayNN"/"greyNN" (NN percent of white).
/// Returns an invalid QColor for anything else.
QColor parse_colour(const QString& text);

/// Writes a colour for a style sheet: "rgba(r, g, b, a)".
QString css_colour(const QColor& colour);

class Theme {
public:
    /// Reads and checks the theme file; throws lsc::LscError naming the file
    /// when it cannot be read or is not a JSON object.
    static Theme load(const QString& path);
    static Theme from_json(const QJsonObject& root, const QString& origin);

    /// The dark colour of `key` for the widget kind `kind`. Throws lsc::LscError
    /// naming the file and "kind.key" when it is missing or not a colour.
    QColor colour(const QString& kind, const QString& key) const;
    /// A number of the theme (corner radius, border width, spacing).
    double number(const QString& kind, const QString& key) const;
    /// The theme's default font on this platform (used by widgets given no font).
    QFont default_font() const;

    /// The window's style sheet. `images` is the resource folder, for the few
    /// sub-controls drawn from image files (check mark, combo arrow).
    QString style_sheet(const Fonts& fonts, const QString& image_dir) const;

private:
    QJsonObject root_;
    QString origin_;
};

}  // namespace lsc::app
