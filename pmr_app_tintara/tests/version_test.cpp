/*
 * Checks that the compiled version, the version file and the package registry agree, and how the
 * code stand line reads with and without a build record.
 */
#include <pmr_app_tintara/version.h>

#include <pmr_0/code_stand.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

TEST(Version, ComesFromTheVersionFileAndIsRegistered)
{
    EXPECT_STREQ(pmr_app_tintara::VERSION, "1.0.2");
    EXPECT_EQ(pmr_0::read_version_line(std::filesystem::path(PMR_SOURCE_DIR) /
                                       "pmr_app_tintara/version.txt"),
              pmr_app_tintara::VERSION);

    pmr_app_tintara::register_package_version();
    EXPECT_EQ(pmr_0::package_version("pmr_app_tintara"), "1.0.2");
    const pmr_0::BuildInfo built{"abcdef1234567890abcdef1234567890abcdef12", false,
                                 "2026-11-04T14:56:43Z", "prd"};
    // Only the first seven characters of the 40-digit commit reach the line; the build time and
    // "prd" do not.
    EXPECT_EQ(pmr_0::code_stand_line(
                  pmr_0::detail::code_stand_from("pmr_app_tintara", built, std::nullopt)),
              "1.0.2 \u00b7 abcdef1");
}

PMR_CHILD(app_stand_without_git)
{
    pmr_app_tintara::register_package_version();
    // No newline is added, because the parent test compares the whole output exactly.
    std::cout << pmr_0::code_stand_line(
        pmr_0::detail::code_stand_from("pmr_app_tintara", std::nullopt, std::nullopt));
    return 0;
}

TEST(Version, StandWithoutRecordAndCheckout)
{
    // An empty folder as the entire PATH keeps git from being found by name; it must outlive the
    // child's run.
    pmr_testing::TempDir no_git;
    auto r =
        pmr_testing::run_child("app_stand_without_git", {}, {"PATH=" + no_git.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "1.0.2 \u00b7 unknown modified");
}

} // namespace
