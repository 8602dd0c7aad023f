/*
 * Clicks buttons watched by a two-step confirmation and triggers confirming submenus, then checks
 * what was signalled and how the widgets look. The first click arms the button, a second one in
 * time confirms, and a time-out or disarm() brings the plain look back. The fixture logs the
 * signals in order, and the tests compare this log with the button's text, style sheet and
 * tooltip. Time-outs need a running event loop, which the signal spy and the timed wait provide;
 * the other steps take effect within the call itself.
 */
#include <pmr_dui/arm_confirm.h>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using pmr_dui::ArmConfirmButton;

// This and the armed style repeat the header's values, so that a change there fails the Constants
// test.
constexpr char PREFIX[] = "\u26A0 Click again: ";
constexpr char ARMED_STYLE[] = "font-weight: bold; color: #000000; background-color: #ffb000;";
// Not empty, so that restoring the host's style sheet can be told from merely clearing it.
constexpr char OWN_STYLE[] = "color: red;";

// A button with its watcher and spies on both signals; `order` records the signals as
// they come ("armed", "plain", "confirmed").
struct Fixture
{
    // Text and style sheet are set after the watcher is attached, so the tests pass only if it
    // takes the plain look when it arms, not when it is made.
    explicit Fixture(const QString &text, int timeout_ms = pmr_dui::ARM_TIMEOUT_MS)
        : watcher(new ArmConfirmButton(&button, timeout_ms))
    {
        button.setText(text);
        button.setStyleSheet(OWN_STYLE);
        QObject::connect(watcher, &ArmConfirmButton::armed_changed,
                         [this](bool armed) { order << (armed ? "armed" : "plain"); });
        QObject::connect(watcher, &ArmConfirmButton::confirmed, [this] {
            order << "confirmed";
            // Receivers of confirmed() already see the plain button.
            text_at_confirm = button.text();
            armed_at_confirm = watcher->is_armed();
        });
    }
    // Must stay the first member: members are built in the order of declaration, and the watcher's
    // constructor takes this button. It is also destroyed last, after `order`, so the handlers
    // rely on the watcher dying without a signal.
    QPushButton button;
    QPointer<ArmConfirmButton> watcher;
    QStringList order;
    QString text_at_confirm;
    // Starts as true, so that the later check for false passes only if the confirmed() handler
    // really ran.
    bool armed_at_confirm = true;
};

TEST(ArmConfirm, Constants)
{
    EXPECT_EQ(pmr_dui::ARM_TIMEOUT_MS, 4000);
    EXPECT_EQ(QString::fromLatin1(pmr_dui::ARMED_STYLE_SHEET), ARMED_STYLE);
    EXPECT_EQ(QString::fromUtf8(pmr_dui::ARMED_TEXT_PREFIX), PREFIX);
    // The sign is three bytes in UTF-8 but one QChar: 1 for it, 1 for the space, 12 for "Click
    // again:" and 1 for the last space make 15.
    EXPECT_EQ(QString::fromUtf8(PREFIX).size(), 15);
}

TEST(ArmConfirm, SecondClickWithinTheTimeConfirmsOnceWithThePlainLookBack)
{
    Fixture f("Delete");
    EXPECT_EQ(f.button.text(), "Delete"); // construction leaves the button alone
    f.button.click();
    EXPECT_TRUE(f.watcher->is_armed());
    EXPECT_TRUE(f.watcher->property("is_armed").toBool());
    EXPECT_EQ(f.button.text(), QString::fromUtf8(PREFIX) + "Delete");
    EXPECT_EQ(f.button.styleSheet(), ARMED_STYLE);
    // The default time is 4000 ms, running from the first click.
    auto *timer = f.watcher->findChild<QTimer *>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 4000);

    f.button.click();
    EXPECT_FALSE(f.watcher->is_armed());
    // The confirming click also stops the timer, so no late fall-back follows it.
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(f.button.text(), "Delete");
    EXPECT_EQ(f.button.styleSheet(), OWN_STYLE);
    EXPECT_EQ(f.order, QStringList({"armed", "plain", "confirmed"}));
    EXPECT_EQ(f.text_at_confirm, "Delete");
    EXPECT_FALSE(f.armed_at_confirm);
}

TEST(ArmConfirm, TimeOutFallsBackWithoutConfirmingAndTheNextClickArmsAgain)
{
    Fixture f("Delete", 30);
    QSignalSpy changed(f.watcher.data(), &ArmConfirmButton::armed_changed);
    f.button.click();
    // The signal for arming came during click(), before the wait began, so the wait ends with the
    // second one, sent by the time-out after about 30 ms. The 5000 ms are only an upper limit.
    ASSERT_TRUE(changed.wait(5000));
    ASSERT_EQ(changed.count(), 2);
    EXPECT_FALSE(f.watcher->is_armed());
    EXPECT_EQ(f.button.text(), "Delete");
    EXPECT_EQ(f.button.styleSheet(), OWN_STYLE);
    EXPECT_EQ(f.order, QStringList({"armed", "plain"}));

    // What the host set while disarmed is what the next fall-back restores.
    f.button.setText("Remove");
    f.button.click();
    // The prefix goes before the text of this moment, "Remove", and not before the "Delete" of the
    // first round.
    EXPECT_EQ(f.button.text(), QString::fromUtf8(PREFIX) + "Remove");
    EXPECT_EQ(f.order, QStringList({"armed", "plain", "armed"}));
}

TEST(ArmConfirm, IconOnlyButtonCarriesThePrefixOnItsTooltipNotItsText)
{
    struct Case
    {
        const char *tooltip;
        QString armed_tooltip;
    };
    // An empty tooltip becomes the bare prefix while armed and must be empty again afterwards.
    const Case cases[] = {{"Remove photo", QString::fromUtf8(PREFIX) + "Remove photo"},
                          {"", PREFIX}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tooltip);
        // The short time cannot run out here, because no event loop runs between the click and
        // disarm().
        Fixture f("", 30);
        f.button.setIcon(QIcon::fromTheme("edit-delete"));
        f.button.setToolTip(c.tooltip);
        f.button.click();
        EXPECT_EQ(f.button.toolTip(), c.armed_tooltip);
        EXPECT_EQ(f.button.text(), ""); // no prefix text, so the button does not widen
        f.watcher->disarm();
        EXPECT_EQ(f.button.toolTip(), c.tooltip);
    }
}

TEST(ArmConfirm, TextButtonKeepsItsTooltipAndHostChangesWhileArmedSurvive)
{
    Fixture f("Delete");
    f.button.setToolTip("Deletes the photo");
    f.button.click();
    EXPECT_EQ(f.button.toolTip(), "Deletes the photo");
    f.button.setText("Erase");
    f.button.setToolTip("Erases");
    f.watcher->disarm();
    // The host's text has replaced the armed one, so falling back must keep it; putting "Delete"
    // back would lose the host's change.
    EXPECT_EQ(f.button.text(), "Erase");
    EXPECT_EQ(f.button.toolTip(), "Erases");
    EXPECT_EQ(f.button.styleSheet(), OWN_STYLE); // the style sheet is restored in every case
}

TEST(ArmConfirm, DisarmFallsBackOnlyWhenArmedAndNeverConfirms)
{
    Fixture f("Delete");
    // On a plain button this must emit nothing, or receivers would see a "plain" without an
    // "armed" before it.
    f.watcher->disarm();
    EXPECT_TRUE(f.order.isEmpty());
    EXPECT_EQ(f.button.text(), "Delete");

    f.button.click();
    f.watcher->disarm();
    EXPECT_EQ(f.order, QStringList({"armed", "plain"}));
    EXPECT_EQ(f.button.text(), "Delete");
    f.button.click(); // arms again, does not confirm
    EXPECT_EQ(f.order, QStringList({"armed", "plain", "armed"}));
}

TEST(ArmConfirm, DestroyingTheButtonDestroysWatcherAndTimerSilently)
{
    // On the heap, so that the test can delete it while it is armed; the guarded pointers then
    // show whether watcher and timer went with it.
    auto *button = new QPushButton("Delete");
    QPointer<ArmConfirmButton> watcher = new ArmConfirmButton(button, 30);
    QPointer<QTimer> timer = watcher->findChild<QTimer *>();
    int signals_seen = 0;
    QObject::connect(watcher, &ArmConfirmButton::armed_changed, [&] { ++signals_seen; });
    QObject::connect(watcher, &ArmConfirmButton::confirmed, [&] { ++signals_seen; });
    // Arms the button and starts the 30 ms timer, so the deletion happens while a time-out is
    // still due.
    button->click();
    ASSERT_EQ(signals_seen, 1);
    delete button;
    EXPECT_TRUE(watcher.isNull());
    EXPECT_TRUE(timer.isNull());
    QTest::qWait(60); // past the time-out: nothing fires
    // Still the one signal from arming: destruction announces neither a fall-back nor a
    // confirmation.
    EXPECT_EQ(signals_seen, 1);
}

TEST(ArmConfirm, OwnedSubmenuIsAppendedAndDiesWithItsMenu)
{
    auto *menu = new QMenu;
    menu->addAction("First");
    QPointer<QMenu> submenu = pmr_dui::add_owned_submenu(menu, "More");
    // Adding a menu to another does not make it a child in Qt, so the parent is checked apart from
    // the action that opens it.
    EXPECT_EQ(submenu->parent(), menu);
    EXPECT_EQ(submenu->title(), "More");
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().last()->menu(), submenu.data());
    submenu->addAction("Inside"); // the host may fill it further
    delete menu;
    EXPECT_TRUE(submenu.isNull());
}

TEST(ArmConfirm, ConfirmSubmenuCallsOnlyOnItsSingleEntry)
{
    QMenu menu;
    menu.addAction("Open");
    int calls = 0;
    QMenu *submenu =
        pmr_dui::add_confirm_submenu(&menu, "Delete all", "Yes, delete all", [&] { ++calls; });
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions().last()->text(), "Delete all");
    EXPECT_EQ(menu.actions().last()->menu(), submenu);
    EXPECT_EQ(submenu->parent(), &menu);
    ASSERT_EQ(submenu->actions().size(), 1);
    QAction *confirm = submenu->actions().front();
    EXPECT_EQ(confirm->text(), "Yes, delete all");

    // Opening and closing the menus without the choice calls nothing.
    menu.popup({0, 0});
    menu.actions().last()->trigger();
    submenu->close();
    menu.close();
    EXPECT_EQ(calls, 0);
    // Stands for the user's choice; the callback has run when trigger() returns, so the count can
    // be read at once.
    confirm->trigger();
    EXPECT_EQ(calls, 1);
}

// The callback counts before it throws, so two calls show that the exception stayed inside the
// first trigger() and that the entry still works after a failure.
TEST(ArmConfirm, FailingConfirmedActionEndsOnlyThatCommand)
{
    QMenu menu;
    int calls = 0;
    QMenu *submenu = pmr_dui::add_confirm_submenu(&menu, "Delete", "Yes", [&] {
        ++calls;
        throw std::runtime_error("disk gone");
    });
    submenu->actions().front()->trigger();
    submenu->actions().front()->trigger();
    EXPECT_EQ(calls, 2);
}

} // namespace
