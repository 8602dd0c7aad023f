// Any bytes as a photo file: opened at full size and as a preview at the load task's sides.
// Only input/output and value errors may come out, and nothing may abort or hang.

#include <pmr_app_tintara/imaging.h>
#include <pmr_app_tintara/workers.h>

#include <pmr_0/errors.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    namespace fs = std::filesystem;
    using namespace pmr_app_tintara;
    static const fs::path file =
        fs::temp_directory_path() / ("pmr_photo_fuzz_" + std::to_string(::getpid()) + ".jpg");
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
    try {
        open_photo(file);
    } catch (const pmr_0::IoError &) {
    } catch (const pmr_0::ValueError &) {
    }
    for (const int side : {PREVIEW_MAX_SIDE, PHOTO_ICON_SIDE}) {
        try {
            make_preview(*open_preview(file, side), PHOTO_ICON_SIDE);
        } catch (const pmr_0::IoError &) {
        } catch (const pmr_0::ValueError &) {
        }
    }
    return 0;
}
