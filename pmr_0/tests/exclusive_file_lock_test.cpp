// ExclusiveFileLock between two objects of one process, between processes, across a killed
// holder, and its file left as it was.

#include <pmr_0/exclusive_file_lock_p.h>
#include <pmr_0/pmr_0.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using pmr_0::ExclusiveFileLock;
using pmr_0::FileLockHeldError;
using pmr_testing::read_text;
using pmr_testing::TempDir;

std::string held_message(const fs::path &path)
{
    return "lock '" + path.string() + "' is held by another process";
}

// The message of the IoError that `call` throws, not counting FileLockHeldError.
template<class Call>
std::string message_of_io_error(Call call)
{
    try {
        call();
    } catch (const FileLockHeldError &e) {
        return std::string("FileLockHeldError: ") + e.what();
    } catch (const pmr_0::IoError &e) {
        return e.what();
    }
    return "(no error)";
}

// A lock file's path in a folder of the test's own.
class ExclusiveFileLockTest : public ::testing::Test
{
protected:
    const TempDir dir;
    const fs::path path = dir / "app.lock";
};

// Arguments: the lock file and what to do once it is held: "kill" ends the process by SIGKILL
// without releasing, "try" instead only tries and prints "held" or the error's message.
PMR_CHILD(lock_holder)
{
    ExclusiveFileLock lock(argv[0]);
    if (std::string(argv[1]) == "try") {
        try {
            lock.acquire();
            std::printf("held");
        } catch (const FileLockHeldError &e) {
            std::printf("%s", e.what());
        }
        return 0;
    }
    lock.acquire();
    std::printf("held");
    std::fflush(stdout);
    std::raise(SIGKILL);
    return 1;
}

TEST_F(ExclusiveFileLockTest, SecondHolderRefusedUntilRelease)
{
    ExclusiveFileLock first(path);
    ExclusiveFileLock second(path.string());

    first.acquire();
    first.acquire(); // no effect: still one open file, one release frees it
    try {
        second.acquire();
        FAIL() << "second holder granted";
    } catch (const FileLockHeldError &e) {
        EXPECT_EQ(e.what(), held_message(path));
        // The system's refusal is the nested cause.
        EXPECT_THROW(std::rethrow_if_nested(e), pmr_0::IoError);
    }
    EXPECT_EQ(pmr_testing::run_child("lock_holder", {path.string(), "try"}).out, held_message(path))
        << "another process is refused too";

    first.release();
    EXPECT_NO_THROW(second.acquire());
    EXPECT_THROW(first.acquire(), FileLockHeldError);
    second.release();
    second.release(); // no effect
    ExclusiveFileLock never(path);
    EXPECT_NO_THROW(never.release());
}

TEST_F(ExclusiveFileLockTest, AForkedChildThatReleasesLeavesTheLockToItsHolder)
{
    ExclusiveFileLock lock(path);
    lock.acquire();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lock.release(); // its copy, inherited without exec
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ExclusiveFileLock other(path);
    EXPECT_THROW(other.acquire(), FileLockHeldError) << "the parent's lock was freed";
    EXPECT_EQ(pmr_testing::run_child("lock_holder", {path.string(), "try"}).out,
              held_message(path));
    lock.release();
    EXPECT_NO_THROW(other.acquire());
}

// Argument: the lock file. Holds the lock, forks a child that inherits the object, and prints
// what each side finds, in turn: the child's acquire() while the parent holds the lock, a new
// object of the parent's once the holder's object is destroyed (the child still living), the
// child's acquire() then, and the parent's new object once the child holds the lock.
PMR_CHILD(lock_forked)
{
    auto lock = std::make_unique<ExclusiveFileLock>(argv[0]);
    lock->acquire();
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        return 2;
    const auto outcome = [](ExclusiveFileLock &tried) {
        try {
            tried.acquire();
            return 'A';
        } catch (const FileLockHeldError &) {
            return 'H';
        }
    };
    const pid_t child = ::fork();
    if (child < 0)
        return 3;
    if (child == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        char step = outcome(*lock);
        char go = 0;
        if (::write(from_child[1], &step, 1) != 1 || ::read(to_child[0], &go, 1) != 1)
            ::_exit(4);
        step = outcome(*lock);
        if (::write(from_child[1], &step, 1) != 1 || ::read(to_child[0], &go, 1) != 0)
            ::_exit(5);
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::string seen;
    char step = 0;
    if (::read(from_child[0], &step, 1) != 1)
        return 6;
    seen += step;
    lock.reset(); // the child lives on with its copy
    ExclusiveFileLock other(argv[0]);
    seen += outcome(other);
    other.release();
    if (::write(to_child[1], "g", 1) != 1 || ::read(from_child[0], &step, 1) != 1)
        return 7;
    seen += step;
    seen += outcome(other);
    ::close(to_child[1]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 8;
    std::printf("%s", seen.c_str());
    return 0;
}

TEST_F(ExclusiveFileLockTest, AForkedChildNeitherHoldsTheLockNorKeepsItFromItsHolder)
{
    const pmr_testing::ChildResult r = pmr_testing::run_child("lock_forked", {path.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Child refused; parent's new object granted; child granted anew; parent's refused.
    EXPECT_EQ(r.out, "HAAH");
}

TEST_F(ExclusiveFileLockTest, KilledHolderLeavesTheLockFree)
{
    const pmr_testing::ChildResult child =
        pmr_testing::run_child("lock_holder", {path.string(), "kill"});
    ASSERT_EQ(child.out, "held");
    ASSERT_EQ(child.term_signal, SIGKILL);
    ExclusiveFileLock lock(path);
    EXPECT_NO_THROW(lock.acquire());
}

TEST(ExclusiveFileLock, FileCreatedOrKeptNeverChanged)
{
    const TempDir dir;
    const fs::path created = dir / "new.lock";
    {
        ExclusiveFileLock lock(created);
        EXPECT_FALSE(fs::exists(created)) << "construction touches nothing";
        pmr_0::with_scope(lock, [](ExclusiveFileLock &) {});
    }
    ASSERT_TRUE(fs::exists(created));
    EXPECT_EQ(fs::file_size(created), 0u);

    const std::string contents = std::string("pid 4711\n\0\xff", 11);
    const fs::path existing = dir.write("old.lock", contents);
    ExclusiveFileLock lock(existing);
    lock.acquire();
    lock.release();
    EXPECT_EQ(read_text(existing), contents);
}

TEST_F(ExclusiveFileLockTest, ScopeReleasesOnError)
{
    ExclusiveFileLock lock(path);
    ExclusiveFileLock other(path);
    EXPECT_THROW(pmr_0::with_scope(lock,
                                   [&](ExclusiveFileLock &held) {
                                       EXPECT_EQ(&held, &lock);
                                       EXPECT_THROW(other.acquire(), FileLockHeldError);
                                       throw pmr_0::ValueError("work failed");
                                   }),
                 pmr_0::ValueError);
    EXPECT_NO_THROW(other.acquire());
}

TEST(ExclusiveFileLock, UnopenableFileIsTheSystemsError)
{
    const TempDir dir;
    const fs::path missing_folder = dir / "no_such_folder" / "app.lock";
    ExclusiveFileLock in_missing(missing_folder);
    try {
        in_missing.acquire();
        FAIL() << "acquired";
    } catch (const pmr_0::FileNotFoundError &e) {
        EXPECT_EQ(e.what(), "No such file or directory: '" + missing_folder.string() + "'");
    }
    EXPECT_FALSE(fs::exists(missing_folder.parent_path())) << "the folder is not created";

    ExclusiveFileLock on_folder(dir.path());
    EXPECT_THROW(on_folder.acquire(), pmr_0::IoError) << "not FileLockHeldError";
}

TEST_F(ExclusiveFileLockTest, OnlyARefusalMeansAnotherHolder)
{
    struct Case
    {
        int error;
        const char *message; // empty: held by another process
    };
    const Case cases[] = {
        {EAGAIN, ""},
        {EACCES, ""},
        {ENOLCK, "No locks available"},
        {EBADF, "Bad file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        ExclusiveFileLock lock(path);
        {
            const pmr_0::exclusive_file_lock::detail::LockErrorForTests failing(
                std::error_code(c.error, std::generic_category()));
            try {
                lock.acquire();
                ADD_FAILURE() << "acquired";
            } catch (const FileLockHeldError &e) {
                EXPECT_STREQ(c.message, "") << e.what();
                EXPECT_EQ(e.what(), held_message(path));
            } catch (const pmr_0::IoError &e) {
                EXPECT_EQ(e.what(), c.message + std::string(": '") + path.string() + "'");
            }
        }
        // Nothing is held after the failure, the file not left open.
        ExclusiveFileLock other(path);
        EXPECT_NO_THROW(other.acquire());
        other.release();
    }
}

TEST(ExclusiveFileLock, ALinkAtThePathIsNotFollowed)
{
    const TempDir dir;
    const fs::path elsewhere = dir / "elsewhere.lock";
    const fs::path existing = dir.write("existing.lock", "kept");
    for (const fs::path &target : {elsewhere, existing}) {
        SCOPED_TRACE(target.string());
        const fs::path link = dir / "app.lock";
        fs::remove(link);
        fs::create_symlink(target, link);
        ExclusiveFileLock lock(link);
        EXPECT_EQ(message_of_io_error([&] { lock.acquire(); }),
                  "Too many levels of symbolic links: '" + link.string() + "'");
    }
    EXPECT_FALSE(fs::exists(elsewhere)) << "created through the link";
    EXPECT_EQ(read_text(existing), "kept");
}

} // namespace
