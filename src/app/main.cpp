// Program start: check and read the resources, register the fonts, build the
// window and hand control to the event loop.
#include <QApplication>
#include <QMessageBox>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/lsc_app.h"
#include "base/memory.h"
#include "base/version.h"
#include "app/resources.h"
#include "app/screenshots.h"

int main(int argc, char** argv) {
    // Answered before the toolkit starts, so it works without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << lsc::version_line("lithoscribe") << "\n";
            return 0;
        }
    }
    lsc::base::heap_on_huge_pages(argv);
    lsc::base::reuse_freed_memory();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lithoscribe"));
    QApplication::setApplicationVersion(QString::fromUtf8(lsc::version_text()));
    // Lets the desktop match the window with its entry (lithoscribe.desktop).
    QGuiApplication::setDesktopFileName(QStringLiteral("lithoscribe"));
    try {
        lsc::app::check_resources();
        lsc::app::register_fonts();
        lsc::app::LscApp window;
        window.show();
        window.raise();
        window.activateWindow();
        lsc::app::schedule_screenshots_from_environment(window);
        application.exec();
        return 0;
    } catch (const std::exception& e) {
        const QString text = QStringLiteral("Lithoscribe cannot start.\n%1").arg(e.what());
        std::cerr << text.toStdString() << "\n";
        QMessageBox::critical(nullptr, QStringLiteral("Lithoscribe"), text);
        return 1;
    }
}
