// The thread dump on SIGUSR2: registered in child processes, since a registration lasts for the
// process.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/errors.h>
#include <pmr_0/python_runtime.h>
#include <pmr_0/thread_dump_signal.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace rt = pmr_0::python_runtime;

std::size_t count_of(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Registers in the folder argv[0], then raises the signal twice while an interpreter thread waits
// in dump_waiter.
PMR_CHILD(thread_dump_twice)
{
    const std::filesystem::path folder = argv[0];
    const auto path = pmr_0::register_thread_dump(folder);
    if (path != folder / "thread_dump.log") {
        std::fprintf(stderr, "registered %s\n", path ? path->c_str() : "nothing");
        return 1;
    }
    rt::PyRef globals = [] {
        rt::GilLock lock;
        rt::PyRef made = rt::check(PyDict_New());
        rt::run_code(rt::compile_source("import threading\n"
                                        "ready = threading.Event()\n"
                                        "done = threading.Event()\n"
                                        "def dump_waiter():\n"
                                        "    ready.set()\n"
                                        "    done.wait()\n"
                                        "waiter = threading.Thread(target=dump_waiter)\n"
                                        "waiter.start()\n"
                                        "ready.wait()\n",
                                        "<dump>"),
                     made);
        return made;
    }();
    // Without the interpreter's lock: the dump needs none.
    std::raise(SIGUSR2);
    std::raise(SIGUSR2);
    rt::GilLock lock;
    rt::run_code(rt::compile_source("done.set()\nwaiter.join()\n", "<dump>"), globals);
    globals = rt::PyRef();
    return 0;
}

TEST(ThreadDumpSignal, EachSignalAppendsADumpOfTheInterpreterThreads)
{
    const pmr_testing::TempDir dir;
    const std::filesystem::path folder = dir / "logs/nested/deeper";
    const std::filesystem::path file = folder / "thread_dump.log";
    const auto first = pmr_testing::run_child("thread_dump_twice", {folder.string()}, {}, 60000);
    EXPECT_FALSE(first.timed_out);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string once = pmr_testing::read_text(file);
    EXPECT_EQ(count_of(once, "line 6 in dump_waiter\n"), 2u) << once;
    EXPECT_EQ(count_of(once, "(most recent call first):\n"), 2 * count_of(once, "in dump_waiter"))
        << once; // the waiter and the thread that got the signal, in each dump

    // A second process keeps what the first wrote and appends its own two.
    const auto second = pmr_testing::run_child("thread_dump_twice", {folder.string()}, {}, 60000);
    EXPECT_FALSE(second.timed_out);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const std::string twice = pmr_testing::read_text(file);
    EXPECT_TRUE(twice.starts_with(once));
    EXPECT_EQ(count_of(twice, "line 6 in dump_waiter\n"), 4u) << twice;
}

TEST(ThreadDumpSignal, NothingIsRegisteredWithoutTheSignalOrAFolder)
{
    const pmr_testing::TempDir dir;
    {
        const pmr_0::detail::ThreadDumpSignalForTests none(std::nullopt);
        EXPECT_EQ(pmr_0::register_thread_dump(dir / "never/made"), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(dir / "never"));
    }
    // A file where the folder should be: the error of the file system, before any registration.
    dir.write("blocker", "x");
    try {
        pmr_0::register_thread_dump(dir / "blocker/logs");
        ADD_FAILURE() << "registered";
    } catch (const pmr_0::IoError &e) {
        EXPECT_NE(std::string(e.what()).find("blocker/logs'"), std::string::npos) << e.what();
    }
}

} // namespace
