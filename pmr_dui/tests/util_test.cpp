/*
 * Exercises the pmr_dui helpers: shortening text, silencing or freezing widgets for a scope or a
 * call, the busy cursor, fonts, clipboard, screen position and the printed widget tree. Text and
 * tree tests push tables of cases through one loop, and small structs build fresh widgets for each
 * test that needs them. Font and centring tests run a PMR_CHILD body in another process through
 * run_child and compare its printed lines, because loaded fonts and the platform's screens belong
 * to a whole process. Error tests throw inside a guard or wrapper, then check both the widget's
 * state and what LogCapture recorded.
 */
#include <pmr_dui/pmr_dui.h>

#include <pmr_0/errors.h>
#include <pmr_dui/brand_fonts.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/screens.h"
#include "testing/temp_dir.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pmr_dui_test {

// A toolkit-style widget that names its module, and one derived from it that does not.
class Marked : public QWidget
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.marked")
public:
    using QWidget::QWidget;
};

// Q_OBJECT gives this class a meta-object with its own name; without it the tree would print it as
// Marked. Qt's class info lookup also searches base classes, so this class shows that the printed
// module is not simply inherited from Marked.
class MarkedChild : public Marked
{
    Q_OBJECT
public:
    using Marked::Marked;
};

} // namespace pmr_dui_test

namespace {

using pmr_dui::limit_text_line;
using pmr_dui::limit_text_rows;

using pmr_testing::LogCapture;

// rows(3) gives "r0\nr1\nr2". With final_break the separator is added once more at the end, which
// closes the last row and does not start a new one.
QString rows(int count, const QString &separator = QStringLiteral("\n"), bool final_break = false)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(QStringLiteral("r%1").arg(i));
    return list.join(separator) + (final_break ? separator : QString());
}

// --- text limits ---

struct RowsCase
{
    // Printed when a case fails, since the shared loop does not otherwise show which entry it was
    // on.
    const char *what;
    QString text;
    int limit;
    // Longest length for one kept row; 0 leaves the rows uncut.
    int line_limit;
    QString expected;
};

// The marker takes up one of the allowed rows. With limit 10, 11 rows keep r0 to r8 and report 2
// more, while 10 rows come back untouched. With limit 1 there is no room for a kept row, so the
// marker counts all of them as items.
TEST(LimitTextRows, Table)
{
    const QString long_row = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123"); // 30 characters
    // In the case with every kind of break, the text holds 11 rows, so limit 3 keeps a and b and
    // reports 9 more. Its literal is split after the control codes because a hex escape takes in
    // every hex digit that follows: "\x1c" directly before "e" would be read as one larger number.
    // The line limit of 20 leaves (20 - 3) / 2 = 8 characters on each side of the dots, which
    // gives 19 in all.
    const RowsCase cases[] = {
        {"empty text has no rows", "", 10, 0, ""},
        {"10 rows within the default", rows(10), 10, 0, rows(10)},
        {"10 CR LF rows with a final break", rows(10, "\r\n", true), 10, 0, rows(10, "\r\n", true)},
        {"11 rows", rows(11), 10, 0, rows(9) + "\n(...2 more...)"},
        {"25 rows", rows(25), 10, 0, rows(9) + "\n(...16 more...)"},
        {"limit 1, 5 rows", rows(5), 1, 0, "(...5 items...)"},
        {"limit 1, 1 row", "only", 1, 0, "only"},
        {"limit 2, 5 rows", rows(5), 2, 0, "r0\n(...4 more...)"},
        {"limit 0 acts as 1", rows(3), 0, 0, "(...3 items...)"},
        {"limit 0, 1 row", "only", 0, 0, "only"},
        {"cut CR LF text joins with LF, final break dropped", rows(5, "\r\n", true), 3, 0,
         "r0\nr1\n(...3 more...)"},
        {"every break kind splits",
         QString::fromUtf16(u"a\rb\vc\fd\x1c"
                            u"e\x1d"
                            u"f\x1e"
                            u"g\x85h\u2028i\u2029j\nk"),
         3, 0, "a\nb\n(...9 more...)"},
        {"CR LF is one break, LF CR two", "a\r\nb\n\rc\n", 4, 0, "a\r\nb\n\rc\n"},
        {"blank rows count", "\n\n\n", 2, 0, "\n(...2 more...)"},
        {"line limit cuts kept rows only", long_row + "\nshort\n" + long_row + "\nlast\n", 3, 20,
         "abcdefgh...wxyz0123\nshort\n(...2 more...)"},
        {"line limit leaves a text within the row limit alone", long_row, 10, 20, long_row},
    };
    for (const RowsCase &c : cases)
        EXPECT_EQ(limit_text_rows(c.text, c.limit, c.line_limit), c.expected) << c.what;
    // Left out, the limit is 10: of 11 rows, 9 stay and the marker stands for 2.
    EXPECT_EQ(limit_text_rows(rows(11)), rows(9) + "\n(...2 more...)") << "default limit";
}

struct LineCase
{
    const char *what;
    QString line;
    // Counted in code points, not in the UTF-16 units that QString::size() gives.
    int limit;
    QString expected;
};

// Both sides of a cut get the same length, (limit - 3) / 2 rounded down. For 80 that is 38, so an
// 81 character line shrinks to 38 + 3 + 38 = 79. For 5 it is 1, giving "a...f", and for 4 it is 0,
// which leaves the dots alone.
TEST(LimitTextLine, Table)
{
    const QString eighty(80, u'x');
    const QString head = QString(38, u'h');
    const QString tail = QString(38, u't');
    // Each of these fills a surrogate pair. 79 letters and one emoji are 81 units but 80 code
    // points, so limit 80 leaves them whole. In the last case 8 code points are cut to 7, with (7
    // - 3) / 2 = 2 emoji kept on each side.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one code point, two units
    const LineCase cases[] = {
        {"empty", "", 80, ""},
        {"exactly 80", eighty, 80, eighty},
        {"81 becomes 79", head + "abcde" + tail, 80, head + "..." + tail},
        {"limit 5", "abcdef", 5, "a...f"},
        {"limit 4", "abcdef", 4, "..."},
        {"limit 3", "abcdef", 3, "..."},
        {"limit 2: the marker cut to the limit", "abcdef", 2, ".."},
        {"limit 0", "abcdef", 0, ""},
        {"80 code points with one outside the BMP", QString(79, u'x') + emoji, 80,
         QString(79, u'x') + emoji},
        {"a cut never splits a surrogate pair", emoji + emoji + "abcd" + emoji + emoji, 7,
         emoji + emoji + "..." + emoji + emoji},
    };
    for (const LineCase &c : cases)
        EXPECT_EQ(limit_text_line(c.line, c.limit), c.expected) << c.what;
    EXPECT_EQ(limit_text_line(head + "abcde" + tail), head + "..." + tail) << "default limit";
}

// --- guards ---

// A parent with two child widgets and a non-widget child; `emitted` tells who signals.
struct Family
{
    // Declared first because the child pointers below are initialised from it. It also owns the
    // children, so they go when the Family does.
    QWidget parent;
    QWidget *first = new QWidget(&parent);
    // A grandchild of parent, so a guard has to go deeper than the direct children to reach it.
    QWidget *second = new QWidget(first);
    QObject *helper = new QObject(&parent);

    // Appending "x" makes the name differ on every call. Qt emits objectNameChanged only on a real
    // change, so setting an equal name would look like blocked signals.
    bool emits(QObject *object)
    {
        QSignalSpy spy(object, &QObject::objectNameChanged);
        object->setObjectName(object->objectName() + "x");
        return spy.count() == 1;
    }
};

// The guard notes the widgets that exist when it is built, with their states, and writes those
// states back at the end. `second` was blocked beforehand and therefore stays blocked, while
// `late` was not noted and keeps whatever the scope gave it.
TEST(SignalsBlocked, BlocksRecordedWidgetsAndRestoresTheirStates)
{
    Family f;
    f.second->blockSignals(true);
    {
        pmr_dui::SignalsBlocked guard(&f.parent);
        EXPECT_FALSE(f.emits(&f.parent));
        EXPECT_FALSE(f.emits(f.first));
        EXPECT_TRUE(f.emits(f.helper)) << "non-widget children are not recorded";
        auto *late = new QWidget(&f.parent);
        EXPECT_TRUE(f.emits(late)) << "created inside the scope";
        late->blockSignals(true);
        f.first->blockSignals(false); // overwritten with the recorded state on exit
    }
    EXPECT_TRUE(f.emits(&f.parent));
    EXPECT_TRUE(f.emits(f.first));
    EXPECT_FALSE(f.emits(f.second)) << "blocked before the guard";
    // findChildren lists a child before that child's own children, in creation order: first,
    // second, late. The last entry is therefore `late`.
    EXPECT_TRUE(f.parent.findChildren<QWidget *>().last()->signalsBlocked())
        << "the widget made inside the scope is left alone";
}

TEST(SignalsBlocked, WithoutRecurseOnlyTheWidgetIsSilenced)
{
    Family f;
    pmr_dui::SignalsBlocked guard(&f.parent, false);
    EXPECT_FALSE(f.emits(&f.parent));
    EXPECT_TRUE(f.emits(f.first));
}

// The guard must cope with widgets that die before it does; writing a state back to `first` or
// `second` here would touch freed memory. Stack unwinding ends the guard before the handler runs,
// so the handler can already check the restored parent.
TEST(SignalsBlocked, SurvivesADestroyedWidgetAndRestoresOnError)
{
    Family f;
    try {
        pmr_dui::SignalsBlocked guard(&f.parent);
        delete f.first; // takes `second` with it
        throw pmr_0::ValueError("inside");
    } catch (const pmr_0::ValueError &e) {
        EXPECT_STREQ(e.what(), "inside");
        EXPECT_FALSE(f.parent.signalsBlocked());
    }
}

// Qt passes a change of this flag on to child widgets, but enabling a parent does not enable a
// child that was disabled explicitly. `second` is such a child, and has to come out of the scope
// still disabled.
TEST(UpdatesDisabled, DisablesAndRestoresOnEveryPath)
{
    Family f;
    f.second->setUpdatesEnabled(false);
    try {
        pmr_dui::UpdatesDisabled guard(&f.parent);
        EXPECT_FALSE(f.parent.updatesEnabled());
        EXPECT_FALSE(f.first->updatesEnabled());
        throw pmr_0::RuntimeError("inside");
    } catch (const pmr_0::RuntimeError &) {
    }
    EXPECT_TRUE(f.parent.updatesEnabled());
    EXPECT_TRUE(f.first->updatesEnabled());
    EXPECT_FALSE(f.second->updatesEnabled()) << "disabled before the guard";

    {
        // The guard covers the parent alone here, and a child is deleted while it is active; the
        // parent must still be enabled afterwards.
        pmr_dui::UpdatesDisabled guard(&f.parent, false);
        EXPECT_FALSE(f.parent.updatesEnabled());
        delete f.first;
    }
    EXPECT_TRUE(f.parent.updatesEnabled());
}

// The pen goes red, green, blue, then back to green when the inner scope closes and to red when
// the exception unwinds the outer one. Saves and restores must nest, since QPainter keeps its
// states on a stack.
TEST(PainterSaved, NestedScopesRestoreTheirEntryStates)
{
    // Must outlive the painter, so it is declared before it.
    QImage image(4, 4, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setPen(Qt::red);
    try {
        pmr_dui::PainterSaved outer(painter);
        painter.setPen(Qt::green);
        {
            pmr_dui::PainterSaved inner(painter);
            painter.setPen(Qt::blue);
        }
        EXPECT_EQ(painter.pen().color(), QColor(Qt::green));
        throw pmr_0::ValueError("inside");
    } catch (const pmr_0::ValueError &) {
    }
    EXPECT_EQ(painter.pen().color(), QColor(Qt::red));
}

// --- wrappers ---

struct Probe : QWidget
{
    using QWidget::QWidget;
    // Tells a wrapper that reaches the children from one that stops at the widget itself.
    QWidget *child = new QWidget(this);

    // A member function, to show that a wrapper can take the widget argument as the object to call
    // on.
    int sum(int a, int b) const { return a + b; }
};

// The wrapper uses its first argument as the widget to block and hands all arguments to the
// callable, so 2 and "ab" give "abab". Unlike the SignalsBlocked scope, it does not bring back the
// earlier state: the probe starts blocked and ends unblocked.
TEST(SignalsBlockedWrapper, BlocksDuringTheCallAndUnblocksAfterwards)
{
    Probe probe;
    probe.blockSignals(true);
    std::vector<bool> seen;
    auto wrapped = pmr_dui::signals_blocked([&seen](Probe *p, int a, const QString &b) {
        seen = {p->signalsBlocked(), p->child->signalsBlocked()};
        return b.repeated(a);
    });
    EXPECT_EQ(wrapped(&probe, 2, QStringLiteral("ab")), QStringLiteral("abab"));
    EXPECT_EQ(seen, std::vector<bool>({true, true}));
    EXPECT_FALSE(probe.signalsBlocked()) << "unblocked whatever the earlier state";

    auto shallow = pmr_dui::signals_blocked(
        [&seen](Probe *p) {
            seen = {p->signalsBlocked(), p->child->signalsBlocked()};
        },
        false);
    shallow(&probe);
    EXPECT_EQ(seen, std::vector<bool>({true, false}));

    // The pointer to member is called on the probe itself, giving 2 + 3 = 5.
    EXPECT_EQ(pmr_dui::signals_blocked(&Probe::sum)(&probe, 2, 3), 5);
}

// This wrapper unblocks the widget and lets the exception through without logging it, so the
// caller must handle it. The updates_disabled wrapper, in contrast, catches and logs.
TEST(SignalsBlockedWrapper, PassesErrorsOnUnchanged)
{
    Probe probe;
    LogCapture log;
    auto failing =
        pmr_dui::signals_blocked([](Probe *) -> int { throw pmr_0::KeyError("missing"); });
    try {
        failing(&probe);
        ADD_FAILURE() << "no error";
    } catch (const pmr_0::KeyError &e) {
        EXPECT_STREQ(e.what(), "missing");
    }
    EXPECT_FALSE(probe.signalsBlocked());
    EXPECT_FALSE(probe.child->signalsBlocked());
    EXPECT_TRUE(log.records().empty());
}

// The result is wrapped in an optional because an error is caught and logged, leaving no value to
// return. Callers have to tell std::nullopt from a real result.
TEST(UpdatesDisabledWrapper, DisablesDuringTheCallAndAbsorbsErrors)
{
    Probe probe;
    probe.setUpdatesEnabled(false);
    // Starts as true so that the check below fails if the callable did not run.
    bool updates_during = true;
    auto wrapped = pmr_dui::updates_disabled([&](Probe *p, int a) {
        updates_during = p->updatesEnabled();
        return a + 1;
    });
    EXPECT_EQ(wrapped(&probe, 41), std::optional<int>(42));
    EXPECT_FALSE(updates_during);
    EXPECT_TRUE(probe.updatesEnabled()) << "enabled whatever the earlier state";

    LogCapture log;
    auto failing =
        pmr_dui::updates_disabled([](Probe *) -> int { throw pmr_0::ValueError("no good"); });
    EXPECT_EQ(failing(&probe), std::nullopt);
    EXPECT_TRUE(probe.updatesEnabled());
    // Stops the test when the count is wrong, as the lines below index the first record.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].type, QtCriticalMsg);
    EXPECT_EQ(log.records()[0].category, "pmr_dui.util");
    EXPECT_EQ(log.records()[0].message, "no good");
}

// overrideCursor() gives null when no override is set, so the pointer is tested before the shape
// is read.
bool wait_cursor_shown()
{
    const QCursor *cursor = QGuiApplication::overrideCursor();
    return cursor && cursor->shape() == Qt::WaitCursor;
}

// Qt keeps override cursors on a stack, and each call must take off only its own. The first value
// in `seen` comes from inside the inner call, the second after it returned, when the outer call's
// cursor must still show.
TEST(BusyCursor, ShowsTheWaitCursorForNestedCalls)
{
    Probe probe;
    std::vector<bool> seen;
    auto inner = pmr_dui::busy_cursor([&seen](Probe *) { seen.push_back(wait_cursor_shown()); });
    auto outer = pmr_dui::busy_cursor([&](Probe *p, int a) {
        inner(p);
        seen.push_back(wait_cursor_shown());
        return a;
    });
    EXPECT_EQ(outer(&probe, 7), std::optional<int>(7));
    EXPECT_EQ(seen, std::vector<bool>({true, true}));
    EXPECT_FALSE(wait_cursor_shown());
    // A null pointer means the stack is empty again, so nothing was left behind by either call.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// Errors derived from std::exception become one critical log record and an empty optional. The
// cursor has to be taken off on both error paths, or the whole application would go on showing it.
TEST(BusyCursor, LogsAnOrdinaryErrorAndGivesNoValue)
{
    Probe probe;
    LogCapture log;
    auto failing = pmr_dui::busy_cursor([](Probe *) -> QString { throw pmr_0::IoError("disk"); });
    EXPECT_EQ(failing(&probe), std::nullopt);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].type, QtCriticalMsg);
    EXPECT_EQ(log.records()[0].category, "pmr_dui.util");
    EXPECT_EQ(log.records()[0].message, "disk");

    // Anything that is not a std::exception passes on, and the cursor still comes back.
    auto foreign = pmr_dui::busy_cursor([](Probe *) { throw 3; });
    EXPECT_THROW(foreign(&probe), int);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // Still the one record from the IoError: the thrown int was not logged.
    EXPECT_EQ(log.records().size(), 1u);
}

// --- fonts, clipboard and screen ---

// Brand fonts are process-wide state, so the font is looked at in fresh processes.
PMR_CHILD(fixed_pitch_font)
{
    // The mode is the first argument, at index 0. It is copied before QApplication is built,
    // because that constructor takes argc by reference and can remove arguments it recognises.
    const QString mode = argc > 0 ? QString::fromLocal8Bit(argv[0]) : QString();
    QApplication app(argc, argv);
    // Asked for before the brand fonts are loaded, so this shows what the function gives without
    // them.
    QFont first = pmr_dui::font_fixed_pitch();
    const bool fixed = QFontDatabase::isFixedPitch(first.family());
    std::printf("hint %d\n", first.styleHint() == QFont::Monospace);
    if (mode == "fallback") {
        // Whether a fixed family is installed depends on the machine, so either a fixed family or
        // the default font with the Monospace hint is accepted.
        std::printf(
            "fixed or default %d\n", fixed || first == [] {
                QFont font;
                font.setStyleHint(QFont::Monospace);
                return font;
            }());
        return 0;
    }
    const QString brand = pmr_dui::brand_fonts::load_brand_fonts().mono_family;
    QFont second = pmr_dui::font_fixed_pitch();
    std::printf("brand %d %d\n", !brand.isEmpty(), second.family() == brand);
    std::printf("hint %d\n", second.styleHint() == QFont::Monospace);
    // Changes this copy and then asks for the font again; a size of 31 there would mean that
    // callers share one object.
    second.setPointSize(31);
    std::printf("independent %d\n", pmr_dui::font_fixed_pitch().pointSize() != 31);
    return 0;
}

// The first line describes the font before loading, the next two the font after it: a brand family
// exists, was chosen, and keeps the Monospace hint. The last line shows that a changed copy does
// not affect later calls.
TEST(FontFixedPitch, PrefersTheBrandFamilyOnceLoaded)
{
    const auto result = pmr_testing::run_child("fixed_pitch_font", {"brand"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "hint 1\nbrand 1 1\nhint 1\nindependent 1\n");
}

TEST(FontFixedPitch, WithoutBrandFontsTakesAFixedFamilyOrTheDefaultFont)
{
    const auto result = pmr_testing::run_child("fixed_pitch_font", {"fallback"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "hint 1\nfixed or default 1\n");
}

// --- clipboard and screen ---

TEST(Clipboard, CopyReplacesTheClipboardText)
{
    // Puts in other text first, so the final check cannot pass on old clipboard content.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    pmr_dui::copy_text_to_clipboard(QStringLiteral("Grüße 😀"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Grüße 😀"));
}

// Prints the available area and then the widget's position, for an even and an odd size. The odd
// one shows how a half pixel is rounded.
PMR_CHILD(center_on_configured_screen)
{
    QApplication app(argc, argv);
    for (const QSize size : {QSize(400, 300), QSize(401, 301)}) {
        QWidget widget;
        widget.resize(size);
        pmr_dui::widget_center_on_screen(&widget);
        const QRect available = widget.screen()->availableGeometry();
        std::printf("%d,%d,%d,%d %d,%d\n", available.x(), available.y(), available.width(),
                    available.height(), widget.x(), widget.y());
    }
    return 0;
}

// The platform is read from the environment when QApplication starts, so each screen layout needs
// a child process. On a 1000 by 700 area at 100,50, a 400 by 300 widget goes to 100 + 600 / 2 =
// 400 and 50 + 400 / 2 = 250. At 401 by 301 the halves are 299.5 and 199.5, rounded down to give
// 399 and 249.
TEST(WidgetCenterOnScreen, CentresOnTheAvailableGeometry)
{
    // Has to live until the child runs are over, since their screen setups are tied to this
    // directory.
    pmr_testing::TempDir dir;
    const auto config = [&dir](const char *name, QRect geometry) {
        return pmr_testing::offscreen_platform(dir, name, {{geometry}});
    };
    struct Case
    {
        std::string platform;
        std::string expected;
    };
    const Case cases[] = {
        {config("origin.json", QRect(0, 0, 800, 600)),
         "0,0,800,600 200,150\n0,0,800,600 199,149\n"},
        {config("side.json", QRect(100, 50, 1000, 700)),
         "100,50,1000,700 400,250\n100,50,1000,700 399,249\n"},
    };
    for (const Case &c : cases) {
        const auto result = pmr_testing::run_child("center_on_configured_screen", {},
                                                   {"QT_QPA_PLATFORM=" + c.platform});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.expected) << c.platform;
    }
}

TEST(WidgetStackAtPosition, ListsWindowDownToTheWidgetUnderThePoint)
{
    QMainWindow window;
    auto *frame = new QFrame;
    auto *layout = new QVBoxLayout(frame);
    auto *button = new QPushButton(QStringLiteral("Press"));
    auto *ghost = new QLabel(QStringLiteral("ghost"));
    layout->addWidget(button);
    layout->addWidget(ghost);
    window.setCentralWidget(frame);
    // Makes Qt's hit testing pass over the label, so a point on it belongs to the frame behind.
    ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
    window.resize(300, 200);
    window.show();
    // Global positions are dependable only once the window is shown and laid out, so the test
    // stops here if that fails.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QList<QWidget *> stack =
        pmr_dui::widget_stack_at_position(button->mapToGlobal(button->rect().center()));
    ASSERT_GE(stack.size(), 3);
    EXPECT_EQ(stack.first(), &window);
    EXPECT_EQ(stack.last(), button);
    EXPECT_TRUE(stack.contains(frame));
    // A set drops duplicates, so equal sizes mean that no widget is listed twice.
    EXPECT_EQ(QSet<QWidget *>(stack.begin(), stack.end()).size(), stack.size());
    for (QWidget *widget : stack)
        EXPECT_FALSE(widget->testAttribute(Qt::WA_TransparentForMouseEvents));

    const QList<QWidget *> below_ghost =
        pmr_dui::widget_stack_at_position(ghost->mapToGlobal(ghost->rect().center()));
    EXPECT_FALSE(below_ghost.contains(ghost));
    EXPECT_EQ(below_ghost.last(), frame);
    // The lookup must leave this attribute as it found it, even if it changes it on the way.
    EXPECT_TRUE(ghost->testAttribute(Qt::WA_TransparentForMouseEvents));

    // Moves all four edges by the same amount, so the rectangle keeps its size and its corner lies
    // 1000 pixels left of and above the window.
    const QRect outside = window.frameGeometry().adjusted(-1000, -1000, -1000, -1000);
    EXPECT_TRUE(pmr_dui::widget_stack_at_position(outside.topLeft()).isEmpty());
}

// --- widget tree ---

// root
//   panel (QFrame)
//     btn_ok (QPushButton)
//     (unnamed QLabel)
//   (unnamed QLabel)
//   btn_cancel (QPushButton)
struct Hierarchy
{
    // Comes first because the members below are created as its descendants. Their creation order
    // is also the order in which the tree prints siblings.
    QWidget root;
    QFrame *panel = new QFrame(&root);
    QPushButton *ok = new QPushButton(panel);
    QLabel *panel_label = new QLabel(panel);
    QLabel *label = new QLabel(&root);
    QPushButton *cancel = new QPushButton(&root);

    // The two labels are left without a name on purpose: the tree then lists them under their
    // class name.
    Hierarchy()
    {
        root.setObjectName("root");
        panel->setObjectName("panel");
        ok->setObjectName("btn_ok");
        cancel->setObjectName("btn_cancel");
    }
};

struct TreeCase
{
    const char *what;
    // Widget classes that the tree records as widgets; others can appear merely as names with "(no
    // widget)".
    QList<const QMetaObject *> markers;
    QStringList prefixes;
    // When set, non-marker widgets are left out below the root, and their marker descendants move
    // up to the nearest listed ancestor.
    bool strict;
    QString expected;
};

// The root line appears in every case, even where its name matches no prefix. When the panel is
// left out, its label moves up beside the root's own label; both are called QLabel, so they share
// one line.
TEST(WidgetTree, SelectsWidgetsAndPrintsTheNesting)
{
    Hierarchy h;
    const QMetaObject *button = &QPushButton::staticMetaObject;
    const QMetaObject *label = &QLabel::staticMetaObject;
    const TreeCase cases[] = {
        {"no prefixes, not strict: every widget",
         {button},
         {},
         false,
         "root: (no widget)\n"
         "  panel: (no widget)\n"
         "    btn_ok: QPushButton (Qt)\n"
         "    QLabel: (no widget)\n"
         "  QLabel: (no widget)\n"
         "  btn_cancel: QPushButton (Qt)\n"},
        {"strict without prefixes: marker widgets only, hung past the skipped panel",
         {button},
         {},
         true,
         "root: (no widget)\n"
         "  btn_ok: QPushButton (Qt)\n"
         "  btn_cancel: QPushButton (Qt)\n"},
        {"no markers, strict: the root alone", {}, {}, true, "root: (no widget)\n"},
        {"prefix or marker",
         {label},
         {"btn_c"},
         false,
         "root: (no widget)\n"
         "  QLabel: QLabel (Qt)\n"
         "  btn_cancel: (no widget)\n"},
        {"a prefix matches the class name of unnamed widgets",
         {},
         {"QLab"},
         false,
         "root: (no widget)\n"
         "  QLabel: (no widget)\n"},
        {"an empty prefix matches every name",
         {label},
         {"zzz", ""},
         true,
         "root: (no widget)\n"
         "  QLabel: QLabel (Qt)\n"},
    };
    for (const TreeCase &c : cases)
        EXPECT_EQ(pmr_dui::widget_tree_format(
                      pmr_dui::widget_tree(&h.root, c.markers, c.prefixes, c.strict)),
                  c.expected)
            << c.what;
}

// The outer node is just a holder with one entry, "root". The panel is visited before the root's
// own label, so its label is stored first and then replaced by h.label.
TEST(WidgetTree, MappingHoldsMarkerWidgetsAndMergesSameNames)
{
    Hierarchy h;
    const pmr_dui::WidgetTreeNode tree =
        pmr_dui::widget_tree(&h.root, {&QLabel::staticMetaObject}, {}, true);
    ASSERT_EQ(tree.entries.size(), 1u);
    EXPECT_EQ(tree.widget, nullptr);
    const pmr_dui::WidgetTreeNode *root = tree.find("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->widget, nullptr) << "the root is no marker";
    // The two unnamed labels hang in the root's node under one name; the later one stays.
    ASSERT_EQ(root->entries.size(), 1u);
    const pmr_dui::WidgetTreeNode *labels = root->find("QLabel");
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(labels->widget, h.label);
    EXPECT_TRUE(labels->entries.empty());

    // A start object that is not a widget gives an empty tree, which prints as an empty string,
    // not as an error.
    QObject not_a_widget;
    const pmr_dui::WidgetTreeNode empty = pmr_dui::widget_tree(&not_a_widget, {});
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(pmr_dui::widget_tree_format(empty), QString());
}

// With a start indent of 1 and a step of 3, the three levels begin after 1, 4 and 7 spaces. Marked
// shows the module from its class info; MarkedChild has none of its own and shows its namespace
// instead.
TEST(WidgetTreeFormat, ModulesIndentationAndOtherKeys)
{
    QWidget root;
    root.setObjectName("root");
    auto *marked = new pmr_dui_test::Marked(&root);
    marked->setObjectName("title");
    new pmr_dui_test::MarkedChild(marked);
    const pmr_dui::WidgetTreeNode tree =
        pmr_dui::widget_tree(&root, {&pmr_dui_test::Marked::staticMetaObject});
    EXPECT_EQ(pmr_dui::widget_tree_format(tree, 1, 3),
              " root: (no widget)\n"
              "    title: Marked (pmr_dui.marked)\n"
              "       MarkedChild: MarkedChild (pmr_dui_test)\n");

    // The toolkit's own widget classes show their module path.
    QWidget host;
    host.setObjectName("host");
    // Owned by host. In strict mode with AboutDialog as the sole marker, the widgets inside the
    // dialog do not show up.
    new pmr_dui::AboutDialog("Title", pmr_0::CodeStand{}, &host);
    EXPECT_EQ(pmr_dui::widget_tree_format(
                  pmr_dui::widget_tree(&host, {&pmr_dui::AboutDialog::staticMetaObject}, {}, true)),
              "host: (no widget)\n"
              "  AboutDialog: AboutDialog (pmr_dui.about_dialog)\n");

    QLabel unnamed;
    pmr_dui::WidgetTreeNode keyed;
    // Builds a tree by hand with widgets as keys in place of names. Such a key prints its object
    // name, or "(unnamed)", and its class; a key of another kind, such as 42, prints its value and
    // a note.
    keyed.entries.push_back({QPointer<QWidget>(marked), {}});
    keyed.entries.back().node.entries.push_back({QPointer<QWidget>(&unnamed), {}});
    keyed.entries.push_back({QVariant(42), {}});
    EXPECT_EQ(pmr_dui::widget_tree_format(keyed), "title: Marked\n"
                                                  "  (unnamed): QLabel\n"
                                                  "42: (unknown key type)\n");
}

} // namespace

#include "util_test.moc"
