// The description of a caught exception: kind, message, and the report with the stack.

#include <pmr_0/errors.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Checks how a thrown object becomes a kind, a message and a report. The table test throws each
// object through a helper that describes it while it is being handled. The last test makes the
// same call with no exception in flight.
struct Plain
{};

// The description is taken inside the handler, where the exception is still current. A `raise`
// that returns normally yields an empty result, which fails the kind comparison.
pmr_0::CaughtError caught(const std::function<void()> &raise)
{
    try {
        raise();
    } catch (...) {
        return pmr_0::describe_caught_error();
    }
    return {};
}

TEST(CaughtError, KindMessageAndReport)
{
    struct Case
    {
        const char *name;
        std::function<void()> raise;
        std::string kind;
        std::string message;
    };
    const Case cases[] = {
        {"library error", [] { throw pmr_0::ValueError("bad value"); }, "pmr_0::ValueError",
         "bad value"},
        {"standard error", [] { throw std::out_of_range("index 3"); }, "std::out_of_range",
         "index 3"},
        {"no std::exception", [] { throw Plain(); }, "(anonymous namespace)::Plain", ""},
        {"a number", [] { throw 42; }, "int", ""},
        {"empty message", [] { throw pmr_0::RuntimeError(""); }, "pmr_0::RuntimeError", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pmr_0::CaughtError error = caught(c.raise);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.message, c.message);
        // The separator stays when the message is empty: throwing 42 gives "int: ".
        const std::string first_line = c.kind + ": " + c.message;
        EXPECT_EQ(error.report.substr(0, error.report.find('\n')), first_line);
#if defined(__GLIBC__)
        // The stack follows, one indented frame a line, from the catching function outwards.
        const std::string stack = error.report.substr(first_line.size());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(stack.rfind("\nStack of the catching thread, innermost first:\n  ", 0), 0u)
            << error.report;
        EXPECT_NE(stack.find("libc.so"), std::string::npos) << error.report;
#endif
    }
}

TEST(CaughtError, OutsideACatchBlockIsEmpty)
{
    const pmr_0::CaughtError error = pmr_0::describe_caught_error();
    EXPECT_EQ(error.kind, "");
    EXPECT_EQ(error.message, "");
    EXPECT_EQ(error.report, "");
}

} // namespace
