#pragma once

// Test checkouts made with the real git program, and a fake `git` script to put first on PATH.

#include "testing/temp_dir.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace pmr_test {

// Runs real git in `dir`; fails the test when it does not succeed. Returns standard output.
inline std::string run_git(const std::filesystem::path &dir, const QStringList &args)
{
    QProcess process;
    process.setWorkingDirectory(QString::fromStdString(dir.string()));
    process.start(QStringLiteral("git"),
                  QStringList{"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c",
                              "commit.gpgsign=false", "-c", "init.defaultBranch=main"} +
                      args);
    const bool ok = process.waitForFinished(30000) && process.exitCode() == 0;
    EXPECT_TRUE(ok) << "git " << args.join(' ').toStdString() << ": "
                    << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput().toStdString();
}

// A checkout in a temporary folder holding one committed file `a.txt` and a folder `sub/`
// with `sub/b.txt`.
struct Checkout
{
    pmr_testing::TempDir dir;

    explicit Checkout(bool with_commit = true)
    {
        run_git(dir.path(), {"init", "-q"});
        if (!with_commit)
            return;
        dir.write("a.txt", "a\n");
        dir.write("sub/b.txt", "b\n");
        run_git(dir.path(), {"add", "."});
        run_git(dir.path(), {"commit", "-q", "-m", "first"});
    }

    std::filesystem::path path() const { return dir.path(); }
    std::string head() const
    {
        return QString::fromStdString(run_git(dir.path(), {"rev-parse", "HEAD"}))
            .trimmed()
            .toStdString();
    }
};

// A folder holding an executable `git` script that appends its arguments to `calls.log` in the
// same folder and answers by the environment variable PMR_FAKE_GIT:
//   clean  rev-parse prints " abc123 " and a line feed, status prints nothing
//   dirty  as clean, but status prints a changed file
//   fail   every command prints to standard error and exits with 128
//   hang   rev-parse answers as clean; status writes its process id to `status.pid` and sleeps
struct FakeGit
{
    pmr_testing::TempDir dir;

    FakeGit()
    {
        const std::filesystem::path script = dir.write("bin/git", R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/../calls.log"
case "$PMR_FAKE_GIT:$3" in
    clean:rev-parse|dirty:rev-parse|hang:rev-parse) printf ' abc123 \n' ;;
    clean:status) ;;
    dirty:status) printf ' M a.txt\n' ;;
    hang:status) echo $$ > "$here/../status.pid"; exec sleep 30 ;;
    *) echo "fatal: not a git repository" >&2; exit 128 ;;
esac
)");
        ::chmod(script.c_str(), 0755);
        dir.write("calls.log", "");
    }

    std::string bin() const { return (dir.path() / "bin").string(); }
    std::string calls() const { return pmr_testing::read_text(dir / "calls.log"); }
};

} // namespace pmr_test
