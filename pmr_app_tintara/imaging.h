#pragma once

// The photo pipeline: which files are photos, listing a folder's photos, opening a photo,
// reduced copies, applying a look at a strength, and exporting a photo with a look. Stateless:
// every function may run on any thread at the same time. Images are never changed in place;
// a result that is the caller's own input (apply_look without effect) must stay read-only.

#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/lut_filter.h>
#include <pmr_app_tintara/rgb_image.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pmr_app_tintara {

// File suffixes of photos, lower case, with the dot.
inline constexpr std::array<std::string_view, 5> PHOTO_SUFFIXES = {".jpg", ".jpeg", ".png", ".tif",
                                                                   ".tiff"};
// JPEG quality of exports (1 to 100).
inline constexpr int JPEG_QUALITY = 92;

struct ExportFormat
{
    std::string_view suffix;      // file suffix, without the dot
    std::string_view format_name; // the image format handed to the image layer
};

// Export choices in the order shown: the name shown to the user, then its format.
inline constexpr std::array<std::pair<std::string_view, ExportFormat>, 2> EXPORT_FORMATS = {{
    {"JPEG", {"jpg", "JPEG"}},
    {"PNG", {"png", "PNG"}},
}};

// One opened photo: upright 8-bit RGB at full size, and the embedded ICC profile exactly as
// read from the file (no value when the file has none).
struct Photo
{
    RgbImagePtr image;
    std::optional<std::vector<std::uint8_t>> icc_profile;
};

// A look's filter; a null pointer means no look.
using LutFilterPtr = std::shared_ptr<const LutFilter>;

// True when the suffix of the last component, in lower case, is one of PHOTO_SUFFIXES. The
// suffix starts at the name's last dot unless that dot is its first or last character. The file
// is not looked at.
bool is_photo(const std::filesystem::path &path);

// The regular files (symbolic links by their target) directly in `folder` that are photos,
// sorted by their names in lower case. Throws pmr_0::IoError when the folder cannot be listed.
std::vector<std::filesystem::path> photos_in_folder(const std::filesystem::path &folder);

// Opens a JPEG, PNG or TIFF file (by content), EXIF orientation applied, as 8-bit RGB, with its
// ICC profile; the file is closed on return. Throws pmr_0::IoError when the file is missing,
// unreadable, not a regular file, not such an image, cut short or damaged, or larger than
// MAX_IMAGE_PIXELS (see decode_image() in image_file.h).
Photo open_photo(const std::filesystem::path &path);

// make_preview(open_photo(path).image, max_side) in size, but decoded already reduced where the
// decoder can shrink on load, which is much faster for large JPEGs. For the load task; exports
// use open_photo.
RgbImagePtr open_preview(const std::filesystem::path &path, int max_side);

// A new copy that fits in max_side × max_side: unchanged in size when it fits (never enlarged),
// else the longer side becomes max_side and the other keeps the ratio as closely as whole pixels
// allow (at least 1); Lanczos resampling.
RgbImagePtr make_preview(const RgbImage &image, int max_side);

// The image with the look applied at `strength` (0 to 1): the input object itself without a
// filter or at strength <= 0; the filtered image at strength >= 1; in between, per channel
// input × (1 − strength) + filtered × strength.
RgbImagePtr apply_look(const RgbImagePtr &image, const LutFilterPtr &lut, double strength);

// The export file name: the stem, then (with a filter) "_" and the look title with every space
// and every character the platform forbids in a file name made "_" (on Linux "/" and NUL; on
// Windows also \ : * ? " < > | and the control characters), then "." and the suffix.
std::string export_file_name(const std::filesystem::path &source, bool has_look,
                             const std::string &look_title, std::string_view suffix);

// The path export_photo() writes `source` to: export_file_name() with the suffix of
// format_name, in `folder`. Throws pmr_0::KeyError for an unknown format_name.
std::filesystem::path export_target(const std::filesystem::path &source, bool has_look,
                                    const std::string &look_title,
                                    const std::filesystem::path &folder,
                                    const std::string &format_name);

// Opens `source` at full size, applies the look at `strength` and writes it into `folder` under
// export_file_name() as format_name ("JPEG" at JPEG_QUALITY, or "PNG"); returns the path written.
// The file carries the source's ICC profile when it has one that describes RGB data (a grey or CMYK
// profile does not fit the RGB pixels written), the resolution the source states (none where it
// states none), and no other metadata. An earlier file of that name is replaced only once the new
// one is complete. Throws pmr_0::KeyError for an unknown format_name (before touching any file),
// pmr_0::ValueError when the target is the source photo itself (nothing is written), and
// pmr_0::IoError for a source that cannot be opened or a file that cannot be written.
std::filesystem::path export_photo(const std::filesystem::path &source, const LutFilterPtr &lut,
                                   const std::string &look_title, double strength,
                                   const std::filesystem::path &folder,
                                   const std::string &format_name);

// export_photo() but for its last step: the photo is written completely, under a temporary
// name beside its target (the PendingFile's target()), and takes the target's place only when
// the caller commits it. `encoder_threads` > 0: the encoder gives the look to the rows in that
// many threads (for a caller writing several photos at once), else in as many as
// convert_image() takes. Throws as export_photo() does.
PendingFile prepare_export(const std::filesystem::path &source, const LutFilterPtr &lut,
                           const std::string &look_title, double strength,
                           const std::filesystem::path &folder, const std::string &format_name,
                           int encoder_threads = 0);

// prepare_export() of the photo opened as `source` (see OpenedPhoto), which is read and closed:
// for a caller that told its memory from the photo before.
PendingFile prepare_export(OpenedPhoto source, const LutFilterPtr &lut,
                           const std::string &look_title, double strength,
                           const std::filesystem::path &folder, const std::string &format_name,
                           int encoder_threads = 0);

} // namespace pmr_app_tintara
