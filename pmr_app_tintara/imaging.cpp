#include <pmr_app_tintara/imaging.h>

#include <pmr_app_tintara/file_identity.h>
#include <pmr_app_tintara/image_file.h>

#include <pmr_0/errors.h>
#include <pmr_0/utf8_paths.h>

#include <QString>

#include <algorithm>
#include <system_error>

namespace pmr_app_tintara {

namespace {

constexpr char REPLACES_SOURCE[] = "the export would replace the source photo";

std::string last_component(const std::filesystem::path &path)
{
    if (!path.has_filename() && path.has_relative_path())
        return pmr_0::utf8_of(path.parent_path().filename()); // "photo.jpg/" names photo.jpg
    return pmr_0::utf8_of(path.filename());
}

// Where the suffix of `name` starts, or npos when the name has none.
std::size_t suffix_start(const std::string &name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return std::string::npos;
    return dot;
}

std::string ascii_lower(std::string text)
{
    // Bytes of multi-byte UTF-8 sequences are >= 0x80 and stay; no suffix holds such letters.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// The characters of a look title that the export name does not keep: the space, and what the
// platform forbids in a file name (a UTF-8 byte of another character is never one of them).
bool replaced_in_file_name(unsigned char c)
{
#ifdef Q_OS_WIN
    return c < 0x20 || c == ' ' || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
           c == '"' || c == '<' || c == '>' || c == '|';
#else
    return c == '\0' || c == ' ' || c == '/';
#endif
}

// The text's code points in order; a lone surrogate, the form in which a name keeps a byte that
// is no UTF-8, counts as the code point of its own value.
std::u32string code_points(const QString &text)
{
    std::u32string points;
    points.reserve(std::size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            points += QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        } else {
            points += text[i].unicode();
        }
    }
    return points;
}

const ExportFormat &export_format(const std::string &name)
{
    for (const auto &[key, format] : EXPORT_FORMATS)
        if (key == name)
            return format;
    throw pmr_0::KeyError("'" + name + "'");
}

std::filesystem::path target_of(const std::filesystem::path &source, bool has_look,
                                const std::string &look_title, const std::filesystem::path &folder,
                                const ExportFormat &format)
{
    return folder /
           pmr_0::path_from_utf8(export_file_name(source, has_look, look_title, format.suffix));
}

} // namespace

bool is_photo(const std::filesystem::path &path)
{
    const std::string name = last_component(path);
    const std::size_t dot = suffix_start(name);
    if (dot == std::string::npos)
        return false;
    const std::string suffix = ascii_lower(name.substr(dot));
    return std::find(PHOTO_SUFFIXES.begin(), PHOTO_SUFFIXES.end(), suffix) != PHOTO_SUFFIXES.end();
}

std::vector<std::filesystem::path> photos_in_folder(const std::filesystem::path &folder)
{
    struct Entry
    {
        std::u32string key;
        std::u32string name;
        std::filesystem::path path;
    };
    std::vector<Entry> found;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    const std::filesystem::directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code ignored; // an entry that vanished or cannot be examined is not listed
        if (!it->is_regular_file(ignored) || !is_photo(it->path()))
            continue;
        const QString name = pmr_0::qstring_of(it->path().filename());
        found.push_back({code_points(name.toLower()), code_points(name), it->path()});
    }
    if (error)
        throw pmr_0::IoError(error.message() + ": '" + pmr_0::utf8_of(folder) + "'");
    std::sort(found.begin(), found.end(), [](const Entry &a, const Entry &b) {
        return a.key != b.key ? a.key < b.key : a.name < b.name;
    });
    std::vector<std::filesystem::path> paths;
    paths.reserve(found.size());
    for (Entry &entry : found)
        paths.push_back(std::move(entry.path));
    return paths;
}

Photo open_photo(const std::filesystem::path &path)
{
    DecodedImage decoded = decode_image(path);
    return Photo{std::move(decoded.image), std::move(decoded.icc_profile)};
}

RgbImagePtr open_preview(const std::filesystem::path &path, int max_side)
{
    if (max_side <= 0)
        throw pmr_0::ValueError("The largest side must be positive.");
    return decode_image(path, max_side).image;
}

RgbImagePtr make_preview(const RgbImage &image, int max_side)
{
    const ImageSize size = fit_size({image.width(), image.height()}, max_side);
    if (size == ImageSize{image.width(), image.height()})
        return RgbImage::from_bytes(image.width(), image.height(), image.bytes());
    return resize_image(image, size);
}

namespace {

enum class LookStep { None, Full, Blend };

LookStep look_step(const LutFilterPtr &lut, double strength)
{
    if (!lut || !(strength > 0.0)) // a NaN strength counts as none
        return LookStep::None;
    return strength >= 1.0 ? LookStep::Full : LookStep::Blend;
}

// Whether an ICC profile describes RGB data (its header's colour space is "RGB "). The export
// writes RGB pixels, so a grey or CMYK profile of the source would misstate their colours.
bool describes_rgb(std::span<const std::uint8_t> icc_profile)
{
    constexpr std::size_t COLOR_SPACE_AT = 16;
    static constexpr std::uint8_t RGB[] = {'R', 'G', 'B', ' '};
    return icc_profile.size() >= COLOR_SPACE_AT + sizeof RGB &&
           std::equal(std::begin(RGB), std::end(RGB), icc_profile.begin() + COLOR_SPACE_AT);
}

} // namespace

RgbImagePtr apply_look(const RgbImagePtr &image, const LutFilterPtr &lut, double strength)
{
    const LookStep step = look_step(lut, strength);
    if (step == LookStep::None)
        return image;
    if (!image)
        throw pmr_0::ValueError("No image to apply the look to.");
    return step == LookStep::Full ? lut->apply(*image) : lut->apply_blended(*image, strength);
}

std::string export_file_name(const std::filesystem::path &source, bool has_look,
                             const std::string &look_title, std::string_view suffix)
{
    const std::string name = last_component(source);
    std::string file = name.substr(0, suffix_start(name));
    if (has_look) {
        file += '_';
        for (const char c : look_title)
            file += replaced_in_file_name(static_cast<unsigned char>(c)) ? '_' : c;
    }
    file += '.';
    file += suffix;
    return file;
}

std::filesystem::path export_target(const std::filesystem::path &source, bool has_look,
                                    const std::string &look_title,
                                    const std::filesystem::path &folder,
                                    const std::string &format_name)
{
    return target_of(source, has_look, look_title, folder, export_format(format_name));
}

std::filesystem::path export_photo(const std::filesystem::path &source, const LutFilterPtr &lut,
                                   const std::string &look_title, double strength,
                                   const std::filesystem::path &folder,
                                   const std::string &format_name)
{
    PendingFile file = prepare_export(source, lut, look_title, strength, folder, format_name);
    file.commit();
    return file.target();
}

namespace {

// prepare_export() up to the conversion, which `convert` makes of the target, its format and the
// look: the photo is opened once the target is known to be another file.
template<typename Convert>
PendingFile exported(const std::filesystem::path &source, const LutFilterPtr &lut,
                     const std::string &look_title, double strength,
                     const std::filesystem::path &folder, const std::string &format_name,
                     Convert &&convert)
{
    const ExportFormat &format = export_format(format_name);
    const std::filesystem::path target = target_of(source, bool(lut), look_title, folder, format);

    // The same file however spelled: links, "." and "..", letter case where the file system
    // ignores it.
    std::error_code missing;
    if (std::filesystem::exists(source, missing) && same_file(source, target))
        throw pmr_0::ValueError(REPLACES_SOURCE);

    // The look works on each pixel alone, so it is given to the rows on their way from the
    // decoder to the encoder, which turns the photo upright.
    const LookStep step = look_step(lut, strength);
    const double amount = step == LookStep::Full ? 1.0 : strength;
    PixelFilter look;
    if (step != LookStep::None)
        look = [&lut, amount](const std::uint8_t *from, std::uint8_t *to, std::size_t pixels) {
            lut->apply_pixels(from, to, pixels, amount);
        };
    return convert(target, format.format_name == "JPEG" ? ImageFormat::Jpeg : ImageFormat::Png,
                   look);
}

} // namespace

PendingFile prepare_export(const std::filesystem::path &source, const LutFilterPtr &lut,
                           const std::string &look_title, double strength,
                           const std::filesystem::path &folder, const std::string &format_name,
                           int encoder_threads)
{
    return exported(
        source, lut, look_title, strength, folder, format_name,
        [&](const std::filesystem::path &target, ImageFormat format, const PixelFilter &look) {
            return convert_image(source, target, format, JPEG_QUALITY, look, describes_rgb,
                                 encoder_threads);
        });
}

PendingFile prepare_export(OpenedPhoto source, const LutFilterPtr &lut,
                           const std::string &look_title, double strength,
                           const std::filesystem::path &folder, const std::string &format_name,
                           int encoder_threads)
{
    const std::filesystem::path path = source.path();
    return exported(
        path, lut, look_title, strength, folder, format_name,
        [&](const std::filesystem::path &target, ImageFormat format, const PixelFilter &look) {
            return convert_image(std::move(source), target, format, JPEG_QUALITY, look,
                                 describes_rgb, encoder_threads);
        });
}

} // namespace pmr_app_tintara
