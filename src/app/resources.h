// The program's resource folder: images, fonts and the theme file, looked up
// by bare name and read once at start.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace lsc::app {

/// Uses `dir` as the resource folder from now on (tests, scripted starts).
void set_resource_dir(const QString& dir);

/// The resource folder: the one set, else "resources" next to the executable,
/// else the installed share folder ("../share/lithoscribe" from the executable).
QString resource_dir();

/// Full path of a resource file in the resource folder.
QString dist_path(const QString& relative_path);

/// Every file the window reads at start.
const QStringList& resource_names();

/// Throws lsc::LscError("start-up", path, ...) naming the first resource that
/// is missing or unreadable.
void check_resources();

/// Registers the two font files with the toolkit; throws lsc::LscError naming
/// a file the toolkit cannot load.
void register_fonts();

/// The images of the window, read once.
struct Images {
    QIcon info;        ///< information buttons, 13 x 13
    QIcon folder;      ///< folder button, 21 x 21
    QIcon generate;    ///< Generate button, 21 x 21
    QIcon play;        ///< Run button, 35 x 35
    QIcon expand;      ///< section toggle while shown, 12 x 12
    QIcon expand_rot;  ///< section toggle while hidden, 12 x 12
    QIcon window_icon;
    QPixmap header;    ///< Overview header, shown at up to 1000 x 500

    /// Throws lsc::LscError naming an image that does not load.
    static Images load();
};

}  // namespace lsc::app
