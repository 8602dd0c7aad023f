// The Python sources that the libraries compile in (the .py files beside their modules).

#include <pmr_0/python_runtime.h>
#include <pmr_0/utf8_file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;

// Collects the .py files lying directly in three library folders and compiles each without running
// it, so a syntax error is found here and not on first use.
TEST(PythonSources, EveryOneCompiles)
{
    std::vector<std::filesystem::path> sources;
    for (const char *library : {"pmr_0", "pmr_dui", "pmr_app_tintara"})
        for (const auto &entry :
             std::filesystem::directory_iterator(std::filesystem::path(PMR_SOURCE_DIR) / library))
            if (entry.path().extension() == ".py")
                sources.push_back(entry.path());
    // Without a file the loop below would pass having checked nothing.
    ASSERT_FALSE(sources.empty());
    const rt::GilLock lock;
    for (const std::filesystem::path &source : sources) {
        // Names the file in a failure message.
        SCOPED_TRACE(source.string());
        const std::string text = pmr_0::read_utf8(source);
        EXPECT_NO_THROW(rt::compile_source(text, source.string()));
    }
}

} // namespace
