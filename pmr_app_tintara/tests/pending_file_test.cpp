#include <pmr_app_tintara/pending_file.h>

#include "image_fixtures.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pmr_app_tintara;
using pmr_fixtures::names_in;
using pmr_fixtures::read_bytes;

// A file that a commit replaces can be held under a second name, handed to the caller, so that
// the commit does not drop it; without a commit that name goes and the target stays.
TEST(Imaging, APendingFileCanHoldTheFileItReplaces)
{
    pmr_testing::TempDir dir;
    const fs::path target = dir / "t.jpg";
    const auto write = [&](const std::string &text) {
        PendingFile file(target);
        file.write(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
        file.hold_replaced();
        return file;
    };
    EXPECT_EQ(write("first").commit(), fs::path());

    write("never committed");
    EXPECT_EQ(read_bytes(target), "first");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.jpg"});

    const fs::path held = write("second").commit();
    EXPECT_EQ(read_bytes(target), "second");
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.parent_path(), dir.path());
    EXPECT_EQ(read_bytes(held), "first");
}

} // namespace
