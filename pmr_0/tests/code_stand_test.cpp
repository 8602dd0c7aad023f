/*
 * Pins down how a program states which code it runs: a version, a commit, whether the tree was
 * modified, and where that knowledge came from. The smaller tests cover the pieces one at a time:
 * the rendered line, the text forms, the package registry and the version line of a Python file.
 * The choice between sources depends on state the process keeps and on the git found in PATH, so
 * it runs in a child process with a fake git, and the parent compares both the printed stands and
 * the log of git calls.
 */
#include <pmr_0/code_stand.h>
#include <pmr_0/packages.h>

#include "git_fixture.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

using pmr_0::CodeSource;
using pmr_0::CodeStand;

// Forty characters, so the renderings below show that only the first seven, abcdef1, are printed.
constexpr char COMMIT[] = "abcdef1234567890abcdef1234567890abcdef12";

TEST(CodeStandLine, Renderings)
{
    struct Case
    {
        CodeStand stand;
        const char *line;
    };
    // An unknown version is dropped together with its separator, while an unknown commit is still
    // printed, since it is exactly seven characters long. An empty commit leaves the separator and
    // its space at the end. The cut counts characters, not bytes: eight two-byte letters become
    // seven, not three and a half.
    const Case cases[] = {
        {{"1.0.2", COMMIT, false, CodeSource::BUILD}, "1.0.2 \u00b7 abcdef1"},
        {{"1.0.2", COMMIT, true, CodeSource::GIT}, "1.0.2 \u00b7 abcdef1 modified"},
        {{"unknown", COMMIT, false, CodeSource::BUILD}, "abcdef1"},
        {{"unknown", COMMIT, true, CodeSource::BUILD}, "abcdef1 modified"},
        {{"1.0.2", "unknown", true, CodeSource::UNKNOWN}, "1.0.2 \u00b7 unknown modified"},
        {{"1.0.2", "abc", false, CodeSource::GIT}, "1.0.2 \u00b7 abc"},
        {{"1.0.2", "", false, CodeSource::GIT}, "1.0.2 \u00b7 "},
        {{"2", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false, CodeSource::GIT},
         "2 \u00b7 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pmr_0::code_stand_line(c.stand), c.line);
}

TEST(CodeSource, Texts)
{
    // The list's type is deduced from the first element, which is why only that one spells out
    // std::pair.
    for (auto [source, text] : {std::pair{CodeSource::GIT, "git"},
                                {CodeSource::BUILD, "build"},
                                {CodeSource::UNKNOWN, "unknown"}}) {
        EXPECT_EQ(pmr_0::to_text(source), text);
        EXPECT_EQ(pmr_0::code_source_from_text(text), source);
    }
    // The match is case-sensitive, and an unmatched text throws instead of falling back to
    // UNKNOWN.
    EXPECT_THROW(pmr_0::code_source_from_text("Git"), pmr_0::ValueError);
}

TEST(PackageVersion, RegisteredTextOrUnknown)
{
    pmr_0::register_package("pmr_test_versioned", "3.1");
    pmr_0::register_package("pmr_test_unversioned", std::nullopt);
    EXPECT_EQ(pmr_0::package_version("pmr_test_versioned"), "3.1");
    // A package registered without a version and one never registered give the same text, so
    // callers cannot tell them apart.
    EXPECT_EQ(pmr_0::package_version("pmr_test_unversioned"), "unknown");
    EXPECT_EQ(pmr_0::package_version("pmr_test_not_loaded"), "unknown");
}

TEST(ReadVersionLine, FirstExactLineWins)
{
    pmr_testing::TempDir dir;
    struct Case
    {
        const char *text;
        const char *version;
    };
    // A line may end in LF, CR LF, CR or at the end of the text. A line in single quotes is passed
    // over and the search goes on, so the last case gives "later", not "1".
    const Case found[] = {
        {"__version__ = \"1.0.2\"\n", "1.0.2"},
        {"\"\"\"Doc.\"\"\"\n\n__version__ = \"1.0.2\"\n__version__ = \"9\"\n", "1.0.2"},
        {"x = 1\r\n__version__ = \"1.0.2\"\r\nnext", "1.0.2"},
        {"x = 1\r__version__ = \"2.0\"\r", "2.0"},
        {"__version__ = \"no line end\"", "no line end"},
        {"__version__ = '1'\n__version__ = \"later\"\n", "later"},
    };
    for (const Case &c : found)
        EXPECT_EQ(pmr_0::read_version_line(dir.write("ok.py", c.text)), c.version) << c.text;

    // The whole line has to match: other quotes, missing or extra blanks, a trailing comment, an
    // empty value or a byte-order mark before the name each spoil it.
    const char *missing[] = {
        "__version__ = '1.0.2'\n",
        "__version__=\"1.0.2\"\n",
        "  __version__ = \"1.0.2\"\n",
        "__version__ = \"1.0.2\" \n",
        "__version__ = \"1.0.2\"  # release\n",
        "__version__ = \"\"\n",
        "\xef\xbb\xbf__version__ = \"1.0.2\"\n",
        "",
    };
    for (const char *text : missing) {
        const auto path = dir.write("bad.py", text);
        try {
            pmr_0::read_version_line(path);
            ADD_FAILURE() << "found a version in: " << text;
        } catch (const pmr_0::ValueError &error) {
            EXPECT_EQ(std::string(error.what()), "no __version__ line in " + path.string());
        }
    }
    EXPECT_THROW(pmr_0::read_version_line(dir / "absent.py"), pmr_0::IoError);
    // The byte 0xE9 opens a longer UTF-8 sequence that the quote cannot continue, so the text is
    // refused although the line has the right shape.
    EXPECT_THROW(pmr_0::read_version_line(dir.write("latin1.py", "__version__ = \"1\xe9\"\n")),
                 pmr_0::ValueError);
}

std::string describe(const CodeStand &s)
{
    return s.version + "|" + s.commit + "|" + (s.modified ? "modified" : "clean") + "|" +
           pmr_0::to_text(s.source);
}

// Prints the code stands of one process in the order in which the recorded checkout matters.
// The fake git answers by PMR_FAKE_GIT, which the body switches between the steps.
PMR_CHILD(code_stand_sources)
{
    pmr_0::register_package("pmr_test_app", "1.0.2");
    const pmr_0::BuildInfo record{COMMIT, false, "2026-11-04T14:56:43Z", "prd"};
    // The record wins over the given folder, and no checkout is recorded yet. Its commit is joined
    // with the version of the registered package.
    std::cout << describe(pmr_0::detail::code_stand_from("pmr_test_app", record, "/A")) << "\n";
    ::setenv("PMR_FAKE_GIT", "fail", 1);
    // A failing git gives an unknown commit that counts as modified. This outcome is not kept, so
    // the next step asks git again.
    std::cout << describe(
                     pmr_0::detail::code_stand_from("pmr_test_app", std::nullopt, std::nullopt))
              << "\n";
    ::setenv("PMR_FAKE_GIT", "dirty", 1);
    std::cout << describe(pmr_0::detail::code_stand_from("pmr_test_app", std::nullopt, "/A"))
              << "\n";
    ::setenv("PMR_FAKE_GIT", "clean", 1);
    // The checkout of /A is already recorded, so neither /B nor the switch to "clean" has an
    // effect. Only the version is looked up anew, and "other" is not registered.
    std::cout << describe(pmr_0::detail::code_stand_from("other", std::nullopt, "/B")) << "\n";
    return 0;
}

TEST(CodeStand, BuildRecordThenRecordedCheckoutThenUnknown)
{
    pmr_test::FakeGit git;
    // The fake's folder comes first in PATH, so it is found before an installed git.
    auto r =
        pmr_testing::run_child("code_stand_sources", {}, {"PATH=" + git.bin() + ":/usr/bin:/bin"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("1.0.2|") + COMMIT +
                         "|clean|build\n"
                         "1.0.2|unknown|modified|unknown\n"
                         "1.0.2|abc123|modified|git\n"
                         "unknown|abc123|modified|git\n");
    // The record answers without git; the default folder is the base library's own; once a
    // checkout is recorded, no command runs.
    const std::string lib = pmr_0::detail::base_library_dir().string();
    EXPECT_EQ(git.calls(), "-C " + lib + " rev-parse HEAD\n-C " + lib +
                               " status --porcelain --untracked-files=no\n"
                               "-C /A rev-parse HEAD\n-C /A status --porcelain "
                               "--untracked-files=no\n");
}

TEST(CodeStand, BaseLibraryDirIsResolved)
{
    const auto dir = pmr_0::detail::base_library_dir();
    EXPECT_TRUE(dir.is_absolute());
    // canonical() resolves links and dot parts, so equality shows that none are left.
    EXPECT_EQ(dir, std::filesystem::canonical(dir));
    EXPECT_TRUE(std::filesystem::exists(dir / "code_stand.h"));
}

// In this program the build record answers when the build wrote one.
TEST(CodeStand, UsesTheCompiledRecord)
{
    const auto info = pmr_0::read_build_info();
    // Without a record the answer would depend on the checkout the test happens to run in.
    if (!info)
        GTEST_SKIP() << "built without a record";
    EXPECT_EQ(pmr_0::code_stand("pmr_test_not_loaded"),
              (CodeStand{"unknown", info->commit, info->modified, CodeSource::BUILD}));
}

} // namespace
