/*
 * Drives a popup of check boxes, arranged as sides, groups and entries with a master box per side
 * and per group, purely through its child widgets. The helpers walk the widget tree and write its
 * state as lines of text, so a test compares the whole popup before or after a click, and also
 * inside the receiver of changed(). Shared inputs at namespace scope serve several tests, each of
 * which builds its own popup from them. The placement test runs in a child process, because the
 * screen it needs must be set up before the application starts.
 */
#include <pmr_dui/check_groups_popup.h>

#include <pmr_0/errors.h>
#include <pmr_dui/widget_identify.h>

#include "qstring_print.h"
#include "testing/child_process.h"
#include "testing/screens.h"
#include "testing/temp_dir.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using pmr_dui::CheckGroupsPopup;

// The three constructor arguments in order. Names in enabled start checked, names in locked start
// checked and disabled, and both are looked up per side.
struct Input
{
    CheckGroupsPopup::Sides sides;
    CheckGroupsPopup::NamesBySide enabled;
    CheckGroupsPopup::NamesBySide locked;
};

// --- reading the popup through its widgets ---

QList<QGroupBox *> side_boxes(const QWidget &popup)
{
    // Direct children only: the groups are group boxes as well, deeper in the tree, and a
    // recursive search would return them as sides.
    return popup.findChildren<QGroupBox *>(Qt::FindDirectChildrenOnly);
}

QList<QGroupBox *> group_boxes(const QGroupBox &side)
{
    // The groups sit in the widget inside the scroll area of the side, not in the side itself.
    // That is also why boxes_of() on a side finds its master alone.
    const auto *scroll = side.findChild<QScrollArea *>(QString(), Qt::FindDirectChildrenOnly);
    return scroll->widget()->findChildren<QGroupBox *>(Qt::FindDirectChildrenOnly);
}

// The master first, then the entries.
QList<QCheckBox *> boxes_of(const QGroupBox &box)
{
    return box.findChildren<QCheckBox *>(Qt::FindDirectChildrenOnly);
}

// "[x]text", with "#" after it for a disabled box.
QString shown(const QCheckBox &box)
{
    return (box.isChecked() ? "[x]" : "[ ]") + box.text() + (box.isEnabled() ? "" : "#");
}

// One line per side ("S: [ ]+++ ALL +++ (1/3)") followed by one per group of it
// ("S/G: [ ]All in G (1/3): [x]k#, [ ]a").
QStringList dump(const QWidget &popup)
{
    QStringList lines;
    for (const QGroupBox *side : side_boxes(popup)) {
        lines << side->title() + ": " + shown(*boxes_of(*side).front());
        for (const QGroupBox *group : group_boxes(*side)) {
            QStringList entries;
            const QList<QCheckBox *> boxes = boxes_of(*group);
            // Starts at 1 because the master comes first; a group without entries leaves the list
            // empty and its line ends in the colon.
            for (qsizetype i = 1; i < boxes.size(); ++i)
                entries << shown(*boxes[i]);
            lines << side->title() + "/" + group->title() + ": " + shown(*boxes.front()) + ":" +
                         (entries.isEmpty() ? "" : " " + entries.join(", "));
        }
    }
    return lines;
}

// The box at "side" (its master), "side/group" (the group master) or "side/group/entry".
QCheckBox *box_at(const QWidget &popup, const QString &path)
{
    // The path is cut at each slash, so titles and entries used in these tests must not contain
    // one. A path that leads nowhere gives null, which the caller has to check.
    const QStringList parts = path.split('/');
    for (QGroupBox *side : side_boxes(popup)) {
        if (side->title() != parts[0])
            continue;
        if (parts.size() == 1)
            return boxes_of(*side).front();
        for (QGroupBox *group : group_boxes(*side)) {
            if (group->title() != parts[1])
                continue;
            // With two parts the first box is returned, which is the master. With three, the
            // master is compared too, but its text "All in G (1/3)" matches no entry name used
            // here.
            for (QCheckBox *box : boxes_of(*group))
                if (parts.size() == 2 || box->text() == parts[2])
                    return box;
        }
    }
    return nullptr;
}

// --- fixtures ---

const Input EMPTY_GROUP{{{"S", {{"Void", {}}}}}, {}, {}};
// One side has no groups, the other has a group without entries; both count 0 of 0, by different
// routes.
const Input EMPTY_SIDES{{{"None", {}}, {"Hollow", {{"Void", {}}}}}, {}, {}};
const Input ALL_LOCKED{{{"S", {{"L", {"a", "b"}}}}}, {}, {{"S", {"a", "b"}}}};
const Input ONE_LOCKED{{{"S", {{"G", {"k", "a", "b"}}}}}, {{"S", {"a", "b"}}}, {{"S", {"k"}}}};
// "x" in two groups of Left and in Right; Left's names reach both of its groups only.
const Input SHARED{{{"Left", {{"G1", {"x", "y"}}, {"G2", {"x", "z"}}}}, {"Right", {{"G1", {"x"}}}}},
                   {{"Left", {"x", "y", "unknown"}}},
                   {{"Elsewhere", {"x"}}}};
const Input TWICE{{{"S", {{"G", {"a", "b", "a"}}}}}, {{"S", {"b"}}}, {}};

std::unique_ptr<CheckGroupsPopup> make(const Input &input)
{
    return std::make_unique<CheckGroupsPopup>(input.sides, input.enabled, input.locked);
}

TEST(CheckGroupsPopup, ConstructionSetsTheNamedEntriesAndTheMasters)
{
    struct Case
    {
        const char *what;
        const Input &input;
        QStringList lines;
    };
    // Counts are of boxes, not of distinct names: Left holds x, y, x and z, so checking x and y
    // gives 3 of 4. With 0 of 0 a group master is checked but a side master is not. Names that
    // match no entry, and sides that do not exist, are ignored without an error.
    const Case cases[] = {
        {"an empty group is complete, its side is not",
         EMPTY_GROUP,
         {"S: [ ]+++ ALL +++ (0/0)", "S/Void: [x]All in Void (0/0):"}},
        {"sides without entries",
         EMPTY_SIDES,
         {"None: [ ]+++ ALL +++ (0/0)", "Hollow: [ ]+++ ALL +++ (0/0)",
          "Hollow/Void: [x]All in Void (0/0):"}},
        {"locked entries start checked and disabled",
         ALL_LOCKED,
         {"S: [x]+++ ALL +++ (2/2)", "S/L: [x]All in L (2/2): [x]a#, [x]b#"}},
        {"one locked entry with two enabled ones",
         ONE_LOCKED,
         {"S: [x]+++ ALL +++ (3/3)", "S/G: [x]All in G (3/3): [x]k#, [x]a, [x]b"}},
        {"names apply per side, in every group of it",
         SHARED,
         {"Left: [ ]+++ ALL +++ (3/4)", "Left/G1: [x]All in G1 (2/2): [x]x, [x]y",
          "Left/G2: [ ]All in G2 (1/2): [x]x, [ ]z", "Right: [ ]+++ ALL +++ (0/1)",
          "Right/G1: [ ]All in G1 (0/1): [ ]x"}},
        {"a name twice in a group gives one box",
         TWICE,
         {"S: [ ]+++ ALL +++ (1/2)", "S/G: [ ]All in G (1/2): [ ]a, [x]b"}},
    };
    for (const Case &c : cases) {
        const auto popup = make(c.input);
        EXPECT_EQ(dump(*popup), c.lines) << c.what;
    }
}

TEST(CheckGroupsPopup, RepeatedTitlesActAsRepeatedMappingKeys)
{
    // The second A takes the place of the first with its groups, so g and its entry 1 vanish, yet
    // A stays ahead of B. Within it the second k replaces the first in the same way: entry 4
    // instead of 3, still before m. The enabled name 4 is therefore found.
    const auto popup = make({{{"A", {{"g", {"1"}}}},
                              {"B", {{"h", {"2"}}}},
                              {"A", {{"k", {"3"}}, {"m", {"5"}}, {"k", {"4"}}}}},
                             {{"A", {"4"}}},
                             {}});
    EXPECT_EQ(dump(*popup), QStringList({"A: [ ]+++ ALL +++ (1/2)", "A/k: [x]All in k (1/1): [x]4",
                                         "A/m: [ ]All in m (0/1): [ ]5", "B: [ ]+++ ALL +++ (0/1)",
                                         "B/h: [ ]All in h (0/1): [ ]2"}));
    EXPECT_EQ(popup->selected("A"), QStringList({"4"}));
}

TEST(CheckGroupsPopup, EachUserActionEndsWithOneChangeAfterBothMastersAreUpToDate)
{
    struct Case
    {
        const char *what;
        const Input &input;
        QString click;
        QStringList lines;
        // The names come in box order with repeats kept: a full Left gives x, y, x, z, as x has a
        // box in each of its two groups.
        std::vector<std::pair<QString, QStringList>> selected;
        int changes;
    };
    // A click on a master flips its own box first, and the refresh afterwards derives it anew from
    // the entries. So the master of an empty or all-locked group springs back, and changed() is
    // still sent once. From 3 of 3 in the input with one locked entry, either master unchecks a
    // and b and keeps k, which ends at 1 of 3 with both masters unchecked.
    const Case cases[] = {
        {"the master of an empty group ends checked again",
         EMPTY_GROUP,
         "S/Void",
         {"S: [ ]+++ ALL +++ (0/0)", "S/Void: [x]All in Void (0/0):"},
         {{"S", {}}},
         1},
        {"the master of a side without entries ends unchecked again",
         EMPTY_SIDES,
         "None",
         {"None: [ ]+++ ALL +++ (0/0)", "Hollow: [ ]+++ ALL +++ (0/0)",
          "Hollow/Void: [x]All in Void (0/0):"},
         {{"None", {}}, {"Hollow", {}}},
         1},
        {"a side master over empty groups ends unchecked again",
         EMPTY_SIDES,
         "Hollow",
         {"None: [ ]+++ ALL +++ (0/0)", "Hollow: [ ]+++ ALL +++ (0/0)",
          "Hollow/Void: [x]All in Void (0/0):"},
         {{"Hollow", {}}},
         1},
        {"unchecking the master of an all-locked group changes no entry",
         ALL_LOCKED,
         "S/L",
         {"S: [x]+++ ALL +++ (2/2)", "S/L: [x]All in L (2/2): [x]a#, [x]b#"},
         {{"S", {"a", "b"}}},
         1},
        {"a group master leaves the locked entry checked",
         ONE_LOCKED,
         "S/G",
         {"S: [ ]+++ ALL +++ (1/3)", "S/G: [ ]All in G (1/3): [x]k#, [ ]a, [ ]b"},
         {{"S", {"k"}}},
         1},
        {"a side master leaves the locked entry checked",
         ONE_LOCKED,
         "S",
         {"S: [ ]+++ ALL +++ (1/3)", "S/G: [ ]All in G (1/3): [x]k#, [ ]a, [ ]b"},
         {{"S", {"k"}}},
         1},
        {"unchecking one entry of a full side unchecks both masters",
         ONE_LOCKED,
         "S/G/a",
         {"S: [ ]+++ ALL +++ (2/3)", "S/G: [ ]All in G (2/3): [x]k#, [ ]a, [x]b"},
         {{"S", {"k", "b"}}},
         1},
        {"a click on a locked entry changes nothing",
         ONE_LOCKED,
         "S/G/k",
         {"S: [x]+++ ALL +++ (3/3)", "S/G: [x]All in G (3/3): [x]k#, [x]a, [x]b"},
         {{"S", {"k", "a", "b"}}},
         0},
        {"the last unchecked entry of a side checks both masters",
         SHARED,
         "Left/G2/z",
         {"Left: [x]+++ ALL +++ (4/4)", "Left/G1: [x]All in G1 (2/2): [x]x, [x]y",
          "Left/G2: [x]All in G2 (2/2): [x]x, [x]z", "Right: [ ]+++ ALL +++ (0/1)",
          "Right/G1: [ ]All in G1 (0/1): [ ]x"},
         {{"Left", {"x", "y", "x", "z"}}, {"Right", {}}},
         1},
        {"an entry leaves the same name in other groups and sides alone",
         SHARED,
         "Left/G1/x",
         {"Left: [ ]+++ ALL +++ (2/4)", "Left/G1: [ ]All in G1 (1/2): [ ]x, [x]y",
          "Left/G2: [ ]All in G2 (1/2): [x]x, [ ]z", "Right: [ ]+++ ALL +++ (0/1)",
          "Right/G1: [ ]All in G1 (0/1): [ ]x"},
         {{"Left", {"y", "x"}}, {"Right", {}}},
         1},
        {"a group master touches its own group only",
         SHARED,
         "Left/G1",
         {"Left: [ ]+++ ALL +++ (1/4)", "Left/G1: [ ]All in G1 (0/2): [ ]x, [ ]y",
          "Left/G2: [ ]All in G2 (1/2): [x]x, [ ]z", "Right: [ ]+++ ALL +++ (0/1)",
          "Right/G1: [ ]All in G1 (0/1): [ ]x"},
         {{"Left", {"x"}}},
         1},
        {"a side master touches its own side only",
         SHARED,
         "Left",
         {"Left: [x]+++ ALL +++ (4/4)", "Left/G1: [x]All in G1 (2/2): [x]x, [x]y",
          "Left/G2: [x]All in G2 (2/2): [x]x, [x]z", "Right: [ ]+++ ALL +++ (0/1)",
          "Right/G1: [ ]All in G1 (0/1): [ ]x"},
         {{"Left", {"x", "y", "x", "z"}}, {"Right", {}}},
         1},
        {"the one box of a name given twice",
         TWICE,
         "S/G/a",
         {"S: [x]+++ ALL +++ (2/2)", "S/G: [x]All in G (2/2): [x]a, [x]b"},
         {{"S", {"a", "b"}}},
         1},
    };
    for (const Case &c : cases) {
        const auto popup = make(c.input);
        QList<QStringList> seen; // the states a receiver of changed() sees
        // The state is recorded while the signal is being delivered. Emitting before the masters
        // and their counts are refreshed would leave an outdated line here, even if the final
        // state were right.
        QObject::connect(popup.get(), &CheckGroupsPopup::changed,
                         [&seen, &popup] { seen << dump(*popup); });
        QCheckBox *box = box_at(*popup, c.click);
        ASSERT_NE(box, nullptr) << c.what;
        // click() acts like the user and does nothing on a disabled box, which is why the locked
        // entry expects no change at all.
        box->click();
        EXPECT_EQ(dump(*popup), c.lines) << c.what;
        // A master that sets several entries must still send a single signal, not one per entry it
        // toggles.
        EXPECT_EQ(seen.size(), c.changes) << c.what;
        for (const QStringList &lines : seen)
            EXPECT_EQ(lines, c.lines) << c.what;
        for (const auto &[side, names] : c.selected)
            EXPECT_EQ(popup->selected(side), names) << c.what << " " << side.toStdString();
    }
}

TEST(CheckGroupsPopup, SelectedOfAnUnknownSideIsAKeyError)
{
    const auto popup = make(SHARED);
    // This side occurs in the locked names of the input but not among its sides, and being named
    // there does not make it known.
    EXPECT_THROW(popup->selected("Elsewhere"), pmr_0::KeyError);
    EXPECT_EQ(popup->selected("Left"), QStringList({"x", "y", "x"}));
}

TEST(CheckGroupsPopup, IsAPopupPanelWithOneEqualColumnPerSideAndThreeGroupsPerRow)
{
    // Seven groups fill two rows of three and begin a third, so both the wrap and an incomplete
    // last row are covered.
    CheckGroupsPopup::Groups seven;
    for (const char *title : {"g0", "g1", "g2", "g3", "g4", "g5", "g6"})
        seven.append({title, {QString(title) + "a"}});
    CheckGroupsPopup popup({{"Seven", seven}, {"One", {{"only", {"e"}}}}}, {}, {});
    EXPECT_EQ(popup.windowType(), Qt::Popup);
    EXPECT_EQ(popup.frameShape(), QFrame::StyledPanel);
    EXPECT_EQ(
        pmr_dui::detail::registered_widget_source(typeid(CheckGroupsPopup)).value_or("").filename(),
        "check_groups_popup.cpp");
    auto *row = qobject_cast<QHBoxLayout *>(popup.layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->contentsMargins(), QMargins(4, 4, 4, 4));
    ASSERT_EQ(row->count(), 2);
    // Equal stretch shares the width evenly, although one side has seven groups and the other has
    // one.
    EXPECT_EQ(row->stretch(0), 1);
    EXPECT_EQ(row->stretch(1), 1);

    const QGroupBox *side = side_boxes(popup).front();
    auto *column = qobject_cast<QVBoxLayout *>(side->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->itemAt(0)->widget(), boxes_of(*side).front());
    auto *scroll = qobject_cast<QScrollArea *>(column->itemAt(1)->widget());
    ASSERT_NE(scroll, nullptr);
    // The master keeps its natural height and the scroll area takes the rest, so the master stays
    // in view while the groups scroll.
    EXPECT_EQ(column->stretch(0), 0);
    EXPECT_EQ(column->stretch(1), 1);
    EXPECT_TRUE(scroll->widgetResizable());

    auto *grid = qobject_cast<QGridLayout *>(scroll->widget()->layout());
    ASSERT_NE(grid, nullptr);
    const QList<QGroupBox *> groups = group_boxes(*side);
    ASSERT_EQ(groups.size(), 7);
    // Group i belongs in row i / 3 and column i % 3: g5 in row 1, column 2, and g6 alone in row 2.
    const std::pair<int, int> cells[] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}};
    for (int i = 0; i < 7; ++i) {
        int r = -1, c = -1, row_span = 0, column_span = 0;
        grid->getItemPosition(grid->indexOf(groups[i]), &r, &c, &row_span, &column_span);
        EXPECT_EQ(std::make_pair(r, c), cells[i]) << i;
        EXPECT_EQ(groups[i]->title(), QString("g%1").arg(i));
    }
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(grid->rowStretch(r), 0) << r;
    // The empty row after the last one takes the spare height; without it the group rows would be
    // pulled apart in a tall popup.
    EXPECT_EQ(grid->rowStretch(3), 1);

    // A group: its master, its entries, then the stretch.
    const QLayout *group_column = groups[0]->layout();
    ASSERT_EQ(group_column->count(), 3);
    EXPECT_EQ(group_column->itemAt(0)->widget(), boxes_of(*groups[0]).front());
    EXPECT_EQ(group_column->itemAt(1)->widget(), boxes_of(*groups[0]).back());
    EXPECT_NE(group_column->itemAt(2)->spacerItem(), nullptr);
}

// Needs a process of its own: Qt reads the platform and its screens when the application object is
// created, so a running one cannot take on another screen.
PMR_CHILD(check_groups_fit_to_screen)
{
    QApplication app(argc, argv);
    CheckGroupsPopup popup({{"S", {{"G", {"a"}}}}}, {}, {});
    popup.fit_to_screen(app.primaryScreen()->geometry());
    // Read before show(): the offscreen platform puts a frame margin around every window.
    std::printf("%d,%d %dx%d\n", popup.x(), popup.y(), popup.width(), popup.height());
    return 0;
}

TEST(CheckGroupsPopup, FitToScreenTakesFourFifthsOfTheAreaAndCentresOnIt)
{
    pmr_testing::TempDir dir;
    const struct
    {
        const char *file;
        QRect screen;
        // In the first case 0.8 x 999 = 799.2 becomes 799 and 0.8 x 555 is 444; half the remainder
        // is 100 across, and 55.5 down comes out as 56. In the second, 400x240 leaves margins of
        // 50 and 30, which are added to the screen's origin of 100,50 to give 150,80.
        std::string expected;
    } cases[] = {
        {"odd.json", QRect(0, 0, 999, 555), "100,56 799x444\n"},
        {"offset.json", QRect(100, 50, 500, 300), "150,80 400x240\n"},
    };
    for (const auto &c : cases) {
        const auto result = pmr_testing::run_child(
            "check_groups_fit_to_screen", {},
            {"QT_QPA_PLATFORM=" + pmr_testing::offscreen_platform(dir, c.file, {{c.screen}})});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.expected) << c.file;
    }
}

} // namespace
