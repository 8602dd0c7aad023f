// The logging facility on Qt's categories: levels, the enabled check through Qt's rules,
// records of the facility's and of Qt's own messages, handlers, and the registry beside the
// host's filters and rules.

#include <pmr_0/logging.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/log_records.h"

#include <QLoggingCategory>
#include <QString>

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace lg = pmr_0::logging;
using pmr_testing::FilterRules;

// The macro defines a function that returns a reference to one static category. Tests below
// compare its address, so a logger wrapping this category can be told from one looked up by the
// same name.
Q_LOGGING_CATEGORY(TEST_CATEGORY, "pmr_test.facility")

TEST(Logging, LevelNamesBothWays)
{
    struct Case
    {
        int level;
        const char *name;
        bool standard;
    };
    // Only the five standard levels convert both ways. Level 15 yields the name "Level 15", but
    // asking for the number of "Level 15" gives no value.
    const Case cases[] = {
        {10, "DEBUG", true},   {20, "INFO", true},      {30, "WARNING", true},
        {40, "ERROR", true},   {50, "CRITICAL", true},  {15, "Level 15", false},
        {0, "Level 0", false}, {-5, "Level -5", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lg::level_name(c.level), c.name);
        EXPECT_EQ(lg::level_number(c.name),
                  c.standard ? std::optional<int>(c.level) : std::nullopt);
    }
    // The lookup is case-sensitive: "DEBUG" is found, "debug" is not.
    EXPECT_EQ(lg::level_number("debug"), std::nullopt);
}

TEST(Logging, QtRulesDecideWhatIsEnabled)
{
    // There is no rule for warnings, so that type keeps its default, which is on. The object is
    // named so that it lives until the end of the test.
    const FilterRules rules(
        "pmr_test.levels.debug=true\npmr_test.levels.info=false\npmr_test.levels.critical=false");
    // Unconfigured, a logger shows warnings and above, as the toolkit's categories do.
    const lg::Logger plain = lg::get_logger("pmr_test.unconfigured");
    EXPECT_FALSE(plain.is_enabled_for(lg::INFO));
    EXPECT_TRUE(plain.is_enabled_for(lg::WARNING));
    const lg::Logger logger = lg::get_logger("pmr_test.levels");
    struct Case
    {
        int level;
        bool enabled;
    };
    // A level takes the switch of the Qt type whose band it falls in: below 20 debug, 20 to 29
    // info, 30 to 39 warning, 40 and above critical. So 19 follows the debug rule and is on, while
    // 20 follows the info rule and is off. ERROR and CRITICAL share one switch.
    for (const Case &c :
         {Case{0, true}, Case{10, true}, Case{19, true}, Case{20, false}, Case{29, false},
          Case{30, true}, Case{39, true}, Case{40, false}, Case{50, false}, Case{99, false}}) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(logger.is_enabled_for(c.level), c.enabled);
    }

    pmr_testing::LogCapture capture;
    logger.info("not written");
    logger.error("not written");
    // Level 15 lies in the debug band, which the rules switch on, so this is the one record
    // expected.
    logger.log(15, "written");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "written");
}

TEST(Logging, FacilityAndQtMessagesAreRecordsAlike)
{
    const lg::Logger logger(TEST_CATEGORY());
    {
        // The shared capture sees both kinds the same way.
        pmr_testing::LogCapture capture;
        // The text holds "% f", which is a valid printf conversion. It must come out unchanged, so
        // neither path may use the message as a format string.
        qCWarning(TEST_CATEGORY).noquote() << "100% full";
        logger.warning("100% full");
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 2u);
        for (const auto &record : records) {
            EXPECT_EQ(record.type, QtWarningMsg);
            EXPECT_EQ(record.category, "pmr_test.facility");
            EXPECT_EQ(record.message, "100% full");
        }
    }

    const pmr_testing::LogRecords records(
        std::make_shared<const lg::Formatter>("%(name)s|%(levelno)d|%(levelname)s|%(message)s"));
    // Error and critical share Qt's critical type, so the type alone cannot give the level. The
    // facility's own records must keep 50 and 40 apart, while a message from Qt's macro counts as
    // 40.
    logger.critical("facility critical");
    qCCritical(TEST_CATEGORY).noquote() << "qt critical"; // its level is not the one before
    logger.error("facility error");
    logger.log(15, "between");
    qCDebug(TEST_CATEGORY).noquote() << "qt debug";
    qCInfo(TEST_CATEGORY).noquote() << "qt info";
    // Without arguments the "%s" stays as it is. The root logger and Qt's default category, used
    // by the plain qDebug() below, both appear under the name "root".
    lg::root_logger().warning("root %s");
    qDebug().noquote() << "qt default";
    EXPECT_EQ(records.lines(), (std::vector<std::string>{
                                   "pmr_test.facility|50|CRITICAL|facility critical",
                                   "pmr_test.facility|40|ERROR|qt critical",
                                   "pmr_test.facility|40|ERROR|facility error",
                                   "pmr_test.facility|15|Level 15|between",
                                   "pmr_test.facility|10|DEBUG|qt debug",
                                   "pmr_test.facility|20|INFO|qt info",
                                   "root|30|WARNING|root %s",
                                   "root|10|DEBUG|qt default",
                               }));
    EXPECT_EQ(lg::root_logger().name(), "root");
    EXPECT_TRUE(lg::root_logger().is_root());
    EXPECT_EQ(logger.name(), "pmr_test.facility");
}

TEST(Logging, RecordsKeepTheLoggersName)
{
    const lg::detail::FreshRegistry fresh;
    // The name is left-aligned, padded to 23 columns and cut at 23, so "default" is followed by 16
    // blanks.
    const pmr_testing::LogRecords records(
        std::make_shared<const lg::Formatter>("%(name)-23.23s|%(message)s"));
    // A logger that is only named like Qt's default category is not the root.
    const lg::Logger named_default = lg::get_logger("default");
    EXPECT_FALSE(named_default.is_root());
    named_default.warning("facility");
    // This goes through Qt's macro on a category named "default" and must still print "default".
    // The root is therefore recognised by the category object and not by its name.
    qCWarning(named_default.category()).noquote() << "qt";
    qWarning().noquote() << "root";
    // Bytes that are no UTF-8 are shown as replacement characters, one column each.
    lg::get_logger("pmr_test.\xe9t\xe9").warning("latin-1");
    lg::get_logger("pmr_test.\x80\x80").warning("stray");
    // "pmr_test." plus three characters fills 12 columns and needs 11 blanks: these 10 and one
    // more. With two characters it needs 12. A replacement character takes three bytes in UTF-8,
    // so padding counted in bytes would come out too short.
    const std::string pad(10, ' ');
    EXPECT_EQ(records.lines(), (std::vector<std::string>{
                                   "default                |facility",
                                   "default                |qt",
                                   "root                   |root",
                                   "pmr_test.\uFFFDt\uFFFD" + pad + " |latin-1",
                                   "pmr_test.\uFFFD\uFFFD" + pad + "  |stray",
                               }));
}

TEST(Logging, TwoThreadsWriteWholeLinesThroughOneHandler)
{
    constexpr int LINES = 400;
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Both threads write through this one handler. A write that is not kept whole would mix a's
    // and b's in a line, or join two lines.
    const auto handler = std::make_shared<lg::StreamHandler>(file);
    handler->set_formatter(std::make_shared<const lg::Formatter>("%(name)s %(message)s"));
    const auto write = [](const char *name, char fill) {
        const lg::Logger logger = lg::get_logger(name);
        for (int i = 0; i < LINES; ++i)
            logger.warning(QString(300, QChar(fill)));
    };
    lg::add_handler(handler);
    std::thread first(write, "pmr_test.first", 'a');
    std::thread second(write, "pmr_test.second", 'b');
    first.join();
    second.join();
    // The handler is removed only after both threads are joined, and the file is closed after
    // that, so no record can reach a closed stream.
    lg::remove_handler(handler);

    std::rewind(file);
    std::string text;
    char buffer[4096];
    // The output is about 253,000 bytes (400 lines of 316 and 400 of 317), so it takes many reads
    // of the 4096-byte buffer.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    const std::set<std::string> expected = {"pmr_test.first " + std::string(300, 'a'),
                                            "pmr_test.second " + std::string(300, 'b')};
    int lines = 0;
    // Only text that ends in a line feed is counted and compared. An unfinished last line would be
    // passed over here, which is why the last character is checked separately.
    for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
         begin = end + 1, ++lines)
        ASSERT_TRUE(expected.contains(text.substr(begin, end - begin))) << "line " << lines;
    EXPECT_EQ(lines, 2 * LINES);
    EXPECT_EQ(text.back(), '\n');
}

TEST(Logging, AFormatterErrorIsReportedNotThrown)
{
    lg::LogRecord record;
    record.name = "pmr_test.bad";
    record.msg = "%d things";
    // A string for "%d" makes the formatting fail inside the handler.
    record.args = {std::string("many")};
    testing::internal::CaptureStderr();
    // The record goes straight to an unregistered handler whose stream is stdout, so the text
    // captured from stderr is the error report and not the record's own output.
    std::make_shared<lg::StreamHandler>(stdout)->handle(record);
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("--- Logging error ---\n%d format: a real number is required, not str\n"
                         "Message: %d things"),
              std::string::npos)
        << error;
}

// Cancelling a thread while it logs unwinds through the facility's handler and Qt's message
// output; the process goes on.
PMR_CHILD(logging_cancelled_in_handler)
{
    struct Cancelling : lg::Handler
    {
        // pthread_exit() unwinds the stack of the logging thread through every frame above this
        // one. A noexcept frame on that path would end the whole process.
        void emit(const lg::LogRecord &, const std::string &) override { pthread_exit(nullptr); }
    };
    const auto handler = std::make_shared<Cancelling>();
    lg::add_handler(handler);
    // Stays false as long as the thread ends inside the warning() call. Were the call to return,
    // the child would exit with 1.
    bool after = false;
    std::thread thread([&after] {
        lg::get_logger("pmr_test.cancelled").warning(QStringLiteral("last words"));
        after = true;
    });
    thread.join();
    lg::remove_handler(handler);
    return after ? 1 : 0;
}

TEST(Logging, ThreadCancellationPassesThroughTheMessageHandler)
{
    // Runs in a child process, so that a termination during the unwinding shows as a bad exit code
    // and does not take the test program down.
    const auto r = pmr_testing::run_child("logging_cancelled_in_handler", {}, {}, 60000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Logging, TheRegistryHoldsTheCategoriesThatExist)
{
    const lg::Logger module(TEST_CATEGORY());
    const lg::Logger owned = lg::get_logger("pmr_test.owned.logger");
    // Asking twice for one name must give the same category object, hence the comparison of
    // addresses.
    EXPECT_EQ(&lg::get_logger("pmr_test.owned.logger").category(), &owned.category());
    {
        // Qt registers a category when it is constructed and drops it when it is destroyed. The
        // snapshot is declared after it and so goes first.
        const QLoggingCategory temporary("pmr_test.temporary.category");
        const lg::RegistrySnapshot snapshot;
        const lg::RegistryEntry *entry = snapshot.find("pmr_test.temporary.category");
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry->logger);
        EXPECT_EQ(&entry->logger->category(), &temporary);
        // No category has this name. The entry exists only because a category below it does, and
        // its logger is empty.
        ASSERT_NE(snapshot.find("pmr_test.temporary"), nullptr);
        EXPECT_FALSE(snapshot.find("pmr_test.temporary")->logger) << "a placeholder";
        ASSERT_NE(snapshot.find("pmr_test.facility"), nullptr);
        EXPECT_EQ(&snapshot.find("pmr_test.facility")->logger->category(), &TEST_CATEGORY());
        EXPECT_EQ(&snapshot.find("pmr_test.owned.logger")->logger->category(), &owned.category());
        EXPECT_EQ(snapshot.find("default"), nullptr) << "the root is not registered";
        EXPECT_EQ(snapshot.find("root"), nullptr);
    }
    // Taken after the block has destroyed the temporary category. With nothing left below it, the
    // placeholder is gone as well.
    const lg::RegistrySnapshot later;
    EXPECT_EQ(later.find("pmr_test.temporary.category"), nullptr) << "destroyed";
    EXPECT_EQ(later.find("pmr_test.temporary"), nullptr);

    // A name that a module's category carries gets a category of its own from get_logger(),
    // which the registry then shows.
    const lg::Logger same_name = lg::get_logger("pmr_test.facility");
    EXPECT_NE(&same_name.category(), &TEST_CATEGORY());
    // The unnamed snapshot lives until the end of the full expression, long enough for the entry
    // that find() points to.
    EXPECT_EQ(&lg::RegistrySnapshot().find("pmr_test.facility")->logger->category(),
              &same_name.category());
}

// A host's category filter, chained to the one before it: debug off below "pmr_test.host".
// Qt runs it over every category before installFilter() has given the one before.
QLoggingCategory::CategoryFilter g_host_before = nullptr;
// The earlier filter runs first, so that switching debug off here has the last word.
void host_filter(QLoggingCategory *category)
{
    if (g_host_before)
        g_host_before(category);
    if (std::string_view(category->categoryName()).starts_with("pmr_test.host"))
        category->setEnabled(QtDebugMsg, false);
}

void no_filter(QLoggingCategory *) {}

TEST(Logging, TheRegistryLeavesTheHostsFiltersAndRulesInForce)
{
    // Qt applies rules in order and the later match wins: info is on for everything below
    // "pmr_test.host." except "pmr_test.host.rules".
    const FilterRules rules("pmr_test.host.*.info=true\npmr_test.host.rules.info=false");
    for (const bool host_first : {true, false}) {
        SCOPED_TRACE(host_first ? "host filter first" : "registry first");
        const lg::detail::FreshRegistry fresh;
        const lg::Logger before = lg::get_logger("pmr_test.host.before");
        // Makes the registry take a snapshot before the host installs its filter, which is the
        // other order to be covered.
        if (!host_first)
            lg::RegistrySnapshot();
        g_host_before = QLoggingCategory::installFilter(&host_filter);
        const lg::RegistrySnapshot snapshot;
        const lg::Logger after = lg::get_logger("pmr_test.host.after");
        const lg::Logger ruled = lg::get_logger("pmr_test.host.rules");
        EXPECT_NE(snapshot.find("pmr_test.host.before"), nullptr);
        // Debug off shows that the host's filter is in force, info on that the rules are. One
        // logger was created before the filter was installed and the other after it.
        for (const lg::Logger &logger : {before, after}) {
            EXPECT_FALSE(logger.is_enabled_for(lg::DEBUG)) << logger.name();
            EXPECT_TRUE(logger.is_enabled_for(lg::INFO)) << logger.name();
        }
        EXPECT_FALSE(ruled.is_enabled_for(lg::INFO));
        EXPECT_TRUE(ruled.is_enabled_for(lg::WARNING));
        // The host's filter is still the installed one.
        EXPECT_EQ(QLoggingCategory::installFilter(&no_filter), &host_filter);
        // Puts back the filter from before the host's. The exchange also clears the pointer, so
        // that the next round starts from null as the first did.
        QLoggingCategory::installFilter(std::exchange(g_host_before, nullptr));
    }
}

} // namespace
