// Progress reports of WorkInProgress in and out of scopes, cancellation, and a failing callback.

#include <pmr_0/pmr_0.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using pmr_0::WorkInProgress;

// Holds the arguments of one callback call. The defaulted equality lets whole sequences be
// compared as vectors.
struct Report
{
    std::string title;
    std::int64_t current;
    std::int64_t total;
    bool is_busy;
    bool operator==(const Report &) const = default;
};

// GoogleTest prints a mismatch through this operator. The flag appears as 0 or 1, so IDLE reads
// "(Idle, 0, 100, 0)".
std::ostream &operator<<(std::ostream &out, const Report &r)
{
    return out << "(" << r.title << ", " << r.current << ", " << r.total << ", " << r.is_busy
               << ")";
}

// The report sent on entering a scope; IDLE below is the one sent on leaving it.
const Report BUSY{"Busy", 1, 100, true};
const Report IDLE{"Idle", 0, 100, false};

struct Recorder
{
    std::vector<Report> reports;
    // The callback captures this recorder by address, so the recorder must outlive the
    // WorkInProgress and must not move. The tests declare it first for that reason.
    WorkInProgress::Callback callback()
    {
        return [this](const std::string &title, std::int64_t current, std::int64_t total,
                      bool is_busy) {
            reports.push_back({title, current, total, is_busy});
        };
    }
};

TEST(WorkInProgress, ReportSequences)
{
    struct Case
    {
        const char *name;
        std::function<void(WorkInProgress &)> work;
        std::vector<Report> expected;
    };
    // The returned function holds its own copy of the body, because it is called after this
    // lambda's parameter is gone.
    const auto scoped = [](std::function<void(WorkInProgress &)> body) {
        return [body](WorkInProgress &w) { pmr_0::with_scope(w, body); };
    };
    const Case cases[] = {
        {"constructed only", [](WorkInProgress &) {}, {}},
        {"one update in a scope",
         scoped([](WorkInProgress &w) { w.update("Loading", 40); }),
         {BUSY, {"Loading", 40, 100, true}, IDLE}},
        {"update outside a scope",
         [](WorkInProgress &w) { w.update("T", 3, 7); },
         {{"T", 3, 7, false}}},
        {"title only", [](WorkInProgress &w) { w.update("T"); }, {{"T", 0, 100, false}}},
        {"values unchecked",
         scoped([](WorkInProgress &w) {
             // Neither value is clamped: 250 of 100 and a total of -1 reach the callback as given.
             w.update("over", 250, 100);
             w.update("negative", -5, -1);
         }),
         {BUSY, {"over", 250, 100, true}, {"negative", -5, -1, true}, IDLE}},
        {"nested scope ends busy",
         scoped([](WorkInProgress &w) {
             // Busy is a flag and not a depth count. Leaving the inner scope clears it, so "after"
             // is reported as not busy although the outer scope is still open, and the outer exit
             // sends a second idle report.
             pmr_0::with_scope(w, [](WorkInProgress &) {});
             w.update("after", 2);
         }),
         {BUSY, BUSY, IDLE, {"after", 2, 100, false}, IDLE}},
        {"two scopes in a row",
         [](WorkInProgress &w) {
             pmr_0::with_scope(w, [](WorkInProgress &) {});
             // The destructor of this object sends the last idle report when the lambda returns.
             pmr_0::Scope scope(w);
             scope->update("second", 9);
         },
         {BUSY, IDLE, BUSY, {"second", 9, 100, true}, IDLE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        WorkInProgress work(recorder.callback());
        c.work(work);
        EXPECT_EQ(recorder.reports, c.expected);
        EXPECT_FALSE(work.is_busy());
    }
}

TEST(WorkInProgress, CancelLivesWithinOneScope)
{
    Recorder recorder;
    WorkInProgress work(recorder.callback());
    EXPECT_FALSE(work.is_cancelled());
    // A request made outside a scope is recorded, but entering the scope below clears it.
    work.cancel();
    EXPECT_TRUE(work.is_cancelled());
    pmr_0::with_scope(work, [&](WorkInProgress &w) {
        EXPECT_TRUE(w.is_busy());
        EXPECT_FALSE(w.is_cancelled()) << "a request before the scope is forgotten";
        // The request comes from another thread, as from a display's cancel button. The join makes
        // the check after it deterministic.
        std::thread([&w] { w.cancel(); }).join();
        EXPECT_TRUE(w.is_cancelled());
    });
    // Leaving the scope clears the request too.
    EXPECT_FALSE(work.is_cancelled());
    EXPECT_EQ(recorder.reports, (std::vector<Report>{BUSY, IDLE})) << "cancel reports nothing";
}

TEST(WorkInProgress, ErrorsLeavingTheScope)
{
    // The work's error passes after the idle report.
    Recorder recorder;
    WorkInProgress work(recorder.callback());
    EXPECT_THROW(pmr_0::with_scope(work,
                                   [](WorkInProgress &w) {
                                       w.update("step", 5);
                                       throw pmr_0::ProgressCancelled();
                                   }),
                 pmr_0::ProgressCancelled);
    EXPECT_EQ(recorder.reports, (std::vector<Report>{BUSY, {"step", 5, 100, true}, IDLE}));

    // A callback that fails on the idle report wins over the work's error; the fields keep what
    // was set before the call.
    WorkInProgress failing([](const std::string &title, std::int64_t, std::int64_t, bool) {
        // Only the idle report fails. The busy report passes, so the body runs and throws first,
        // and two errors then compete on the way out.
        if (title == "Idle")
            throw pmr_0::RuntimeError("display gone");
    });
    try {
        pmr_0::with_scope(failing, [](WorkInProgress &) { throw pmr_0::ProgressCancelled(); });
        FAIL() << "no error";
    } catch (const pmr_0::RuntimeError &e) {
        EXPECT_STREQ(e.what(), "display gone");
    }
    // The flag was cleared before the callback threw, so the failed report does not leave the
    // object busy.
    EXPECT_FALSE(failing.is_busy());

    // The RAII form drops the callback's error in its destructor.
    EXPECT_NO_THROW({ pmr_0::Scope scope(failing); });

    // A failing busy report: the scope was never entered, the body does not run.
    bool ran = false;
    // Fails on the first report with the busy flag set, which is the one sent on entry.
    WorkInProgress refusing([](const std::string &, std::int64_t, std::int64_t, bool busy) {
        if (busy)
            throw pmr_0::ValueError("no");
    });
    EXPECT_THROW(pmr_0::with_scope(refusing, [&](WorkInProgress &) { ran = true; }),
                 pmr_0::ValueError);
    EXPECT_FALSE(ran);
    // The flag was set before the refused report, and as the scope was never entered, no exit step
    // clears it.
    EXPECT_TRUE(refusing.is_busy());
}

} // namespace
