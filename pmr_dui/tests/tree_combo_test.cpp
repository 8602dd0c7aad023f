/*
 * Drives a TreeComboBox the way a user would and compares the popup's tree, filters, position and
 * signals with expected text. Combo builds the box and opens its popup, dump() and button_texts()
 * turn what the popup shows into strings, and Signals records what the box emits. A popup deletes
 * itself after closing, so tests that go on past a close hold it in a QPointer and wait with
 * gone() before opening the next one. Screen placement runs in a child process, since the platform
 * and its screens are chosen when the application object is created.
 */
#include <pmr_dui/tree_combo.h>
#include <pmr_dui/tree_combo_p.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/screens.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLineEdit>
#include <QMap>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using pmr_dui::TreeComboBox;
using pmr_dui::TreePlacement;
using pmr_dui::detail::TreePopup;

// Entry text -> (path, tag); texts not listed stand at the top level without a tag.
using Placements = QMap<QString, TreePlacement>;

// Appends the item and its subtree in display order, indented by two spaces a level, so an entry
// at depth 2 starts with four spaces. A hidden item takes its children with it, whatever their own
// hidden flags say, just as the view does.
void dump_into(const QTreeWidgetItem *item, int depth, bool only_shown, QString &out)
{
    if (only_shown && item->isHidden())
        return;
    out += QString(depth * 2, u' ') + item->text(0) + u'\n';
    for (int i = 0; i < item->childCount(); ++i)
        dump_into(item->child(i), depth + 1, only_shown, out);
}

// The tree as indented text, one item a line; with `only_shown`, hidden items are left out.
QString dump(const QTreeWidget *tree, bool only_shown = false)
{
    QString out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        dump_into(tree->topLevelItem(i), 0, only_shown, out);
    return out;
}

// A checked button gets a trailing star: with the first of two buttons checked the result is
// "All*", "Warm".
QStringList button_texts(const QButtonGroup *group)
{
    QStringList texts;
    for (const QAbstractButton *button : group->buttons())
        texts << button->text() + (button->isChecked() ? "*" : "");
    return texts;
}

// Looks through all levels, groups and hidden items included, for the exact text. The index nth
// counts from 0 among equal texts, and too few matches give null.
QTreeWidgetItem *find_item(const QTreeWidget *tree, const QString &text, int nth = 0)
{
    const QList<QTreeWidgetItem *> found =
        tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return nth < found.size() ? found[nth] : nullptr;
}

// A combo box with the given items and placements.
struct Combo
{
    explicit Combo(const QStringList &items, const Placements &placements = {},
                   const QStringList &tags = {})
    {
        combo.addItems(items);
        // Without placements none is set, so such cases exercise the box's own default. The
        // function holds its own copy of the map, and value() gives a default-made placement for a
        // text that is not listed.
        if (!placements.isEmpty())
            combo.set_placement(
                [placements](const QString &name) { return placements.value(name); });
        combo.set_tags(tags);
    }

    // Opens the popup and returns it, shown.
    TreePopup *open()
    {
        combo.showPopup();
        const QList<TreePopup *> popups = combo.findChildren<TreePopup *>();
        // A popup that is closing can still be a child of the box for a while; the newest child
        // comes last. Null means that no popup was made or that it never got exposed, so callers
        // check before using it.
        TreePopup *popup = popups.isEmpty() ? nullptr : popups.last();
        if (popup && !QTest::qWaitForWindowExposed(popup))
            return nullptr;
        return popup;
    }

    TreeComboBox combo;
};

// Whether the popup has closed and deleted itself, within a generous wait.
bool gone(const QPointer<TreePopup> &popup)
{
    // qWaitFor keeps handling events, deferred deletions among them, and without that the popup
    // would never go away. The pointer is taken by reference so that the change to null is seen.
    return QTest::qWaitFor([&popup] { return popup.isNull(); }, 10000);
}

void click(TreePopup *popup, const QTreeWidgetItem *item)
{
    QTreeWidget *tree = popup->tree();
    // visualItemRect is in viewport coordinates, so the click has to go to the viewport and not to
    // the tree widget itself.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
}

TEST(TreeCombo, PlacementsBuildTheTreeInItemOrder)
{
    struct Case
    {
        const char *name;
        QStringList items;
        Placements placements;
        QString tree;
    };
    // In the first case x creates A, y creates B inside it, and z goes back to the existing A and
    // lands after B; w has no placement and stays at the top. In the third case the B below A and
    // the B at the top are two groups, because r with path A, B joins p and not q.
    const Case cases[] = {
        {"groups and entries interleave as the items come",
         {"x", "y", "z", "w"},
         {{"x", {{"A"}, {}}}, {"y", {{"A", "B"}, {}}}, {"z", {{"A"}, {}}}},
         "A\n  x\n  B\n    y\n  z\nw\n"},
        {"default placement: a flat list", {"b", "a", "c"}, {}, "b\na\nc\n"},
        {"a group is its whole path",
         {"p", "q", "r"},
         {{"p", {{"A", "B"}, {}}}, {"q", {{"B"}, {}}}, {"r", {{"A", "B"}, {}}}},
         "A\n  B\n    p\n    r\nB\n  q\n"},
        {"duplicate texts are both listed", {"d", "e", "d"}, {}, "d\ne\nd\n"},
        {"no items", {}, {}, ""},
    };
    for (const Case &c : cases) {
        Combo combo(c.items, c.placements, {"Warm"});
        TreePopup *popup = combo.open();
        ASSERT_NE(popup, nullptr) << c.name;
        EXPECT_EQ(dump(popup->tree()), c.tree) << c.name;
        // The box was given "Warm" alone; the popup puts its own "All" in front and checks it.
        EXPECT_EQ(button_texts(popup->tags()), QStringList({"All*", "Warm"})) << c.name;
        EXPECT_EQ(popup->le_search()->placeholderText(), "Search (RegExp)");
        EXPECT_TRUE(popup->le_search()->text().isEmpty());
        combo.combo.hidePopup();
    }
}

TEST(TreeCombo, EntryItemsCarryNameTagTooltipAndTheCurrentEntry)
{
    Combo combo({"x", "d", "g", "d"}, {{"x", {{"G"}, "warm"}}, {"g", {{"G"}, {}}}});
    combo.combo.setItemData(0, QString("x tip"), Qt::ToolTipRole);
    combo.combo.setItemData(1, QString(""), Qt::ToolTipRole);
    // Index 1 is the first "d", but index 3 has the same text, and the popup finds its current
    // item by text.
    combo.combo.setCurrentIndex(1);
    TreePopup *popup = combo.open();
    ASSERT_NE(popup, nullptr);
    const QTreeWidget *tree = popup->tree();
    const QTreeWidgetItem *x = find_item(tree, "x");
    const QTreeWidgetItem *group = find_item(tree, "G");
    ASSERT_TRUE(x && group);
    EXPECT_EQ(x->data(0, pmr_dui::detail::NAME_ROLE), QVariant("x"));
    // The tag is kept in column 1 of the item although the tree shows one column; an item can hold
    // data beyond the tree's column count. An entry without a tag has an invalid value there, not
    // an empty string.
    EXPECT_EQ(x->data(1, pmr_dui::detail::NAME_ROLE), QVariant("warm"));
    EXPECT_FALSE(find_item(tree, "g")->data(1, pmr_dui::detail::NAME_ROLE).isValid());
    EXPECT_EQ(x->toolTip(0), "x tip");
    EXPECT_EQ(find_item(tree, "d")->toolTip(0), "");
    // Enabled but not selectable: a group can be unfolded, yet it is no choice. The missing name
    // below tells it apart from an entry.
    EXPECT_EQ(group->flags(), Qt::ItemIsEnabled);
    EXPECT_FALSE(group->data(0, pmr_dui::detail::NAME_ROLE).isValid());
    EXPECT_TRUE(group->isExpanded());
    // Of two entries with the current text, the later one is current.
    EXPECT_EQ(tree->currentItem(), find_item(tree, "d", 1));
    EXPECT_EQ(tree->columnCount(), 1);
    EXPECT_TRUE(tree->isHeaderHidden());
}

TEST(TreeCombo, SearchAndTagsFilterTheShownEntries)
{
    const QStringList items = {"Alpha", "Beta", "PHOTO", "b(ad", "Social media", "bravo"};
    // Beta's tag differs from "Warm" in case alone, which shows that tags are compared exactly
    // while the search ignores case.
    const Placements placements = {
        {"Alpha", {{"Greek"}, "Warm"}},         {"Beta", {{"Greek"}, "warm"}},
        {"PHOTO", {{"Media", "Film"}, "Cold"}}, {"b(ad", {{"Media"}, {}}},
        {"Social media", {{"Media"}, "Cold"}},  {"bravo", {{}, "Warm"}},
    };
    const QString everything =
        "Greek\n  Alpha\n  Beta\nMedia\n  Film\n    PHOTO\n  b(ad\n  Social media\nbravo\n";
    struct Case
    {
        QString search;
        int tag_button; // index in the button group: All, Warm, Cold, Nobody, All
        QString shown;
    };
    // The search is trimmed and ignores case, so " ph " finds both Alpha and PHOTO. "(" is no
    // valid expression and is taken literally, which finds "b(ad". Group names are not searched:
    // "Greek" finds nothing, and "Media" finds only the entry "Social media". A group is shown
    // only while an entry below it is. Search and tag must both match, so "^b" with Warm leaves
    // bravo and drops Beta. Button 4 is a given tag called "All", and it shows everything like
    // button 0.
    const Case cases[] = {
        {"", 0, everything},
        {" ph ", 0, "Greek\n  Alpha\nMedia\n  Film\n    PHOTO\n"},
        {"(", 0, "Media\n  b(ad\n"},
        {"^b", 0, "Greek\n  Beta\nMedia\n  b(ad\nbravo\n"},
        {"Greek", 0, ""},
        {"Media", 0, "Media\n  Social media\n"},
        {"", 1, "Greek\n  Alpha\nbravo\n"},
        {"", 2, "Media\n  Film\n    PHOTO\n  Social media\n"},
        {"", 3, ""},
        {"", 4, everything},
        {"^b", 1, "bravo\n"},
    };
    for (const Case &c : cases) {
        Combo combo(items, placements, {"Warm", "Cold", "Nobody", "All"});
        TreePopup *popup = combo.open();
        ASSERT_NE(popup, nullptr);
        popup->le_search()->setText(c.search);
        popup->tags()->buttons().at(c.tag_button)->click();
        EXPECT_EQ(dump(popup->tree(), true), c.shown)
            << '"' << c.search.toStdString() << "\" tag " << c.tag_button;
        // Filtering changes no group's expansion.
        EXPECT_TRUE(find_item(popup->tree(), "Film")->isExpanded());
    }
}

TEST(TreeCombo, PopupGeometryIsCentredOnTheWorkArea)
{
    using pmr_dui::detail::tree_popup_geometry;
    // The width is that of the box but at least 420, and the height is 0.8 of the work area: 0.8 *
    // 1040 = 832. Centring gives x = (1920 - 420) / 2 = 750 and y = (1040 - 832) / 2 = 104.
    EXPECT_EQ(tree_popup_geometry(QRect(0, 0, 1920, 1040), 300), QRect(750, 104, 420, 832));
    EXPECT_EQ(tree_popup_geometry(QRect(0, 0, 1920, 1040), 600), QRect(660, 104, 600, 832));
    EXPECT_EQ(tree_popup_geometry(QRect(0, 0, 1920, 1040), 420), QRect(750, 104, 420, 832));
    // Height truncated: 0.8 * 1001 = 800.8.
    EXPECT_EQ(tree_popup_geometry(QRect(1920, 40, 1280, 1001), 100), QRect(2350, 141, 420, 800));
}

// For a 300 px combo box on each screen: the popup's screen, its size, and whether it stands
// where the geometry rule puts it.
PMR_CHILD(tree_popup_on_screens)
{
    QApplication app(argc, argv);
    for (QScreen *screen : QGuiApplication::screens()) {
        TreeComboBox combo;
        combo.resize(300, 30);
        // Ten pixels inside the screen's corner, so that the box clearly belongs to the screen
        // under test.
        combo.move(screen->geometry().topLeft() + QPoint(10, 10));
        combo.show();
        combo.showPopup();
        const TreePopup *popup = combo.findChild<TreePopup *>();
        const QRect expected =
            pmr_dui::detail::tree_popup_geometry(screen->availableGeometry(), 300);
        // The offscreen platform adds its frame margin of 2 px to a shown popup's position.
        const QPoint shift = popup->geometry().topLeft() - expected.topLeft();
        std::printf("%s %dx%d %s\n", qPrintable(popup->screen()->name()), popup->width(),
                    popup->height(),
                    std::abs(shift.x()) <= 2 && std::abs(shift.y()) <= 2 ? "centred" : "elsewhere");
        combo.hidePopup();
    }
    return 0;
}

TEST(TreeCombo, PopupTakesTheScreenOfTheComboBox)
{
    pmr_testing::TempDir dir;
    const std::string platform = pmr_testing::offscreen_platform(
        dir, "screens.json", {{QRect(0, 0, 1920, 1040)}, {QRect(1920, 0, 1280, 1000)}});
    // The child reads QT_QPA_PLATFORM when it creates its QApplication, so the two screens do not
    // affect this process.
    const auto result =
        pmr_testing::run_child("tree_popup_on_screens", {}, {"QT_QPA_PLATFORM=" + platform});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "s0 420x832 centred\ns1 420x800 centred\n");
}

// Spies on the combo box's signals.
struct Signals
{
    // Recording starts here, so it must be built after the box has its items; filling an empty
    // combo box already changes the current index.
    explicit Signals(TreeComboBox &combo)
        : activated(&combo, &QComboBox::activated)
        , text_activated(&combo, &QComboBox::textActivated)
        , index_changed(&combo, &QComboBox::currentIndexChanged)
        , text_changed(&combo, &QComboBox::currentTextChanged)
    {}

    // activated, textActivated, currentIndexChanged and currentTextChanged, each with the
    // argument of every emission.
    QString seen() const
    {
        // Two activations of index 1, with one change to it, read "1,1 |  | 1 | y"; the second
        // part is empty because textActivated was not emitted. No signals at all leave just the
        // three separators.
        QStringList parts;
        for (const QSignalSpy *spy : {&activated, &text_activated, &index_changed, &text_changed}) {
            QStringList args;
            for (const QList<QVariant> &emission : *spy)
                args << emission.at(0).toString();
            parts << args.join(',');
        }
        return parts.join(" | ");
    }

    QSignalSpy activated;
    QSignalSpy text_activated;
    QSignalSpy index_changed;
    QSignalSpy text_changed;
};

TEST(TreeCombo, ClickingAnEntryChoosesItAndClosesThePopup)
{
    Combo combo({"x", "y", "d", "d"}, {{"x", {{"G"}, {}}}, {"y", {{"G"}, {}}}});
    Signals spies(combo.combo);

    // A click on a group chooses nothing and keeps the popup open.
    QPointer<TreePopup> popup = combo.open();
    ASSERT_TRUE(popup);
    click(popup, find_item(popup->tree(), "G"));
    EXPECT_TRUE(popup && popup->isVisible());
    EXPECT_EQ(spies.seen(), " |  |  | ");

    click(popup, find_item(popup->tree(), "y"));
    EXPECT_EQ(combo.combo.currentIndex(), 1);
    EXPECT_EQ(spies.seen(), "1 |  | 1 | y");
    EXPECT_TRUE(gone(popup));

    // The current entry again: activated alone.
    popup = combo.open();
    ASSERT_TRUE(popup);
    click(popup, find_item(popup->tree(), "y"));
    EXPECT_EQ(spies.seen(), "1,1 |  | 1 | y");
    EXPECT_TRUE(gone(popup));

    // Either of two equal texts makes the first of them current.
    popup = combo.open();
    ASSERT_TRUE(popup);
    // The clicked entry has index 3, but the choice is looked up by text and ends at index 2.
    click(popup, find_item(popup->tree(), "d", 1));
    EXPECT_EQ(combo.combo.currentIndex(), 2);
    EXPECT_EQ(spies.seen(), "1,1,2 |  | 1,2 | y,d");
    EXPECT_TRUE(gone(popup));
}

TEST(TreeCombo, VanishedTextEscapeAndReopeningChangeNothing)
{
    Combo combo({"x", "y", "z"}, {{"y", {{}, "Warm"}}}, {"Warm"});
    Signals spies(combo.combo);

    // The text went away while the popup was open: nothing changes, the popup still closes.
    QPointer<TreePopup> popup = combo.open();
    ASSERT_TRUE(popup);
    combo.combo.removeItem(2);
    // Taken after the removal, so that whatever the removal itself emits is not blamed on the
    // click. The open popup still lists z, as its tree was built before.
    const QString after_removal = spies.seen();
    click(popup, find_item(popup->tree(), "z"));
    EXPECT_EQ(spies.seen(), after_removal);
    EXPECT_TRUE(gone(popup));

    // Escape closes without a choice.
    popup = combo.open();
    ASSERT_TRUE(popup);
    EXPECT_EQ(QApplication::focusWidget(), popup->le_search());
    // The key goes to the search field, which has the focus on opening, so Escape must get from
    // there to the popup.
    QTest::keyClick(popup->le_search(), Qt::Key_Escape);
    EXPECT_TRUE(gone(popup));
    EXPECT_EQ(spies.seen(), after_removal);

    // Reopening after typing, a tag and a choice starts afresh.
    popup = combo.open();
    ASSERT_TRUE(popup);
    popup->le_search()->setText("y");
    // Button 1 is "Warm", the tag of y, so y stays visible under both filters and can still be
    // clicked below.
    popup->tags()->buttons().at(1)->click();
    combo.combo.set_tags({"Cold", "Wet"});
    click(popup, find_item(popup->tree(), "y"));
    EXPECT_TRUE(gone(popup));
    popup = combo.open();
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->le_search()->text().isEmpty());
    EXPECT_EQ(button_texts(popup->tags()), QStringList({"All*", "Cold", "Wet"}));
    // x is back, so neither the typed text nor the tag has carried over; z was removed earlier.
    EXPECT_EQ(dump(popup->tree(), true), "x\ny\n");

    // hidePopup closes the open popup; again, with none left, it does no harm.
    combo.combo.hidePopup();
    EXPECT_TRUE(gone(popup));
    combo.combo.hidePopup();
}

TEST(TreeCombo, FailingPlacementKeepsThePopupClosed)
{
    // Failing at the first entry, and after groups and entries were made (the leak checker
    // sees whether they are freed).
    for (const QString &failing : {QStringLiteral("x"), QStringLiteral("z")}) {
        SCOPED_TRACE(failing.toStdString());
        Combo combo({"x", "y", "z"});
        combo.combo.set_placement([failing](const QString &name) -> TreePlacement {
            if (name == failing)
                throw std::runtime_error("no place");
            return {{"A", "B"}, "warm"};
        });
        pmr_testing::LogCapture log;
        combo.combo.showPopup();
        EXPECT_TRUE(combo.combo.findChildren<TreePopup *>().isEmpty());
        // The exception must not leave showPopup(); its text ends up in exactly one log message.
        EXPECT_EQ(log.messages("pmr_dui.tree_combo"),
                  QStringList({"cannot open the popup: no place"}));
    }
}

} // namespace
