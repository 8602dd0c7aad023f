#include <pmr_0/build_info.h>

#include "git_fixture.h"
#include "testing/temp_dir.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono;
using pmr_0::BuildInfo;
using pmr_testing::read_text;

const pmr_0::LoadedCheckout CLEAN{"0123456789abcdef0123456789abcdef01234567", true};
const pmr_0::LoadedCheckout CHANGED{"0123456789abcdef0123456789abcdef01234567", false};
const system_clock::time_point NOW = sys_days{2026y / 11 / 4} + 14h + 56min + 43s + 900ms;

TEST(BuildInfoOf, TakesTheGivenCheckoutAndTime)
{
    // The folder does not exist: a successful prd record shows it was not read.
    EXPECT_EQ(pmr_0::build_info_of("/no/such/folder", "prd", CLEAN, NOW),
              (BuildInfo{CLEAN.commit, false, "2026-11-04T14:56:43Z", "prd"}));
    EXPECT_EQ(pmr_0::build_info_of("/no/such/folder", "dev", CHANGED, NOW),
              (BuildInfo{CLEAN.commit, true, "2026-11-04T14:56:43Z", "dev"}));
    EXPECT_EQ(pmr_0::build_info_of("/x", "other", CLEAN, sys_days{2026y / 1 / 2} + 3h + 4min + 5s),
              (BuildInfo{CLEAN.commit, false, "2026-01-02T03:04:05Z", "other"}));
}

TEST(BuildInfoOf, ReadsTheCheckoutWhenNoneIsGiven)
{
    pmr_test::Checkout checkout;
    EXPECT_EQ(pmr_0::build_info_of(checkout.path(), "prd", std::nullopt, NOW),
              (BuildInfo{checkout.head(), false, "2026-11-04T14:56:43Z", "prd"}));

    pmr_testing::TempDir plain;
    const auto before = floor<seconds>(system_clock::now());
    const BuildInfo dev = pmr_0::build_info_of(plain.path(), "dev");
    const auto after = system_clock::now();
    EXPECT_EQ(dev.commit, "unknown");
    EXPECT_TRUE(dev.modified);
    EXPECT_EQ(dev.kind, "dev");
    ASSERT_TRUE(std::regex_match(dev.built_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << dev.built_utc;
    std::tm tm{};
    ::strptime(dev.built_utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    const auto built = system_clock::from_time_t(::timegm(&tm));
    EXPECT_GE(built, before);
    EXPECT_LE(built, after);
}

TEST(BuildInfoOf, RefusesProductionWithoutACleanCheckout)
{
    pmr_test::Checkout changed;
    changed.dir.write("a.txt", "changed\n");
    pmr_testing::TempDir plain;
    for (const std::filesystem::path &repo : {changed.path(), plain.path()}) {
        try {
            pmr_0::build_info_of(repo, "prd");
            ADD_FAILURE() << "no refusal for " << repo;
        } catch (const pmr_0::ProductionBuildRefused &error) {
            EXPECT_EQ(std::string(error.what()),
                      "prd build needs a readable git checkout without changes: " + repo.string());
        }
    }
    EXPECT_THROW(pmr_0::build_info_of("/x", "prd", CHANGED, NOW), pmr_0::RuntimeError);
    // A dev build of the same checkouts is never refused.
    EXPECT_TRUE(pmr_0::build_info_of(changed.path(), "dev").modified);
}

TEST(WriteBuildInfo, WritesTheFourLineFormAndReplacesAnEarlierFile)
{
    pmr_testing::TempDir dir;
    dir.write("_build_info", "old content that is longer than the new one ...............\n");
    const BuildInfo info{CLEAN.commit, false, "2026-11-04T14:56:43Z", "prd"};
    const std::filesystem::path written = pmr_0::write_build_info(dir.path(), info);
    EXPECT_EQ(written, dir.path() / "_build_info");
    EXPECT_EQ(read_text(written), "COMMIT = \"" + CLEAN.commit +
                                      "\"\nMODIFIED = False\n"
                                      "BUILT_UTC = \"2026-11-04T14:56:43Z\"\nKIND = \"prd\"\n");
    EXPECT_EQ(pmr_0::detail::parse_build_record(read_text(written)), info);

    const BuildInfo modified{"unknown", true, "t", "dev"};
    EXPECT_EQ(
        pmr_0::detail::parse_build_record(read_text(pmr_0::write_build_info(dir.path(), modified))),
        modified);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary file is left";
}

TEST(WriteBuildInfo, MissingFolderIsAnIoErrorAndCreatesNothing)
{
    pmr_testing::TempDir dir;
    EXPECT_THROW(pmr_0::write_build_info(dir / "missing", BuildInfo{"c", false, "t", "dev"}),
                 pmr_0::IoError);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(ParseBuildRecord, ValidityRules)
{
    struct Case
    {
        const char *name;
        const char *text;
        std::optional<BuildInfo> expected;
    };
    const Case cases[] = {
        {"canonical", "COMMIT = \"abc\"\nMODIFIED = True\nBUILT_UTC = \"t\"\nKIND = \"dev\"\n",
         BuildInfo{"abc", true, "t", "dev"}},
        {"empty commit", "COMMIT = \"\"\nMODIFIED = False\nBUILT_UTC = \"t\"\nKIND = \"prd\"\n",
         BuildInfo{"", false, "t", "prd"}},
        {"modified in quotes",
         "COMMIT = \"abc\"\nMODIFIED = \"False\"\nBUILT_UTC = \"t\"\nKIND = \"dev\"\n",
         std::nullopt},
        {"modified a number", "COMMIT = \"abc\"\nMODIFIED = 0\nBUILT_UTC = \"t\"\nKIND = \"dev\"\n",
         std::nullopt},
        {"another kind", "COMMIT = \"abc\"\nMODIFIED = True\nBUILT_UTC = \"t\"\nKIND = \"test\"\n",
         std::nullopt},
        {"kind without quotes",
         "COMMIT = \"abc\"\nMODIFIED = True\nBUILT_UTC = \"t\"\nKIND = dev\n", std::nullopt},
        {"no kind line", "COMMIT = \"abc\"\nMODIFIED = True\nBUILT_UTC = \"t\"\n", std::nullopt},
        {"not the form", "COMMIT: abc\nMODIFIED = True\nBUILT_UTC = \"t\"\nKIND = \"dev\"\n",
         std::nullopt},
        {"quote inside a text",
         "COMMIT = \"a\"b\"\nMODIFIED = True\nBUILT_UTC = \"t\"\nKIND = \"dev\"\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pmr_0::detail::parse_build_record(c.text), c.expected) << c.name;
}

// The record that the build step wrote is the one compiled into this program.
TEST(ReadBuildInfo, GivesTheRecordTheBuildWrote)
{
    const std::filesystem::path file =
        std::filesystem::path(PMR_BINARY_DIR) / "generated/pmr_0/_build_info";
    if (std::string(PMR_BUILD_KIND) == "none") {
        EXPECT_EQ(pmr_0::read_build_info(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(file));
        return;
    }
    const auto info = pmr_0::read_build_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info, pmr_0::detail::parse_build_record(read_text(file)));
    EXPECT_EQ(info->kind, PMR_BUILD_KIND);
}

// The build tool: its outputs change only when the record does, and a dirty prd is refused.
TEST(BuildTool, RewritesTheRecordOnlyWhenItChanged)
{
    pmr_test::Checkout checkout;
    pmr_testing::TempDir out;
    const auto run_tool = [&](const char *kind) {
        QProcess tool;
        tool.start(PMR_BUILD_TOOL, {"record", QString::fromStdString(checkout.path().string()),
                                    kind, QString::fromStdString(out.path().string())});
        tool.waitForFinished(30000);
        return std::pair{tool.exitCode(), tool.readAllStandardError().toStdString()};
    };
    const std::string old_time = "2000-01-01T00:00:00Z";
    out.write("_build_info",
              pmr_0::detail::build_record_text(BuildInfo{checkout.head(), false, old_time, "dev"}));

    ASSERT_EQ(run_tool("dev").first, 0);
    EXPECT_EQ(pmr_0::detail::parse_build_record(read_text(out / "_build_info"))->built_utc,
              old_time);
    const std::string source = read_text(out / "_build_info_text.cpp");
    EXPECT_NE(source.find("compiled_build_record"), std::string::npos);
    EXPECT_NE(source.find(old_time), std::string::npos);

    checkout.dir.write("a.txt", "changed\n");
    ASSERT_EQ(run_tool("dev").first, 0);
    const auto changed = pmr_0::detail::parse_build_record(read_text(out / "_build_info"));
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE(changed->modified);
    EXPECT_NE(changed->built_utc, old_time);
    EXPECT_NE(read_text(out / "_build_info_text.cpp"), source);

    const auto [code, message] = run_tool("prd");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(message, "pmr_build_tool: prd build needs a readable git checkout without changes: " +
                           checkout.path().string() + "\n");

    ASSERT_EQ(run_tool("none").first, 0);
    EXPECT_FALSE(std::filesystem::exists(out / "_build_info"));
    EXPECT_NE(read_text(out / "_build_info_text.cpp").find("std::nullopt"), std::string::npos);
}

} // namespace
