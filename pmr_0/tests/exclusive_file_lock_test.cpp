// ExclusiveFileLock between two objects of one process, between processes, across a killed
// holder, and its file left as it was.

#include <pmr_0/pmr_0.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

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

TEST(ExclusiveFileLock, SecondHolderRefusedUntilRelease)
{
    const TempDir dir;
    const fs::path path = dir / "app.lock";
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

TEST(ExclusiveFileLock, KilledHolderLeavesTheLockFree)
{
    const TempDir dir;
    const fs::path path = dir / "app.lock";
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

TEST(ExclusiveFileLock, ScopeReleasesOnError)
{
    const TempDir dir;
    const fs::path path = dir / "app.lock";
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

} // namespace
