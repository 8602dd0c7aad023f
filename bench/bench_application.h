#pragma once

// The one application object of a benchmark process, on the offscreen platform.

#include <QApplication>
#include <QtGlobal>

// Made on first use and never destroyed: Qt's own globals may already be gone when static
// objects are.
inline QApplication &application()
{
    static QApplication *app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "pmr_bench";
        static char *argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}
