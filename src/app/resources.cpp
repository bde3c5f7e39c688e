/*
 * Finds the resource folder, checks that its files are there and turns them into fonts, icons and
 * pixmaps. Paths are built by dist_path, which asks resource_dir again on each call, so a folder
 * given to set_resource_dir has to be set before the first check or load. Failures are thrown as
 * LscError with the full path of the file concerned.
 */
#include "app/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

#include "base/error.h"

namespace lsc::app {

namespace {

QString& chosen_dir() {
    static QString dir;
    return dir;
}

QPixmap load_pixmap(const QString& name) {
    const QString path = dist_path(name);
    QPixmap pixmap(path);
    if (pixmap.isNull()) {
        throw LscError("start-up", path.toStdString(), "cannot read the image");
    }
    return pixmap;
}

QIcon load_icon(const QString& name) { return QIcon(load_pixmap(name)); }

}  // namespace

void set_resource_dir(const QString& dir) { chosen_dir() = dir; }

// A folder that was set wins without a check that it exists, and the share folder is returned
// unchecked too, so a wrong folder first shows up when a file in it is looked for.
QString resource_dir() {
    if (!chosen_dir().isEmpty()) return chosen_dir();
    const QDir exe(QCoreApplication::applicationDirPath());
    const QString beside = exe.filePath(QStringLiteral("resources"));
    if (QFileInfo(beside).isDir()) return QDir::cleanPath(beside);
    // cleanPath folds the "..": an executable in /opt/x/bin gives /opt/x/share/lithoscribe.
    return QDir::cleanPath(exe.filePath(QStringLiteral("../share/lithoscribe")));
}

QString dist_path(const QString& relative_path) {
    return QDir(resource_dir()).filePath(relative_path);
}

// check_resources walks this list, so a file added to Images::load or register_fonts belongs here
// as well.
const QStringList& resource_names() {
    static const QStringList names{
        QStringLiteral("custom_theme.json"),
        QStringLiteral("BarlowSemiCondensed-Thin.ttf"),
        QStringLiteral("BarlowSemiCondensed-Light.ttf"),
        QStringLiteral("001.png"),
        QStringLiteral("header_landscape.png"),
        QStringLiteral("info.png"),
        QStringLiteral("folder.png"),
        QStringLiteral("generate.png"),
        QStringLiteral("play.png"),
        QStringLiteral("expand.png"),
        QStringLiteral("expand_rot.png"),
        QStringLiteral("check.png"),
    };
    return names;
}

void check_resources() {
    for (const QString& name : resource_names()) {
        const QFileInfo info(dist_path(name));
        if (!info.isFile() || !info.isReadable()) {
            throw LscError("start-up", info.filePath().toStdString(),
                           "resource file is missing or unreadable");
        }
    }
}

void register_fonts() {
    for (const char* name : {"BarlowSemiCondensed-Thin.ttf", "BarlowSemiCondensed-Light.ttf"}) {
        const QString path = dist_path(QString::fromLatin1(name));
        // addApplicationFont returns -1 on failure and an id from 0 upwards otherwise.
        if (QFontDatabase::addApplicationFont(path) < 0) {
            throw LscError("start-up", path.toStdString(), "cannot load the font file");
        }
    }
}

Images Images::load() {
    Images images;
    images.info = load_icon(QStringLiteral("info.png"));
    images.folder = load_icon(QStringLiteral("folder.png"));
    images.generate = load_icon(QStringLiteral("generate.png"));
    images.play = load_icon(QStringLiteral("play.png"));
    images.expand = load_icon(QStringLiteral("expand.png"));
    images.expand_rot = load_icon(QStringLiteral("expand_rot.png"));
    images.window_icon = load_icon(QStringLiteral("001.png"));
    images.header = load_pixmap(QStringLiteral("header_landscape.png"));
    return images;
}

}  // namespace lsc::app
