/*
 * Checks the package registry and the lookup of a package's data folder. The lookup prefers an
 * environment variable, so that case runs in a child process started with the variable set, while
 * the parent clears it and expects the folder beside the executable.
 */
#include <pmr_0/packages.h>

#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Packages, RegistryKeepsVersionOrNone)
{
    EXPECT_FALSE(pmr_0::is_package_registered("pmr_test_never"));
    EXPECT_EQ(pmr_0::registered_version("pmr_test_never"), std::nullopt);

    pmr_0::register_package("pmr_test_with", "2.3");
    pmr_0::register_package("pmr_test_without", std::nullopt);
    EXPECT_EQ(pmr_0::registered_version("pmr_test_with"), "2.3");
    EXPECT_TRUE(pmr_0::is_package_registered("pmr_test_without"));
    // No version is also the answer for an unknown package, so only is_package_registered() tells
    // the two apart.
    EXPECT_EQ(pmr_0::registered_version("pmr_test_without"), std::nullopt);
}

PMR_CHILD(package_dir_env)
{
    return pmr_0::package_dir("pmr_app_tintara") == "/some/where" ? 0 : 1;
}

TEST(Packages, PackageDirHonoursEnvironmentThenExecutableFolder)
{
    auto r = pmr_testing::run_child("package_dir_env", {},
                                    {"PMR_PACKAGE_DIR_PMR_APP_TINTARA=/some/where"});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // The build copies the data folders beside the executables.
    ::unsetenv("PMR_PACKAGE_DIR_PMR_APP_TINTARA");
    EXPECT_EQ(pmr_0::package_dir("pmr_app_tintara"), pmr_0::executable_dir() / "pmr_app_tintara");
}

} // namespace
