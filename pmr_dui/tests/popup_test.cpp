#include <pmr_dui/popup.h>

#include "qstring_print.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/screens.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

using pmr_dui::Popup;
using pmr_dui::detail::popup_position_for;
using pmr_dui::detail::popup_size_for;

QPushButton *hide_button(const Popup &popup)
{
    for (QPushButton *button : popup.findChildren<QPushButton *>())
        if (button->text() == "Hide")
            return button;
    return nullptr;
}

bool wait_for(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, 10000);
}

TEST(Popup, BuildsTheWindowAroundTheContent)
{
    QWidget parent;
    auto *content = new QLabel("content");
    Popup popup(&parent, content);
    EXPECT_EQ(popup.windowTitle(), "Popup");
    EXPECT_TRUE(popup.isWindow());
    EXPECT_EQ(popup.windowFlags(), Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    EXPECT_EQ(popup.windowModality(), Qt::NonModal);
    EXPECT_EQ(popup.w_content(), content);
    EXPECT_EQ(content->parentWidget(), &popup);
    EXPECT_EQ(popup.cb_auto_hide()->text(), "Hide automatically");
    ASSERT_NE(hide_button(popup), nullptr);

    // Top row, content, bottom row with the check box and then the Hide button.
    QLayout *layout = popup.layout();
    ASSERT_EQ(layout->count(), 3);
    EXPECT_EQ(layout->itemAt(0)->layout(), popup.layout_top());
    EXPECT_EQ(popup.layout_top()->count(), 0);
    EXPECT_EQ(layout->itemAt(1)->widget(), content);
    EXPECT_EQ(layout->itemAt(2)->layout(), popup.layout_bottom());
    EXPECT_EQ(popup.layout_bottom()->itemAt(0)->widget(), popup.cb_auto_hide());
    EXPECT_EQ(popup.layout_bottom()->itemAt(1)->widget(), hide_button(popup));

    // Without content there is no content row.
    Popup bare;
    EXPECT_EQ(bare.w_content(), nullptr);
    EXPECT_EQ(bare.layout()->count(), 2);
}

TEST(Popup, SizeAndPositionRules)
{
    struct Case
    {
        QRect reference;
        QSize size;
        QPoint position;
    };
    const Case cases[] = {
        {QRect(100, 50, 900, 600), QSize(300, 200), QPoint(700, 50)},
        {QRect(0, 0, 1001, 500), QSize(333, 166), QPoint(668, 0)},
        {QRect(-50, 20, 2, 1), QSize(0, 0), QPoint(-48, 20)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(popup_size_for(c.reference), c.size) << c.reference.width();
        EXPECT_EQ(popup_position_for(c.size.width(), c.reference), c.position);
    }
    // On a whole screen: the screen's top-right corner.
    EXPECT_EQ(popup_size_for(QRect(0, 0, 1000, 500)), QSize(333, 166));
    EXPECT_EQ(popup_position_for(333, QRect(0, 0, 1920, 1080)), QPoint(1587, 0));
}

TEST(Popup, AlignToTakesAThirdAtTheTopRightCorner)
{
    QWidget reference;
    reference.setGeometry(100, 50, 900, 600);
    Popup popup;
    popup.align_to(&reference);
    EXPECT_EQ(popup.size(), QSize(300, 200));
    EXPECT_EQ(popup.pos(), QPoint(700, 50));

    // A third below the layout's minimum: Qt gives the minimum size, the position keeps the
    // computed third, so the window reaches beyond the reference's right end.
    reference.setGeometry(100, 50, 90, 60);
    popup.align_to(&reference);
    EXPECT_EQ(popup.pos(), QPoint(160, 50));
    popup.show();
    const QSize minimum = popup.layout()->totalMinimumSize();
    ASSERT_GT(minimum.width(), 30);
    EXPECT_EQ(popup.size(), minimum.expandedTo(QSize(30, 20)));
    EXPECT_EQ(popup.pos(), QPoint(160, 50));
}

TEST(Popup, AlignWithoutAWidgetWarnsAndDoesNothing)
{
    Popup popup;
    popup.setGeometry(10, 20, 200, 100);
    pmr_testing::LogCapture log;
    popup.align_to(nullptr);
    popup.align_to_screen_of(nullptr);
    EXPECT_EQ(log.messages("pmr_dui.popup"),
              QStringList({"align_to needs a widget", "align_to_screen_of needs a widget"}));
    EXPECT_EQ(popup.geometry(), QRect(10, 20, 200, 100));
}

// align_to_screen_of for a reference window at each of the given places: the popup's size
// and position.
PMR_CHILD(popup_on_screens)
{
    QApplication app(argc, argv);
    for (const QPoint place : {QPoint(100, 100), QPoint(2000, 100), QPoint(9000, 9000)}) {
        QWidget reference;
        reference.setGeometry(QRect(place, QSize(1000, 500)));
        Popup popup;
        popup.align_to_screen_of(&reference);
        std::printf("%dx%d at %d,%d\n", popup.width(), popup.height(), popup.x(), popup.y());
    }
    return 0;
}

TEST(Popup, AlignToScreenOfTakesTheScreenAtTheReferenceCentre)
{
    pmr_testing::TempDir dir;
    // The first screen, not the one at the origin, is the primary one.
    const std::string platform = pmr_testing::offscreen_platform(
        dir, "screens.json", {{QRect(1920, 0, 1280, 1024)}, {QRect(0, 0, 1920, 1080)}});
    const auto result =
        pmr_testing::run_child("popup_on_screens", {}, {"QT_QPA_PLATFORM=" + platform});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "333x166 at 1587,0\n"   // on the screen at the origin
                          "333x166 at 2867,0\n"   // its centre on the other screen
                          "333x166 at 2867,0\n"); // on no screen: the primary one
}

TEST(Popup, ShowWithTimeoutHidesAfterTheDelayWhileAutoHideIsOn)
{
    Popup popup;
    QTimer *timer = popup.timer();
    EXPECT_TRUE(popup.cb_auto_hide()->isChecked());
    EXPECT_TRUE(timer->isSingleShot());
    // Construction neither shows nor hides the window.
    EXPECT_FALSE(popup.isVisible());
    EXPECT_FALSE(popup.testAttribute(Qt::WA_WState_ExplicitShowHide));
    EXPECT_FALSE(timer->isActive());

    popup.show_with_timeout(Popup::TIMEOUT_POPUPS_MS);
    EXPECT_TRUE(popup.isVisible());
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 3000);

    // A second call restarts the timer: the delay counts from it.
    QTest::qWait(300);
    const int remaining = timer->remainingTime();
    popup.show_with_timeout(Popup::TIMEOUT_POPUPS_MS);
    EXPECT_GT(timer->remainingTime(), remaining);

    popup.show_with_timeout(20);
    EXPECT_EQ(timer->interval(), 20);
    EXPECT_TRUE(wait_for([&] { return !popup.isVisible(); }));

    // Hiding never destroys: it shows again; a plain show() starts no timer.
    popup.show();
    EXPECT_TRUE(popup.isVisible());
    EXPECT_FALSE(timer->isActive());
}

TEST(Popup, AutoHideOffKeepsTheWindowShown)
{
    Popup popup(nullptr, nullptr, false, false);
    QTimer *timer = popup.timer();
    EXPECT_FALSE(popup.cb_auto_hide()->isChecked());
    timer->start(60000);
    popup.show_with_timeout(20);
    EXPECT_TRUE(popup.isVisible());
    EXPECT_FALSE(timer->isActive());

    // Checking the box hides the window at once.
    popup.cb_auto_hide()->setChecked(true);
    EXPECT_FALSE(popup.isVisible());
}

TEST(Popup, UncheckingWhileTheTimerRunsKeepsTheWindow)
{
    Popup popup;
    QTimer *timer = popup.timer();
    popup.show_with_timeout(50);
    popup.cb_auto_hide()->setChecked(false);
    EXPECT_TRUE(timer->isActive()) << "the running timer is left running";
    EXPECT_TRUE(wait_for([&] { return !timer->isActive(); }));
    QApplication::processEvents();
    EXPECT_TRUE(popup.isVisible());
}

TEST(Popup, HideButtonHidesAndLeavesTheTimer)
{
    Popup popup;
    popup.show_with_timeout(60000);
    QTest::mouseClick(hide_button(popup), Qt::LeftButton);
    EXPECT_FALSE(popup.isVisible());
    EXPECT_TRUE(popup.timer()->isActive());
}

TEST(Popup, ModalPopupBlocksTheOtherWindows)
{
    for (const bool modal : {false, true}) {
        QPushButton other("other");
        other.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
        QSignalSpy clicked(&other, &QPushButton::clicked);
        Popup popup(nullptr, nullptr, modal);
        EXPECT_EQ(popup.windowModality(), modal ? Qt::ApplicationModal : Qt::NonModal);
        popup.show_with_timeout(60000);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup));
        EXPECT_EQ(QApplication::activeModalWidget(), modal ? &popup : nullptr);
        // Through the window system, where a modal window blocks the others.
        QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, other.rect().center());
        EXPECT_EQ(clicked.count(), modal ? 0 : 1) << "modal " << modal;
    }
}

} // namespace
