// The crash log is process-wide and its handler ends the process, so every case runs in a child
// process of its own.

#include <pmr_0/pmr_0.h> // the crash log is reached through the package surface

#include <pmr_0/errors.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using pmr_testing::read_text;

constexpr char SEPARATOR[] =
    "================================ crash report ================================\n";
constexpr char FAILING_MARK[] = " [failing thread]";

void foreign_handler(int) {}

// Arguments: folders to enable the crash log in, one call each, and "--handler=<signal>" to
// install a handler of a host first. Prints one line per call ("path:<p>", "none" or
// "IoError:<message>") and, when a handler was installed, whether it is still in place.
PMR_CHILD(crash_log_enable)
{
    int foreign_signal = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--handler=", 0) == 0) {
            foreign_signal = std::atoi(arg.c_str() + std::strlen("--handler="));
            std::signal(foreign_signal, foreign_handler);
            continue;
        }
        try {
            const auto path = pmr_0::enable_crash_log(arg);
            std::printf("%s\n", path ? ("path:" + path->string()).c_str() : "none");
        } catch (const pmr_0::IoError &e) {
            std::printf("IoError:%s\n", e.what());
        }
    }
    if (foreign_signal != 0) {
        struct sigaction current = {};
        sigaction(foreign_signal, nullptr, &current);
        std::printf("handler:%s\n", current.sa_handler == foreign_handler ? "kept" : "replaced");
    }
    return 0;
}

std::atomic<int> g_named_workers{0};
std::atomic<bool> g_worker_may_crash{false};

void crash_by_null_write()
{
    volatile int *volatile target = nullptr;
    *target = 1;
}

volatile long g_recursion_limit = 0;

__attribute__((noinline)) long recurse(long depth)
{
    volatile char frame[4096];
    frame[0] = char(depth);
    if (depth < g_recursion_limit)
        return recurse(depth + 1) + frame[0];
    return frame[0];
}

void crash(const std::string &kind)
{
    if (kind == "null_write" || kind == "blocked_worker") {
        crash_by_null_write();
    } else if (kind == "stack_overflow") {
        // Bounded by the stack limit, not by the count.
        const rlimit stack{8L << 20, 8L << 20};
        setrlimit(RLIMIT_STACK, &stack);
        g_recursion_limit = 1L << 40;
        recurse(0);
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "raise_fpe") {
        std::raise(SIGFPE);
    }
}

// Arguments: the log folder and how to crash. Two worker threads run while the process fails;
// with "worker_null_write" the first worker fails instead of the main thread, with
// "blocked_worker" the second worker blocks every signal and the main thread writes through a
// null pointer. Prints the process id first.
PMR_CHILD(crash_log_crash)
{
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const std::string folder = argv[0];
    const std::string kind = argv[1];
    std::printf("%d\n", int(getpid()));
    std::fflush(stdout);
    pthread_setname_np(pthread_self(), "pmr_crash_main");

    for (int n = 1; n <= 2; ++n) {
        std::thread([n, kind] {
            const std::string name = "pmr_worker_" + std::to_string(n);
            pthread_setname_np(pthread_self(), name.c_str());
            if (n == 2 && kind == "blocked_worker") {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            ++g_named_workers;
            for (;;) {
                if (n == 1 && kind == "worker_null_write" && g_worker_may_crash)
                    crash_by_null_write();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }).detach();
    }
    while (g_named_workers < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    if (!pmr_0::enable_crash_log(folder))
        return 3;
    if (kind == "worker_null_write") {
        g_worker_may_crash = true;
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    crash(kind);
    return 4;
}

int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct ThreadSection
{
    std::string header;
    std::vector<std::string> frames;
};

// The thread sections of one report: a "Thread " line, its frame lines, a blank line.
std::vector<ThreadSection> thread_sections(const std::string &report)
{
    std::vector<ThreadSection> sections;
    bool in_section = false;
    for (const std::string &line : lines_of(report)) {
        if (line.rfind("Thread ", 0) == 0) {
            sections.push_back({line, {}});
            in_section = true;
        } else if (line.empty()) {
            in_section = false;
        } else if (in_section) {
            sections.back().frames.push_back(line);
        }
    }
    return sections;
}

TEST(CrashLog, FirstCallCreatesFoldersAndPrivateEmptyLogLaterCallsChangeNothing)
{
    pmr_testing::TempDir tmp;
    const fs::path folder = tmp / "a/b";
    const auto r =
        pmr_testing::run_child("crash_log_enable", {folder.string(), (tmp / "other").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "path:" + (folder / "crash.log").string() + "\nnone\n");
    EXPECT_STREQ(pmr_0::CRASH_LOG_FILE_NAME, "crash.log");
    ASSERT_TRUE(fs::is_regular_file(folder / "crash.log"));
    EXPECT_EQ(fs::file_size(folder / "crash.log"), 0u);
    EXPECT_EQ(fs::status(folder / "crash.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(tmp / "other"));
}

TEST(CrashLog, HandlerInstalledBeforeLeavesSetUpUnchangedAndCreatesNoFolder)
{
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        pmr_testing::TempDir tmp;
        const auto r = pmr_testing::run_child(
            "crash_log_enable", {"--handler=" + std::to_string(sig), (tmp / "log").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "none\nhandler:kept\n");
        EXPECT_FALSE(fs::exists(tmp / "log"));
    }
}

TEST(CrashLog, FolderOrFileThatCannotBeMadeThrowsIoErrorAndLeavesLogOff)
{
    struct Case
    {
        const char *name;
        const char *folder;  // below the temporary folder
        const char *failing; // the path the message names
        int error;
    };
    const Case cases[] = {
        {"folder below a plain file", "plain/log", "plain/log", ENOTDIR},
        {"folder in the way of the file", "taken", "taken/crash.log", EISDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pmr_testing::TempDir tmp;
        tmp.write("plain", "not a folder");
        fs::create_directories(tmp / "taken/crash.log");
        const auto r = pmr_testing::run_child("crash_log_enable",
                                              {(tmp / c.folder).string(), (tmp / "good").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Still off after the failure: a later call enables it.
        EXPECT_EQ(r.out, "IoError:" + std::string(std::strerror(c.error)) + ": '" +
                             (tmp / c.failing).string() +
                             "'\npath:" + (tmp / "good/crash.log").string() + "\n");
    }
}

struct CrashCase
{
    const char *kind;
    int signal;
    const char *failing_thread;
    bool fault_in_own_code; // the stack starts in the test program, not in the C library
    bool worker_2_answers = true;
};

void PrintTo(const CrashCase &c, std::ostream *out)
{
    *out << c.kind;
}

class CrashReport : public ::testing::TestWithParam<CrashCase>
{};

// Checks one report: header, and a section with frames for each of the three threads, the
// failing one marked.
void check_report(const std::string &report, const CrashCase &c, const std::string &pid)
{
    const auto lines = lines_of(report);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1],
              "Signal: " + std::to_string(c.signal) + " (SIG" + sigabbrev_np(c.signal) + ")");
    std::tm when{};
    ASSERT_NE(strptime(lines[2].c_str(), "Time: %Y-%m-%d %H:%M:%S UTC", &when), nullptr)
        << lines[2];
    EXPECT_LT(std::abs(double(timegm(&when) - std::time(nullptr))), 300.0) << lines[2];
    EXPECT_EQ(lines[3], "Process: " + pid);

    const auto sections = thread_sections(report);
    ASSERT_EQ(sections.size(), 3u) << report;
    EXPECT_TRUE(
        sections[0].header.ends_with(std::string("(") + c.failing_thread + ")" + FAILING_MARK))
        << sections[0].header;
    std::vector<std::string> names;
    for (const ThreadSection &s : sections) {
        SCOPED_TRACE(s.header);
        EXPECT_EQ(s.header.find("Thread "), 0u);
        names.push_back(s.header.substr(s.header.find('(')));
        if (!c.worker_2_answers && s.header.find("(pmr_worker_2)") != std::string::npos) {
            // It cannot answer; the report goes on without its stack.
            EXPECT_EQ(s.frames, std::vector<std::string>{"(no stack: the thread did not answer)"});
            continue;
        }
        ASSERT_FALSE(s.frames.empty());
        for (const std::string &frame : s.frames)
            EXPECT_NE(frame.find("[0x"), std::string::npos) << frame;
    }
    EXPECT_EQ(count_of(report, FAILING_MARK), 1);
    // Each thread's own frames, not copies of the failing thread's.
    for (int i : {1, 2})
        EXPECT_NE(sections[i].frames, sections[0].frames);
    const std::string all_names = names[0] + names[1] + names[2];
    for (const char *name : {"(pmr_crash_main)", "(pmr_worker_1)", "(pmr_worker_2)"})
        EXPECT_NE(all_names.find(name), std::string::npos) << name;
    if (c.fault_in_own_code) {
        EXPECT_NE(sections[0].frames[0].find("pmr_0_tests"), std::string::npos)
            << sections[0].frames[0];
    }
    // The main thread's id is the process id.
    EXPECT_NE(report.find("Thread " + pid + " (pmr_crash_main)"), std::string::npos);
}

TEST_P(CrashReport, EachCrashAppendsOneReportWithTheStacksOfAllThreads)
{
    const CrashCase &c = GetParam();
    pmr_testing::TempDir tmp;
    const std::string earlier = "earlier content\n";
    const fs::path log = tmp.write("config/crash.log", earlier);

    std::string before = earlier;
    for (int crash = 1; crash <= 2; ++crash) {
        SCOPED_TRACE("crash " + std::to_string(crash));
        const auto r =
            pmr_testing::run_child("crash_log_crash", {(tmp / "config").string(), c.kind});
        ASSERT_EQ(r.term_signal, c.signal) << "exit " << r.exit_code << "\n" << r.err;
        const std::string text = read_text(log);
        ASSERT_EQ(text.compare(0, before.size(), before), 0) << text;
        const std::string report = text.substr(before.size());
        ASSERT_EQ(report.rfind(SEPARATOR, 0), 0u) << report;
        EXPECT_EQ(count_of(report, SEPARATOR), 1) << report;
        std::string pid = r.out;
        pid.erase(pid.find_last_not_of('\n') + 1);
        check_report(report, c, pid);
        before = text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashReport,
    ::testing::Values(CrashCase{"null_write", SIGSEGV, "pmr_crash_main", true},
                      CrashCase{"worker_null_write", SIGSEGV, "pmr_worker_1", true},
                      CrashCase{"stack_overflow", SIGSEGV, "pmr_crash_main", true},
                      CrashCase{"abort", SIGABRT, "pmr_crash_main", false},
                      CrashCase{"raise_fpe", SIGFPE, "pmr_crash_main", false},
                      CrashCase{"blocked_worker", SIGSEGV, "pmr_crash_main", true, false}),
    [](const auto &info) { return std::string(info.param.kind); });

} // namespace
