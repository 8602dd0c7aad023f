/*
 * Checks how a git checkout's commit and clean state are read, and how the first successful
 * reading is kept for the life of the process. Plain reading is tested here against real
 * repositories. Recording fills a process-wide slot, so it runs in child processes, which print
 * what they got for the parent test to compare. A fake git, first in the child's PATH and steered
 * by PMR_FAKE_GIT, gives fixed answers, fails or hangs, and its call log shows which commands ran.
 * The children print through describe(), so its wording is part of the expected texts.
 */
#include <pmr_0/loaded_checkout.h>

#include "git_fixture.h"
#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <signal.h>

namespace {

using pmr_0::LoadedCheckout;
using pmr_test::Checkout;
using pmr_test::FakeGit;

std::string describe(const std::optional<LoadedCheckout> &state)
{
    if (!state)
        return "none";
    return state->commit + (state->clean ? " clean" : " changed");
}

TEST(ReadCheckoutState, RealCheckouts)
{
    // When readable is false the loop stops after checking for an empty result, so clean has no
    // meaning in that row.
    struct Case
    {
        const char *name;
        std::function<void(Checkout &)> prepare;
        const char *folder; // relative to the checkout
        bool readable;
        bool clean;
    };
    const Case cases[] = {
        {"unchanged", [](Checkout &) {}, ".", true, true},
        {"untracked files only", [](Checkout &c) { c.dir.write("new.txt", "n\n"); }, ".", true,
         true},
        {"staged new file",
         [](Checkout &c) {
             c.dir.write("new.txt", "n\n");
             pmr_test::run_git(c.path(), {"add", "new.txt"});
         },
         ".", true, false},
        {"unstaged change", [](Checkout &c) { c.dir.write("a.txt", "changed\n"); }, ".", true,
         false},
        {"change outside the folder passed", [](Checkout &c) { c.dir.write("a.txt", "x\n"); },
         "sub", true, false},
        {"missing folder", [](Checkout &) {}, "missing", false, false},
    };
    // The checkout is made anew inside the loop, so a file written for one row cannot make the
    // next one dirty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Checkout checkout;
        c.prepare(checkout);
        const auto state = pmr_0::read_checkout_state(checkout.path() / c.folder);
        ASSERT_EQ(state.has_value(), c.readable);
        if (!state)
            continue;
        EXPECT_EQ(state->commit, checkout.head());
        // A full SHA-1 commit name has 40 hexadecimal digits; an abbreviated one would fail here.
        EXPECT_EQ(state->commit.size(), 40u);
        EXPECT_EQ(state->clean, c.clean);
    }

    // A folder inside a repository that has no commit yet and a folder outside any repository both
    // give the empty result, not an exception.
    Checkout no_commit(false);
    EXPECT_EQ(pmr_0::read_checkout_state(no_commit.path()), std::nullopt);
    pmr_testing::TempDir plain;
    EXPECT_EQ(pmr_0::read_checkout_state(plain.path()), std::nullopt);
    EXPECT_EQ(pmr_0::loaded_checkout(), std::nullopt) << "reading records nothing";
}

// Prints what the checkout operations give for folders A and B, in the order the slot rules
// matter: a read, two records, the slot.
PMR_CHILD(checkout_slot)
{
    // The slot is printed right after a successful read, which shows that reading alone leaves it
    // empty. Recording B after A then shows whether a filled slot can be replaced.
    std::cout << "read A: " << describe(pmr_0::read_checkout_state("/A")) << "\n";
    std::cout << "slot: " << describe(pmr_0::loaded_checkout()) << "\n";
    std::cout << "record A: " << describe(pmr_0::record_loaded_checkout("/A")) << "\n";
    std::cout << "record B: " << describe(pmr_0::record_loaded_checkout("/B")) << "\n";
    std::cout << "slot: " << describe(pmr_0::loaded_checkout()) << "\n";
    return 0;
}

// The fake git reports the same commit for both folders, so the output alone cannot tell whether
// "record B" came from the slot or from a new read. The call log settles that.
TEST(RecordLoadedCheckout, KeepsOnlyTheFirstSuccessForTheProcess)
{
    struct Case
    {
        const char *mode;
        const char *out;
        const char *calls;
    };
    const std::string rev_a = "-C /A rev-parse HEAD\n";
    const std::string status_a = "-C /A status --porcelain --untracked-files=no\n";
    const std::string both_b =
        "-C /B rev-parse HEAD\n-C /B status --porcelain --untracked-files=no\n";
    const Case cases[] = {
        {"clean",
         "read A: abc123 clean\nslot: none\nrecord A: abc123 clean\nrecord B: abc123 clean\n"
         "slot: abc123 clean\n",
         nullptr},
        {"dirty",
         "read A: abc123 changed\nslot: none\nrecord A: abc123 changed\n"
         "record B: abc123 changed\nslot: abc123 changed\n",
         nullptr},
        {"fail", "read A: none\nslot: none\nrecord A: none\nrecord B: none\nslot: none\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        FakeGit git;
        auto r = pmr_testing::run_child(
            "checkout_slot", {},
            {"PATH=" + git.bin() + ":/usr/bin:/bin", std::string("PMR_FAKE_GIT=") + c.mode});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "") << "git's standard error is captured";
        // Exactly the two commands per read; a failed first command does not skip the second;
        // once recorded, nothing runs, and a failure records nothing, so B is read afresh.
        const std::string reads_a = rev_a + status_a;
        // In the clean and dirty modes the read of A and the record of A run two commands each and
        // the record of B runs none, which gives four lines. In the fail mode the slot stays
        // empty, so B adds its own two and the log has six.
        EXPECT_EQ(git.calls(),
                  std::string(c.mode) == "fail" ? reads_a + reads_a + both_b : reads_a + reads_a);
    }
}

TEST(RecordLoadedCheckout, NoGitProgramGivesNothing)
{
    // An empty folder is the whole PATH here, so no git can be found. The child must still exit
    // with 0 and print "none" five times.
    pmr_testing::TempDir empty_bin;
    auto r = pmr_testing::run_child("checkout_slot", {}, {"PATH=" + empty_bin.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "read A: none\nslot: none\nrecord A: none\nrecord B: none\nslot: none\n");
}

PMR_CHILD(checkout_slot_real)
{
    // The arguments given to run_child start at argv[0]; there is no program name in front of
    // them.
    const std::filesystem::path repo = argv[0];
    std::cout << "record: " << describe(pmr_0::record_loaded_checkout(repo)) << "\n";
    // The stream is a temporary, closed at the end of this statement, so the new content is on
    // disk before git looks at the file again.
    std::ofstream(repo / "a.txt") << "changed later\n";
    std::cout << "record again: " << describe(pmr_0::record_loaded_checkout(repo)) << "\n";
    std::cout << "read: " << describe(pmr_0::read_checkout_state(repo)) << "\n";
    std::cout << "slot: " << describe(pmr_0::loaded_checkout()) << "\n";
    return 0;
}

TEST(RecordLoadedCheckout, LaterChangesDoNotAlterTheRecordedState)
{
    Checkout checkout;
    const std::string head = checkout.head();
    auto r = pmr_testing::run_child("checkout_slot_real", {checkout.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "record: " + head + " clean\nrecord again: " + head + " clean\nread: " + head +
                         " changed\nslot: " + head + " clean\n");
}

PMR_CHILD(checkout_hang)
{
    // The time is taken inside the child, so starting the process does not count towards it.
    const auto start = std::chrono::steady_clock::now();
    const auto state = pmr_0::read_checkout_state("/A");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << describe(state) << " " << seconds << "\n";
    return 0;
}

TEST(ReadCheckoutState, CommandOverTheTimeOutIsKilledAndCountsAsFailed)
{
    FakeGit git;
    auto r = pmr_testing::run_child("checkout_hang", {},
                                    {"PATH=" + git.bin() + ":/usr/bin:/bin", "PMR_FAKE_GIT=hang"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // rev-parse answered, so only the time-out of status makes the result empty.
    std::string state;
    double seconds = 0;
    {
        // A failed read prints one word, as in "none 5.01", which fills both variables. A result
        // such as "abc123 clean 5.01" would put "clean" where the number belongs, and both the
        // state and the time check would fail.
        std::istringstream in(r.out);
        in >> state >> seconds;
    }
    EXPECT_EQ(state, "none") << r.out;
    EXPECT_GE(seconds, 4.9);
    EXPECT_LT(seconds, 9.0);

    std::ifstream pid_file(git.dir / "status.pid");
    pid_t pid = 0;
    pid_file >> pid;
    // The pid stays 0 if the file is absent or empty. That must stop the test, because kill(0, 0)
    // addresses the caller's own process group and would succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just asks whether the process exists. A killed child that nobody
    // has waited for still exists, so this also needs the process to have been reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the hanging git is still running";
}

} // namespace
