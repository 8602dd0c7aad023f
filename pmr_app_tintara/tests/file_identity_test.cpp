// Which file a path names: the case-blind decision on a folder's listing, and real folders.

#include <pmr_app_tintara/file_identity.h>

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace pmr_app_tintara;
namespace fs = std::filesystem;

// {IMG_0001.JPG, IMG_0001.jpg}: one entry on a folder that ignores case (it lists one spelling
// but finds both), two on one that does not.
TEST(FileIdentity, ANameReachesTheEntryItMatchesButForCase)
{
    const std::vector<fs::path> one = {"IMG_0001.JPG", "notes.txt"};
    const std::vector<fs::path> two = {"IMG_0001.JPG", "IMG_0001.jpg"};
    const struct
    {
        const char *name;
        bool found;
        const std::vector<fs::path> &listing;
        const char *reached;
    } cases[] = {
        {"IMG_0001.jpg", true, one, "IMG_0001.JPG"},  // case-blind: the camera's file
        {"IMG_0001.JPG", true, one, "IMG_0001.JPG"},  // the listed spelling itself
        {"img_0001.Jpg", true, one, "IMG_0001.JPG"},  // any other spelling
        {"IMG_0001.jpg", true, two, "IMG_0001.jpg"},  // case-sensitive: a file of its own
        {"IMG_0001.JPG", true, two, "IMG_0001.JPG"},  //
        {"IMG_0001.jpg", false, one, "IMG_0001.jpg"}, // case-sensitive, not there: a new file
        {"other.jpg", true, one, "other.jpg"},        // found but never listed: itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::reached_name(c.name, c.found, c.listing), fs::path(c.reached));
    }
}

TEST(FileIdentity, SameFileOnACaseSensitiveFolder)
{
    pmr_testing::TempDir dir;
    const auto write = [&](const char *name) {
        std::ofstream(dir / name) << name;
        return dir / name;
    };
    const fs::path upper = write("IMG_0001.JPG");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir.path(), dir / "sub" / "back");
    EXPECT_TRUE(same_file(upper, dir / "sub" / ".." / "IMG_0001.JPG"));
    EXPECT_TRUE(same_file(upper, dir / "sub" / "back" / "IMG_0001.JPG"));
    EXPECT_FALSE(same_file(upper, dir / "IMG_0001.jpg")) << "not there: a new file";
    const fs::path lower = write("IMG_0001.jpg");
    EXPECT_FALSE(same_file(upper, lower));
    EXPECT_TRUE(same_file_as_any(dir / "sub" / "back" / "IMG_0001.jpg", {upper, lower}));
    EXPECT_FALSE(same_file_as_any(dir / "img_0001.jpg", {upper, lower}));

    ASSERT_TRUE(file_key(upper).has_value());
    EXPECT_EQ(file_key(upper), file_key(dir / "sub" / "back" / "IMG_0001.JPG"));
    EXPECT_NE(file_key(upper), file_key(lower));
    EXPECT_FALSE(file_key(dir / "missing.jpg").has_value());
}

} // namespace
