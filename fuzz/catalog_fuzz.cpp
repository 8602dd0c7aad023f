// load_catalog on any pack.json: it must never fail, whatever the index holds. The index names
// look files that exist (a.cube) and that do not.

#include <pmr_app_tintara/catalog.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path &root()
{
    static const fs::path folder = [] {
        const fs::path path =
            fs::temp_directory_path() / ("pmr_catalog_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(path / "free");
        std::ofstream(path / "free" / "a.cube") << "LUT_3D_SIZE 2\n";
        return path;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::ofstream(root() / "free" / "pack.json", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
    for (const pmr_app_tintara::Pack &pack : pmr_app_tintara::load_catalog(root()))
        for (const auto &look : pack.looks)
            (void)look->key();
    return 0;
}
