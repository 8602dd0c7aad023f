#pragma once

// The one application object of a benchmark process, made on first use on the offscreen
// platform. It is never destroyed: Qt's own globals may already be gone when static objects are.

#include <QApplication>

namespace pmr_bench {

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

} // namespace pmr_bench
