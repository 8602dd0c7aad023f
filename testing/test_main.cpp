// The main of every test executable: runs a child body when asked (see child_process.h), else
// creates one QApplication on the offscreen platform and runs the GoogleTest cases.

#include "testing/child_process.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    int child_exit = 0;
    if (pmr_testing::dispatch_child(argc, argv, child_exit))
        return child_exit;

    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
