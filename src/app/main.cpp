// Program start: check and read the resources, register the fonts, build the
// window and hand control to the event loop.
#include <QApplication>
#include <QMessageBox>
#include <exception>
#include <iostream>

#include "app/lsc_app.h"
#include "base/memory.h"
#include "app/resources.h"
#include "app/screenshots.h"

int main(int argc, char** argv) {
    lsc::base::reuse_freed_memory();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lithoscribe"));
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
