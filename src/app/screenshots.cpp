/*
 * Drives the live window through a fixed series of states and saves a picture of each. The whole
 * series runs in one timer callback on the window's thread, with short nested event loops between
 * the steps so that the window can repaint. Each step builds on the widget states the earlier ones
 * left, so their order matters.
 */
#include "app/screenshots.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <iostream>
#include <memory>

#include "app/lsc_app.h"

namespace lsc::app {

namespace {

// What is on the screen where the window is (tooltips included); the widget's
// own rendering when the platform cannot read the screen.
QPixmap shoot(QWidget& window) {
    QPixmap pixmap;
    if (QScreen* screen = window.screen()) {
        const QRect area = window.frameGeometry();
        pixmap = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    }
    // A capture that is grey or black throughout counts as a failed one; grab() then draws the
    // widget itself, without the window frame.
    if (pixmap.isNull() || pixmap.toImage().allGray()) pixmap = window.grab();
    return pixmap;
}

void save(QWidget& window, const QString& dir, const QString& name) {
    const QString path = QDir(dir).filePath(name);
    if (!shoot(window).save(path)) std::cerr << "screenshot: cannot write " << path.toStdString() << "\n";
    else std::cout << "screenshot: " << path.toStdString() << "\n";
}

// Lets the window catch up (layouts, repaints, tooltips coming and going).
void settle(int milliseconds = 150) {
    // A nested event loop keeps the window handling events while it waits; a plain sleep would
    // hold up the repaints being waited for.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

void schedule_screenshots_from_environment(LscApp& window) {
    const QString dir = qEnvironmentVariable("LSC_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    const QString input = qEnvironmentVariable("LSC_SCREENSHOT_INPUT");
    // A folder that cannot be made is not reported here; each later save prints its own "cannot
    // write" line.
    QDir().mkpath(dir);

    // With the window as context object, the timer is dropped if the window is destroyed first, so
    // the captured reference is not used after that.
    QTimer::singleShot(800, &window, [&window, dir, input] {
        QCursor::setPos(window.mapToGlobal(QPoint(995, 845)));  // hover nothing
        window.tab_view->setCurrentIndex(0);
        settle();
        save(window, dir, QStringLiteral("overview.png"));

        window.tab_view->setCurrentIndex(1);
        settle();
        save(window, dir, QStringLiteral("meshlight.png"));

        ToolTab& mesh = window.meshlight;
        // click() toggles the box and sends the same signals as a user's click, so the resulting
        // state depends on the one at start.
        mesh.processing_section->downsampling_spinbox->click();
        mesh.processing_section->rotation_label->click();
        window.expand_menu(mesh);
        mesh.optional_section->fill_spinbox->click();
        settle();
        save(window, dir, QStringLiteral("meshlight_optional.png"));

        const QPoint tip_at = mesh.output_directory->mesh_info->mapToGlobal(QPoint(20, 10));
        QToolTip::showText(tip_at, mesh.output_directory->mesh_info->toolTip(),
                           mesh.output_directory->mesh_info);
        settle();
        save(window, dir, QStringLiteral("meshlight_tooltip.png"));
        QToolTip::hideText();
        settle(600);

        window.tab_view->setCurrentIndex(2);
        settle();
        save(window, dir, QStringLiteral("cloudlight.png"));

        if (input.isEmpty()) {
            window.close();
            return;
        }
        // A run: photograph the tab at its third progress text.
        window.tab_view->setCurrentIndex(1);
        window.expand_menu(mesh);
        // This second click undoes the earlier one on Fill Mesh; the downsampling and rotation
        // boxes stay as their single click left them.
        mesh.optional_section->fill_spinbox->click();
        mesh.input_directory->entry->setText(input);
        auto count = std::make_shared<int>(0);
        mesh.progress_label->on_text = [&window, dir, count](const std::string&) {
            // Texts one and two only count, the third saves and later ones do nothing; a run with
            // fewer than three texts leaves no such picture.
            if (++*count == 3) save(window, dir, QStringLiteral("meshlight_running.png"));
        };
        window.run_meshlight();
        // Clears the hook so that the preview run below, which uses the same tab, no longer
        // reaches it.
        mesh.progress_label->on_text = nullptr;
        settle();
        save(window, dir, QStringLiteral("meshlight_after_run.png"));

        if (!qEnvironmentVariableIsEmpty("LSC_SCREENSHOT_PREVIEWS")) {
            // The stage previews open from the window's thread and block the run
            // until closed (the screenshot script closes them).
            mesh.input_directory->entry->setText(input);
            mesh.optional_section->visualise_spinbox->click();
            window.run_meshlight();
            std::cout << "screenshot: run with previews finished\n";
        }
        window.close();
    });
}

}  // namespace lsc::app
