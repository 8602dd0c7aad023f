// The guard at boundaries that no exception may cross.

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>
#include <pmr_0/logging.h>
#include <pmr_0/scope.h>

#include "testing/child_process.h"

#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

PMR_LOGGING_CATEGORY(GUARD_TEST_LOGGER, "pmr_0.boundary_guard_test")

struct Unknown
{};

TEST(BoundaryGuard, ReportsAsTheBoundarySays)
{
    using pmr_0::GuardReport;
    struct Case
    {
        const char *name;
        GuardReport report;
        bool standard; // a std::exception, else another type
        std::optional<QString> message;
    };
    const QString text = QStringLiteral("the button %1 failed");
    const auto make_text = [text] { return text; };
    const Case cases[] = {
        {"warning", GuardReport::warning(GUARD_TEST_LOGGER, text), true,
         QStringLiteral("the button %1 failed: bad %2")},
        {"warning, unknown", GuardReport::warning(GUARD_TEST_LOGGER, text), false, text},
        {"warning, unknown named",
         GuardReport::warning(GUARD_TEST_LOGGER, text, QStringLiteral("unknown exception")), false,
         QStringLiteral("the button %1 failed: unknown exception")},
        {"warning made", GuardReport::warning(GUARD_TEST_LOGGER, make_text), true,
         QStringLiteral("the button %1 failed: bad %2")},
        {"warning made, unknown named",
         GuardReport::warning(GUARD_TEST_LOGGER, make_text, QStringLiteral("unknown exception")),
         false, QStringLiteral("the button %1 failed: unknown exception")},
        {"silent", GuardReport::silent(), true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pmr_testing::LogCapture capture;
        bool after = false;
        const bool completed = pmr_0::guarded(c.report, [&] {
            if (c.standard)
                throw pmr_0::ValueError("bad %2");
            throw Unknown();
            after = true;
        });
        EXPECT_FALSE(completed);
        EXPECT_FALSE(after);
        const QStringList messages = capture.messages(QStringLiteral("pmr_0.boundary_guard_test"));
        if (c.message)
            EXPECT_EQ(messages, QStringList{*c.message});
        else
            EXPECT_TRUE(capture.records().empty());
    }
    const pmr_testing::LogCapture capture;
    EXPECT_TRUE(pmr_0::guarded(GuardReport::warning(GUARD_TEST_LOGGER, text), [] {}));
    EXPECT_TRUE(capture.records().empty());
    // A made text is made only for a report.
    int made = 0;
    const GuardReport counted = GuardReport::warning(GUARD_TEST_LOGGER, [&made, text] {
        ++made;
        return text;
    });
    EXPECT_TRUE(pmr_0::guarded(counted, [] {}));
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(pmr_0::guarded(counted, [] { throw Unknown(); }));
    EXPECT_EQ(made, 1);
}

TEST(BoundaryGuard, CaughtErrorReportHasTheKindAndTheStack)
{
    for (const QtMsgType type : {QtWarningMsg, QtCriticalMsg}) {
        const pmr_testing::LogCapture capture;
        pmr_0::guarded(pmr_0::GuardReport::caught_error(GUARD_TEST_LOGGER,
                                                        QStringLiteral("pick failed"), type),
                       [] { throw pmr_0::KeyError("no such widget"); });
        const std::vector<pmr_testing::LogCapture::Record> records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, type);
        EXPECT_TRUE(records[0].message.startsWith(
            QStringLiteral("pick failed\npmr_0::KeyError: no such widget\n")))
            << records[0].message.toStdString();
    }
}

TEST(BoundaryGuard, CustomReportRunsInsideTheCatch)
{
    std::exception_ptr kept;
    const char *what = nullptr;
    pmr_0::guarded(pmr_0::GuardReport::custom([&](const std::exception *error) {
                       kept = std::current_exception();
                       what = error ? error->what() : nullptr;
                   }),
                   [] { throw pmr_0::IoError("disk gone"); });
    ASSERT_TRUE(kept);
    EXPECT_STREQ(what, "disk gone");
    EXPECT_THROW(std::rethrow_exception(kept), pmr_0::IoError);
}

#if defined(__GLIBCXX__)
// Thread cancellation unwinds through the guard: a guard that kept it would abort the process.
TEST(BoundaryGuard, ThreadCancellationPassesOn)
{
    std::atomic<bool> after_guard = false;
    std::thread thread([&] {
        pmr_0::guarded(pmr_0::GuardReport::silent(), [] { pthread_exit(nullptr); });
        after_guard = true;
    });
    thread.join();
    EXPECT_FALSE(after_guard);
}

// Argument: where the thread is cancelled, "log" (a handler of the logging facility, reached
// through qCWarning), "report" (a guard's failure report) or "scope" (the exit() of a Scope's
// guard). The thread asks for its own cancellation, reaches a cancellation point there and then
// another after it. Prints "finished" when the place ran to its end.
PMR_CHILD(cancelled_inside)
{
    const std::string place = argv[0];
    std::atomic<bool> finished = false;
    std::atomic<bool> after = false;
    struct Cancelling : pmr_0::logging::Handler
    {
        std::atomic<bool> *finished;
        void emit(const pmr_0::logging::LogRecord &, const std::string &) override
        {
            ::pthread_testcancel();
            *finished = true;
        }
    };
    struct Guard
    {
        std::atomic<bool> *finished;
        Guard &enter() { return *this; }
        void exit()
        {
            ::pthread_testcancel();
            *finished = true;
        }
    };
    GUARD_TEST_LOGGER(); // made first: making it reads files, which are cancellation points
    const auto handler = std::make_shared<Cancelling>();
    handler->finished = &finished;
    pmr_0::logging::add_handler(handler);
    std::thread thread([&] {
        ::pthread_cancel(::pthread_self()); // acts at the next cancellation point
        if (place == "log") {
            qCWarning(GUARD_TEST_LOGGER) << "last words";
        } else if (place == "report") {
            pmr_0::guarded(pmr_0::GuardReport::custom([&](const std::exception *) {
                               ::pthread_testcancel();
                               finished = true;
                           }),
                           [] { throw pmr_0::ValueError("failed"); });
        } else {
            Guard guard{&finished};
            const pmr_0::Scope scope(guard);
        }
        ::pthread_testcancel();
        after = true;
    });
    thread.join();
    pmr_0::logging::remove_handler(handler);
    std::printf("%s", finished ? "finished" : "cut short");
    return after ? 1 : 0;
}

TEST(BoundaryGuard, CancellationWaitsForTheLogTheReportAndTheScopesExit)
{
    for (const char *place : {"log", "report", "scope"}) {
        SCOPED_TRACE(place);
        const auto r = pmr_testing::run_child("cancelled_inside", {place}, {}, 60000);
        EXPECT_EQ(r.term_signal, 0) << r.err;
        EXPECT_EQ(r.exit_code, 0) << "not cancelled after the place\n" << r.err;
        EXPECT_EQ(r.out, "finished");
    }
}
#endif

} // namespace
