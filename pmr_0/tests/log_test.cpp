// The base library's log formats, the elided formatter and the views of the logger tree.

#include <pmr_0/errors.h>
#include <pmr_0/log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace lg = pmr_0::logging;
using namespace std::chrono_literals;

// Local time for the scope of a test: central European time with summer time, written out so
// that no time zone data is needed.
class FixedTimeZone
{
public:
    FixedTimeZone()
    {
        // The old value is copied at once, because the pointer from getenv may no longer be valid
        // after setenv. In the zone text below, the POSIX sign is reversed: "CET-1" means one hour
        // ahead of UTC. Summer time runs from the last Sunday in March to the last Sunday in
        // October.
        if (const char *tz = std::getenv("TZ"))
            _before = tz;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    ~FixedTimeZone()
    {
        // A variable that was not set is removed again, not set to an empty text, which is a
        // different state. The call to tzset afterwards makes the C library take up the restored
        // zone.
        if (_before)
            ::setenv("TZ", _before->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set before the test.
    std::optional<std::string> _before;
};

// 2025-03-14 09:26:53 local time and `fraction`.
std::chrono::system_clock::time_point march_14(std::chrono::nanoseconds fraction)
{
    // The fields follow the C library's counting: years from 1900 and months from 0, so 2 is
    // March. Fields not set here start at zero.
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 14;
    local.tm_hour = 9;
    local.tm_min = 26;
    local.tm_sec = 53;
    // A negative value leaves it to mktime to work out whether summer time applies. In the fixed
    // zone 14 March is still winter time.
    local.tm_isdst = -1;
    // mktime reads local time in whole seconds, so the fraction is added afterwards. The cast cuts
    // off what is finer than the system clock's tick. The result depends on the zone in force at
    // the time of the call.
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

// Makes a record with a fixed time of 58 ms past the second. A test that compares the printed time
// needs a FixedTimeZone alive both here and while formatting, although the two conversions would
// cancel out in an unchanging zone.
lg::LogRecord record_of(std::string name, int level, std::string msg)
{
    lg::LogRecord record;
    record.name = std::move(name);
    record.levelno = level;
    record.levelname = lg::level_name(level);
    record.msg = std::move(msg);
    record.created = march_14(58ms);
    return record;
}

TEST(Log, FormatTexts)
{
    // The same number stands twice in "%(name)-23.23s": as the width to which short names are
    // padded and as the limit beyond which long ones are cut.
    EXPECT_EQ(pmr_0::N, 23u);
    EXPECT_EQ(
        pmr_0::FMT_DEFAULT,
        "%(asctime)s.%(msecs)03d \u00b7 %(name)-23.23s \u00b7 %(levelname).1s \u00b7 %(message)s");
    EXPECT_EQ(pmr_0::FMT_FILE, pmr_0::FMT_DEFAULT);
    EXPECT_EQ(pmr_0::FMT_BRIEF, "%(levelname).1s \u00b7 %(message)s");
    EXPECT_EQ(pmr_0::DATEFMT_DEFAULT, "%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(pmr_0::LOG_FORMATTER_FILE->fmt(), pmr_0::FMT_FILE);
    EXPECT_EQ(pmr_0::LOG_FORMATTER_BRIEF->datefmt(), pmr_0::DATEFMT_BRIEF);
}

TEST(Log, FormattersMakeTheirLines)
{
    // It has to come before the first record, because march_14 converts local time when it is
    // called. The lambdas below call it during the loop, when this object is still alive.
    const FixedTimeZone time_zone;
    const std::string sep = " \u00b7 ";
    const std::string at = "2025-03-14 09:26:53.058" + sep;
    const lg::Formatter plain;
    const lg::Formatter asctime("%(asctime)s");
    // For level 20 the first three parts give "00020", "20  " and "+20". The milliseconds are a
    // floating-point value, so %d shows 58 and %s shows 58.0. "%-6.3s" cuts the message to three
    // characters and then pads it to six.
    const lg::Formatter numbers("%(levelno)05d|%(levelno)-4d|%(levelno)+d|%(msecs)d|%(msecs)s|"
                                "%(message)-6.3s|%(message)6.2s|%%");
    const auto &full = *pmr_0::LOG_FORMATTER_DEFAULT;
    const auto &brief = *pmr_0::LOG_FORMATTER_BRIEF;
    const lg::Formatter name_only("%(name)s|");
    struct Case
    {
        const char *what;
        // A reference, so the formatters above must outlive the table.
        const lg::Formatter &formatter;
        std::function<void(lg::LogRecord &)> change;
        std::string line;
    };
    // Names are fitted to 23 columns, counted in code points and not in bytes. "pmr_0.log" has 9,
    // so 14 spaces follow. A name of 24 keeps its first 11 and last 11 characters with "~" between
    // them, which is 23 again. Invalid bytes are replaced before counting: one bad byte, 22
    // letters and two bad bytes make 25 columns, and the result keeps the bad one with 10 letters,
    // then "~", then 9 letters with the last two.
    const Case cases[] = {
        {"the module's debug record", full,
         [](lg::LogRecord &r) { r = record_of("pmr_0.log", lg::DEBUG, "Thread stacks:"); },
         at + "pmr_0.log" + std::string(14, ' ') + sep + "D" + sep + "Thread stacks:"},
        {"23 characters", full, [](lg::LogRecord &r) { r.name = "abcdefghijklmnopqrstuvw"; },
         at + "abcdefghijklmnopqrstuvw" + sep + "I" + sep + "m"},
        {"24 characters", full, [](lg::LogRecord &r) { r.name = "abcdefghijklmnopqrstuvwx"; },
         at + "abcdefghijk~nopqrstuvwx" + sep + "I" + sep + "m"},
        {"beyond U+FFFF", full,
         [](lg::LogRecord &r) { r.name = "\U0001d49cbcdefghijklmnopqrstuvw\U0001d4b3"; },
         at + "\U0001d49cbcdefghijk~nopqrstuvw\U0001d4b3" + sep + "I" + sep + "m"},
        {"padded in code points", full, [](lg::LogRecord &r) { r.name = "\U0001d49c\u00e9"; },
         at + "\U0001d49c\u00e9" + std::string(21, ' ') + sep + "I" + sep + "m"},
        // Bytes that are no UTF-8 show as replacement characters, one column each.
        {"no UTF-8", full, [](lg::LogRecord &r) { r.name = "pmr_test.\xe9t\xe9"; },
         at + "pmr_test.\uFFFDt\uFFFD" + std::string(11, ' ') + sep + "I" + sep + "m"},
        {"no UTF-8, elided", full,
         [](lg::LogRecord &r) { r.name = "\xe9" + std::string(22, 'a') + "\x80\x80"; },
         at + "\uFFFD" + std::string(10, 'a') + "~" + std::string(9, 'a') + "\uFFFD\uFFFD" + sep +
             "I" + sep + "m"},
        {"no UTF-8, plain", name_only,
         [](lg::LogRecord &r) {
             // The literal is split because a hexadecimal escape takes in as many hex digits as
             // follow it; written in one piece, the "b" would become part of the escape.
             r.name = "a\xff"
                      "b";
         },
         "a\uFFFDb|"},
        {"a fraction of 0.9999", full, [](lg::LogRecord &r) { r.created = march_14(999900us); },
         "2025-03-14 09:26:53.999" + sep + "x" + std::string(22, ' ') + sep + "I" + sep + "m"},
        {"an empty level name", brief, [](lg::LogRecord &r) { r.levelname.clear(); },
         "?" + sep + "m"},
        {"Level 15", brief, [](lg::LogRecord &r) { r = record_of("x", 15, "m"); }, "L" + sep + "m"},
        {"an argument", brief,
         [](lg::LogRecord &r) {
             // With an argument present the message is treated as a format. The row after this one
             // has none, and there the percent signs stay as they are.
             r = record_of("x", lg::WARNING, "hello %s");
             r.args = {std::string("world")};
         },
         "W" + sep + "hello world"},
        {"no arguments: a % stays", brief, [](lg::LogRecord &r) { r.msg = "100% %s"; },
         "I" + sep + "100% %s"},
        {"exception and stack", brief,
         [](lg::LogRecord &r) {
             // The exception text comes before the stack, and each starts on a new line after the
             // message.
             r.exc_text = "Traceback: x";
             r.stack_info = "Stack: y";
         },
         "I" + sep + "m\nTraceback: x\nStack: y"},
        {"the default format", plain,
         [](lg::LogRecord &r) {
             // Five conversions use up the five arguments, while "%%" takes none and gives a
             // single percent sign. The numbers look as Python's str would show them: 1e16 becomes
             // "1e+16".
             r.msg = "%d|%s|%s|%.2f|%5s|%%";
             r.args = {7LL, 2.5, 1e16, 3.14159, std::string("ab")};
         },
         "7|2.5|1e+16|3.14|   ab|%"},
        {"the default time format", asctime, [](lg::LogRecord &) {}, "2025-03-14 09:26:53,058"},
        {"numbers and widths", numbers,
         [](lg::LogRecord &r) { r.msg = "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8"; },
         "00020|20  |+20|58|58.0|\u65e5\u672c\u8a9e   |    \u65e5\u672c|%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same info record named "x" with the message "m", so a row
        // states just what differs from that.
        lg::LogRecord record = record_of("x", lg::INFO, "m");
        c.change(record);
        EXPECT_EQ(c.formatter.format(record), c.line);
    }
}

TEST(Log, TheRecordStaysForTheNextFormatter)
{
    // The name has 26 letters, so the default formatter drops the four from l to o. It must do so
    // on a copy, or the second formatter would see the shortened name.
    const lg::LogRecord record = record_of("abcdefghijklmnopqrstuvwxyz", lg::WARNING, "m");
    const lg::Formatter second("%(name)s %(levelname)s");
    // The time in this line depends on the machine's zone, which this test does not fix, so it
    // searches for the name and does not compare the whole line.
    EXPECT_NE(pmr_0::LOG_FORMATTER_DEFAULT->format(record).find("abcdefghijk~pqrstuvwxyz"),
              std::string::npos);
    EXPECT_EQ(second.format(record), "abcdefghijklmnopqrstuvwxyz WARNING");
    EXPECT_EQ(record.name, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(record.levelname, "WARNING");
}

TEST(Log, BadFormatsAreRefused)
{
    struct Case
    {
        const char *fmt;
        // Null means that the format itself is at fault; the record then has the message "m" and
        // no arguments.
        const char *msg; // with one argument
        const char *error;
    };
    // The error texts are those of Python's % operator. The index counts from 0 at the percent
    // sign, so in "%(name)y" the "y" is at 7. One argument is too few for "%s %s" and one too many
    // for "none"; both are errors.
    const Case cases[] = {
        {"%(nothing)s", nullptr, "Formatting field not found in record: 'nothing'"},
        {"%(name)y", nullptr, "unsupported format character 'y' (0x79) at index 7"},
        {"%(name", nullptr, "incomplete format key"},
        {"%(name)-5", nullptr, "incomplete format"},
        {"%s", nullptr, "format requires a mapping"},
        {"%(message)s", "%s %s", "not enough arguments for format string"},
        {"%(message)s", "none", "not all arguments converted during string formatting"},
        {"%(message)s", "%d", "%d format: a real number is required, not str"},
        {"%(message)s", "%f", "must be real number, not str"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        try {
            // Constructor and format call share one try block, so the test does not say which of
            // the two has to refuse the format.
            const lg::Formatter formatter(c.fmt);
            lg::LogRecord record = record_of("x", lg::INFO, c.msg ? c.msg : "m");
            if (c.msg)
                record.args = {std::string("a")};
            formatter.format(record);
            ADD_FAILURE() << "no error";
        } catch (const pmr_0::ValueError &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// --- The logger tree -------------------------------------------------------------------------

std::vector<std::string> names_of(const std::vector<lg::Logger> &loggers)
{
    std::vector<std::string> names;
    for (const lg::Logger &logger : loggers)
        names.push_back(logger.name());
    return names;
}

// "name" and, for a placeholder, "?", then the children in parentheses.
std::string shape(const pmr_0::LoggerNode &node)
{
    // The root node's name is empty, so the text for a whole tree begins with the parenthesis.
    // Example: "(a(a.b?(a.b.c)))" is a logger "a" below the root, then a placeholder, then a
    // logger below that.
    std::string text = node.name + (node.logger ? "" : "?");
    for (std::size_t i = 0; i < node.children.size(); ++i)
        text += (i == 0 ? "(" : " ") + shape(node.children[i]);
    return node.children.empty() ? text : text + ")";
}

void get_loggers(std::initializer_list<const char *> names)
{
    // Called for its side effect: asking for a logger registers its name.
    for (const char *name : names)
        lg::get_logger(name);
}

TEST(Log, TheTreeOfRegisteredNames)
{
    // The exact names expected below depend on a registry without the loggers that other tests
    // have registered.
    const lg::detail::FreshRegistry fresh;
    get_loggers({"pmr_0.log", "pmr_0.util", "pmr_dui.view_registry"});
    const pmr_0::LoggerNode tree = pmr_0::logger_tree();
    EXPECT_EQ(shape(tree), "(pmr_0?(pmr_0.log pmr_0.util) pmr_dui?(pmr_dui.view_registry))");
    ASSERT_TRUE(tree.logger);
    EXPECT_TRUE(tree.logger->is_root());
    // Comparing addresses shows that the tree refers to the registered category itself and not to
    // another one with the same name.
    EXPECT_EQ(&tree.children[0].children[0].logger->category(),
              &lg::get_logger("pmr_0.log").category());
    // The list includes placeholders such as "pmr_0" but leaves out the root, whose node has an
    // empty name. This agrees with the checks below, where "pmr_0" exists and the empty name does
    // not.
    EXPECT_EQ(pmr_0::logger_names(),
              (std::vector<std::string>{"pmr_0", "pmr_0.log", "pmr_0.util", "pmr_dui",
                                        "pmr_dui.view_registry"}));
    EXPECT_TRUE(pmr_0::logger_exists("pmr_0"));
    EXPECT_TRUE(pmr_0::logger_exists("pmr_0.util"));
    EXPECT_FALSE(pmr_0::logger_exists("pmr_0.never"));
    EXPECT_FALSE(pmr_0::logger_exists(""));

    EXPECT_EQ(names_of(pmr_0::logger_trace(lg::root_logger())), std::vector<std::string>{"root"});
    EXPECT_TRUE(pmr_0::logger_children(lg::get_logger("pmr_0.log")).empty());
    // No logger is accepted as input and gives an empty list, both here and for the trace.
    EXPECT_TRUE(pmr_0::logger_children(std::nullopt).empty());
    EXPECT_TRUE(pmr_0::logger_trace(std::nullopt).empty());
}

TEST(Log, ChildrenAreOneLevelDownAndLoggersOfTheirOwn)
{
    const lg::detail::FreshRegistry fresh;
    // The names include two traps: "a.bx.c" begins with the text "a.b" without being below it, and
    // "a.b.c.e" is below "a.b" but two levels down. Neither may show up among the children of
    // "a.b".
    get_loggers({"a.b", "a.b.c", "a.b.d", "a.b.c.e", "a.bx.c"});
    EXPECT_EQ(names_of(pmr_0::logger_children(lg::root_logger())), std::vector<std::string>{"a"});
    EXPECT_EQ(names_of(pmr_0::logger_children(lg::get_logger("a.b"))),
              (std::vector<std::string>{"a.b.c", "a.b.d"}));

    // "a" and "a.bx" were placeholders; asking for the children of their parents made them
    // loggers.
    EXPECT_EQ(names_of(pmr_0::logger_children(lg::get_logger("a"))),
              (std::vector<std::string>{"a.b", "a.bx"}));
    // The snapshot has to be taken after the calls above, since it is their effect on the registry
    // that is checked.
    const lg::RegistrySnapshot snapshot;
    for (const char *name : {"a", "a.bx"}) {
        // A missing name gives a null pointer, so this must stop the test before the next line
        // follows the pointer.
        ASSERT_NE(snapshot.find(name), nullptr) << name;
        EXPECT_TRUE(snapshot.find(name)->logger) << name;
    }
}

TEST(Log, TheTracePassesPlaceholders)
{
    const lg::detail::FreshRegistry fresh;
    get_loggers({"a", "a.b.c", ".a"});
    // Confirms the starting point: "a.b" is known through "a.b.c" but is no logger yet. The
    // temporary snapshot lives until the end of the statement, long enough for the pointer it
    // returned.
    EXPECT_FALSE(lg::RegistrySnapshot().find("a.b")->logger);
    // The trace runs from the root down to the logger and leaves "a.b" out.
    EXPECT_EQ(names_of(pmr_0::logger_trace(lg::get_logger("a.b.c"))),
              (std::vector<std::string>{"root", "a", "a.b.c"}));
    // ".a" has the empty text as its parent prefix: it hangs under the root node.
    EXPECT_EQ(names_of(pmr_0::logger_trace(lg::get_logger(".a"))),
              (std::vector<std::string>{"root", ".a"}));
    // The "?" after "a.b" shows that, unlike asking for children, tracing has not turned the
    // placeholder into a logger. ".a" was registered last but comes first, so siblings are ordered
    // by name.
    EXPECT_EQ(shape(pmr_0::logger_tree()), "(.a a(a.b?(a.b.c)))");
}

} // namespace
