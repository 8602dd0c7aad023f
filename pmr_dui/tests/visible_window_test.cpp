/*
 * Checks how VisibleWindow turns the x range of a view box into a kept view of at most max_bars
 * and a wider stretch of whole bars to draw, and when a stretch already drawn still serves. The
 * reading calls follow the box at once, while on_leave is deferred: a range change only queues it,
 * so the tests run the event loop before they count calls. Watched ties box, owner and window
 * together, and the window lives as long as its owner.
 */
#include <pmr_dui/visible_window.h>

#include <pmr_0/errors.h>

#include "qstring_print.h"
#include "testing/log_capture.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace pmr_dui {
// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// BarWindow.
inline void PrintTo(const BarWindow &window, std::ostream *os)
{
    *os << "(" << window.beg << ", " << window.end << ")";
}
} // namespace pmr_dui

namespace {

using pmr_dui::BarWindow;
using pmr_dui::VisibleWindow;
using pmr_dui::chart::ViewBox;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A view box, an owner and a window on them that counts its on_leave calls; `during_leave`
// runs inside each call.
struct Watched
{
    // The callback captures this, so a Watched must stay where it was built.
    explicit Watched(int max_bars = 100)
        : window(new VisibleWindow(
              &box, owner.get(),
              [this] {
                  ++calls;
                  // The call is counted first, so during_leave sees its own number in calls, and a
                  // call that throws is still counted.
                  if (during_leave)
                      during_leave();
              },
              max_bars))
    {}

    // Lets the event loop run a few passes.
    static void settle() { QTest::qWait(20); }

    // The order matters: box and owner are built before the window that takes them, and on
    // destruction the owner deletes the window while the box is still alive.
    ViewBox box;
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    VisibleWindow *window; // child of the owner
    int calls = 0;
    std::function<void()> during_leave;
};

TEST(VisibleWindow, KeptViewAndTheStretchToDraw)
{
    struct Case
    {
        int max_bars;
        double x0, x1;
        std::pair<double, double> view;
        bool exceeds;
        BarWindow next;
    };
    // The stretch adds half the view's width on each side and rounds outwards: 10.25..19.75 is 9.5
    // wide, so 5.5..24.5 becomes 5..25. A wider range than max_bars is cut to that many around its
    // middle, 0..1000 to 450..550; exactly 100 does not exceed.
    const std::vector<Case> cases = {
        {100, 10.25, 19.75, {10.25, 19.75}, false, {5, 25}},
        {100, 0, 1000, {450, 550}, true, {400, 600}},
        {100, 0, 100, {0, 100}, false, {-50, 150}},
        {100, -3.5, 2.25, {-3.5, 2.25}, false, {-7, 6}},
        {0, 0, 1000, {500, 500}, true, {500, 500}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_bars << " bars, visible " << c.x0 << ".." << c.x1);
        Watched w(c.max_bars);
        w.box.setXRange(c.x0, c.x1);
        EXPECT_EQ(w.window->_view(), c.view);
        EXPECT_EQ(w.window->view_exceeds_maximum(), c.exceeds);
        EXPECT_EQ(w.window->next(), c.next);
    }
}

TEST(VisibleWindow, CoversViewWhileTheDrawnStretchHoldsTheViewAndIsNotStale)
{
    struct Case
    {
        double x0, x1;
        bool covered;
    };
    // For 480..580 the wanted stretch is 430..630, yet 400..600 still covers, since only the view
    // itself has to fit.
    const std::vector<Case> cases = {
        {480, 580, true},  {520, 620, false}, // the view's end lies beyond the drawn end
        {475, 525, true},                     // wanted (450, 550): 200 is not more than 2 × 100
        {476, 524, false},                    // wanted (452, 548): 200 > 192, stale
        {0, 1000, true},                      // kept view (450, 550)
    };
    Watched w;
    for (const Case &c : cases) {
        w.box.setXRange(c.x0, c.x1);
        EXPECT_EQ(w.window->covers_view(BarWindow{400, 600}), c.covered) << c.x0 << ".." << c.x1;
    }
    EXPECT_FALSE(w.window->covers_view(std::nullopt));
}

TEST(VisibleWindow, BoundsThatAreNotFiniteOrBeyondInt64Throw)
{
    Watched w;
    for (const auto &[x0, x1] : std::vector<std::pair<double, double>>{
             {NaN, 1}, {0, INF}, {-INF, INF}, {-INF, 0}, {0, 1e300}, {0x1p63, 0x1p63}}) {
        // Setting such a range is accepted; the error comes when the window is asked.
        w.box.setXRange(x0, x1);
        EXPECT_THROW(w.window->next(), pmr_0::ValueError) << x0 << ".." << x1;
        EXPECT_THROW(w.window->covers_view(BarWindow{0, 1}), pmr_0::ValueError);
    }
    // The lowest std::int64_t is a double; the highest is not, and 2^63 lies beyond it.
    w.box.setXRange(-0x1p63, -0x1p63);
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(w.window->next(), (BarWindow{lowest, lowest}));
}

TEST(VisibleWindow, RangeChangesCallOnLeaveOncePerPass)
{
    Watched w;
    w.box.setXRange(1, 2);
    w.box.setXRange(3, 4);
    w.box.setXRange(5, 6);
    EXPECT_EQ(w.calls, 0) << "deferred to the event loop";
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.calls > 0; }, 10000));
    Watched::settle();
    EXPECT_EQ(w.calls, 1);

    // An unchanged range is no change; one made inside on_leave gives one more call later.
    w.box.setXRange(6, 5);
    // The box already holds 5..6, and the same bounds in reverse count as that range, so the count
    // must stay.
    Watched::settle();
    EXPECT_EQ(w.calls, 1);
    // The change comes from inside the second call, so the third call has to come from a later
    // pass; the third changes nothing more.
    w.during_leave = [&w] {
        if (w.calls == 2)
            w.box.setXRange(7, 8);
    };
    w.box.setXRange(0, 10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.calls == 3; }, 10000));
    Watched::settle();
    EXPECT_EQ(w.calls, 3);
}

TEST(VisibleWindow, AFailingOnLeaveIsLoggedAndLaterChangesStillCall)
{
    Watched w;
    w.during_leave = [] { throw pmr_0::RuntimeError("overlay broke"); };
    pmr_testing::LogCapture log;
    w.box.setXRange(1, 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.calls == 1; }, 10000));
    EXPECT_EQ(log.messages("pmr_dui.visible_window"),
              QStringList{"on_leave failed: overlay broke"});
    w.box.setXRange(2, 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.calls == 2; }, 10000));
}

TEST(VisibleWindow, NothingIsCalledAfterTheOwnerIsGone)
{
    Watched w;
    w.box.setXRange(1, 2); // pending when the owner goes
    // This deletes the window too, so w.window must not be used from here on.
    w.owner.reset();
    w.box.setXRange(3, 4);
    Watched::settle();
    EXPECT_EQ(w.calls, 0);
}

TEST(VisibleWindow, CallsThatReadAViewBoxThatIsGoneThrow)
{
    auto box = std::make_unique<ViewBox>();
    QObject owner;
    auto *window = new VisibleWindow(
        box.get(), &owner, [] {}, 100);
    // The owner still holds the window, so the pointer stays valid and only the box behind it is
    // gone.
    box.reset();
    EXPECT_THROW(window->_view(), pmr_0::RuntimeError);
    EXPECT_THROW(window->view_exceeds_maximum(), pmr_0::RuntimeError);
    EXPECT_THROW(window->next(), pmr_0::RuntimeError);
    EXPECT_THROW(window->covers_view(BarWindow{0, 1}), pmr_0::RuntimeError);
    EXPECT_FALSE(window->covers_view(std::nullopt)) << "no stretch reads nothing";
}

} // namespace
