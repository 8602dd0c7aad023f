#include <pmr_app_tintara/image_file.h>

#include <pmr_app_tintara/jpeg_pixels.h>
#include <pmr_app_tintara/row_ring.h>
#include <pmr_app_tintara/worker_pool.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/file_descriptor.h>
#include <pmr_0/log_category.h>
#include <pmr_0/utf8_paths.h>

#include <QtGlobal>

#include <vips/vips8>
// After vips8, which it needs, and not part of it.
#include <vips/vector.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pmr_app_tintara {

namespace {

// Where libvips's own messages go (QT_LOGGING_RULES="pmr_app_tintara.image_file.info=true").
PMR_LOGGING_CATEGORY(LOGGER, "pmr_app_tintara.image_file")

using pmr_0::IoError;
using vips::VImage;

#ifdef __GLIBC__
// Allocations of at least this many bytes are mapped, and unmapped when freed.
constexpr int MMAPPED_BYTES = 1 << 20;
#endif

// libvips's own warnings (a tile that failed to decode, data that ran short) name no file and
// repeat what the failing call reports itself: they are information of our log, which the
// default rules do not show, rather than lines on standard error.
void log_image_library(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer)
{
    qCInfo(LOGGER, "%s: %s", domain ? domain : "", message ? message : "");
}

// libvips is started once per process, by whichever thread needs it first. Its operation cache
// is switched off: every result here is copied into an RgbImage at once, and a cached loader
// would keep a whole decoded photo (and its file) alive after the call.
//
// libvips sizes the buffers of every pipeline (a loader's cache of rows, an encoder's two write
// buffers) by its default thread count, whatever the threads the pipeline itself runs: at one
// per hardware thread, a photo streamed from its decoder to its encoder would hold some 25 MB of
// them. Each pipeline here says how many threads it runs (with_threads()), so the default is 1,
// which keeps those buffers at their smallest, a few MB, and more photos of a run fit at once.
void ensure_vips()
{
    static const bool started = [] {
        // Before the start, which may warn too; a handler that libvips itself installs later
        // (VIPS_WARNING set: silence) comes first.
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          &log_image_library, nullptr);
        if (VIPS_INIT("pmr_app_tintara") != 0)
            throw pmr_0::RuntimeError("The image library cannot be started.");
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        vips_concurrency_set(1);
        // The vector code compiles programs at run time for some operations (the resampling
        // of previews among them), and freeing such programs in several threads at once
        // corrupts the heap. The plain C paths are as fast here.
        vips_vector_set_enabled(FALSE);
#ifdef __GLIBC__
        // Pixel buffers (rows on their way, libvips's write buffers) come and go by the megabyte
        // in many threads. glibc would raise its threshold for mapping allocations to the largest
        // freed, then keep such buffers in each thread's heap once freed, so that a long export
        // run would grow by them; a fixed threshold gives them back at once.
        mallopt(M_MMAP_THRESHOLD, MMAPPED_BYTES);
#endif
        return true;
    }();
    (void)started;
}

std::string display(const std::filesystem::path &path)
{
    return pmr_0::utf8_of(path);
}

// The first line of a libvips error text, which names the failing step.
std::string first_line(const char *text)
{
    std::string_view view(text ? text : "");
    while (!view.empty() && (view.front() == '\n' || view.front() == ' '))
        view.remove_prefix(1);
    view = view.substr(0, view.find('\n'));
    return view.empty() ? std::string("unknown error") : std::string(view);
}

std::string os_error(int code, const std::filesystem::path &path)
{
    return std::generic_category().message(code) + ": '" + display(path) + "'";
}

// Thrown by PhotoFile::check_unchanged() for a file to be read once more.
struct ReadAgain
{};

// set_photo_opened_for_tests()'s function.
struct OpenedForTests
{
    std::mutex mutex;
    std::function<void(const std::filesystem::path &)> opened;
};

OpenedForTests &opened_for_tests()
{
    static OpenedForTests slot;
    return slot;
}

// A photo file open for reading, refused with IoError unless it is a regular file (symbolic
// links followed): a FIFO would block the open, and a device such as /dev/zero would be read
// forever. The type is checked on the opened descriptor, so nothing can be swapped in between
// the check and the decoding; the open itself does not block. Every part of the photo is read
// through this one descriptor, never by its name again.
//
// Its state (which file, size, times) is taken when it is opened, before anything is read, so
// that a decode can tell whether another program wrote to the file meanwhile: a file rewritten
// in place while it is read gives part of the old bytes and part of the new, neither picture.
// (A rename over the photo is harmless: the descriptor still reads the file it opened.)
class PhotoFile
{
public:
    explicit PhotoFile(const std::filesystem::path &path)
        : _path(path)
    {
        // Checked by name first, so that a FIFO or a device is not even opened.
        std::error_code error;
        const auto status = std::filesystem::status(path, error);
        if (!std::filesystem::exists(status))
            throw IoError(os_error(error ? error.value() : ENOENT, path));
        if (!std::filesystem::is_regular_file(status))
            throw refusal(std::filesystem::is_directory(status), path);
#ifdef Q_OS_WIN
        _fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
#else
        _fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
        if (_fd < 0)
            throw IoError(os_error(errno, path));
        int code = 0;
        const pmr_0::DescriptorType type = pmr_0::descriptor_type(_fd, code);
        if (type != pmr_0::DescriptorType::REGULAR) {
            pmr_0::close_descriptor(_fd);
            throw type == pmr_0::DescriptorType::UNKNOWN
                ? IoError(os_error(code, path))
                : refusal(type == pmr_0::DescriptorType::DIRECTORY, path);
        }
        bool settled = false;
        try {
            settled = settled_state(code);
        } catch (...) {
            pmr_0::close_descriptor(_fd);
            throw;
        }
        if (!settled) {
            pmr_0::close_descriptor(_fd);
            throw IoError(os_error(code, path));
        }
        // Reads of a regular file wait for the disk either way; the flag was for the open.
        pmr_0::set_blocking(_fd);
        tell_opened();
    }
    ~PhotoFile()
    {
        pmr_0::close_descriptor(_fd);
    }
    PhotoFile(const PhotoFile &) = delete;
    PhotoFile &operator=(const PhotoFile &) = delete;

    // A libvips source on a copy of the descriptor: it reads this very file and never opens
    // the path again.
    vips::VSource source() const
    {
        return vips::VSource::new_from_descriptor(_fd);
    }

    int descriptor() const
    {
        return _fd;
    }

    // Up to into.size() bytes from `offset`, fewer at the end of the file: the count. Throws
    // IoError naming the file.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const
    {
        const long long got = pmr_0::read_at(_fd, offset, into.data(), into.size());
        if (got < 0)
            throw IoError(os_error(errno, _path));
        return std::size_t(got);
    }

    // After the last row of a decode, or after a failed one: throws IoError when the file changed
    // while it was read. A name given or taken (another file renamed over this one, a link) sets
    // the change time too but leaves the bytes read as they were. Where only the change time
    // moved otherwise (a name given and taken back, the file's mode, an extended attribute), its
    // bytes are most likely as they were too, but a write that set the modification time back
    // looks the same: the first time, ReadAgain asks the caller to read the file once more,
    // from its start, after read_again().
    void check_unchanged() const
    {
        pmr_0::DescriptorState now;
        int code = 0;
        if (!pmr_0::descriptor_state(_fd, now, code))
            throw changed_error();
        if (now.links != _opened.links) {
            now.changed_ns = _opened.changed_ns;
            now.links = _opened.links;
        }
        if (now == _opened)
            return;
        const bool metadata_only = now.device == _opened.device && now.inode == _opened.inode &&
                                   now.size == _opened.size &&
                                   now.modified_ns == _opened.modified_ns;
        if (!metadata_only || _read_again)
            throw changed_error();
        throw ReadAgain();
    }

    // Takes the file's state anew, as at the opening, for a second and last read from its start.
    void read_again()
    {
        _read_again = true;
        int code = 0;
        if (!settled_state(code))
            throw IoError(os_error(code, _path));
#ifdef Q_OS_WIN
        ::_lseeki64(_fd, 0, SEEK_SET);
#else
        ::lseek(_fd, 0, SEEK_SET); // for a new source on the descriptor, which shares the offset
#endif
        tell_opened();
    }

    IoError changed_error() const
    {
        vips_error_clear();
        return IoError("cannot decode '" + display(_path) +
                       "': the file changed while it was read");
    }

    const std::filesystem::path &path() const
    {
        return _path;
    }

private:
    // A file's times are set when a write to it begins, before its bytes are in place: a write
    // under way when the file is opened could still mix its bytes into what is read, with no
    // later change of state to show it. So a file changed lately is first given time to settle
    // (settle_wait()), its state taken again after, a few times at most: with times of whole
    // seconds, a file that never settles fails, as a later change could not be seen; with finer
    // times the decode still fails should it change afterwards. False when fstat() failed
    // (`error`).
    bool settled_state(int &error)
    {
        constexpr int MOST_WAITS = 10;
        constexpr int MOST_COARSE_WAITS = 3;
        for (int wait = 0;; ++wait) {
            if (!pmr_0::descriptor_state(_fd, _opened, error))
                return false;
            const std::chrono::nanoseconds left =
                detail::settle_wait(_opened.modified_ns, _opened.changed_ns,
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch()));
            if (left <= std::chrono::nanoseconds(0))
                return true;
            // Only coarse times wait longer than SETTLE_TIME.
            if (left > detail::SETTLE_TIME && wait == MOST_COARSE_WAITS)
                throw changed_error();
            if (wait == MOST_WAITS)
                return true;
            std::this_thread::sleep_for(left);
        }
    }

    void tell_opened() const
    {
        std::function<void(const std::filesystem::path &)> opened;
        {
            OpenedForTests &slot = opened_for_tests();
            const std::lock_guard lock(slot.mutex);
            opened = slot.opened;
        }
        if (opened)
            opened(_path);
    }

    static IoError refusal(bool directory, const std::filesystem::path &path)
    {
        return IoError(directory ? os_error(EISDIR, path)
                                 : "not a regular file: '" + display(path) + "'");
    }

    std::filesystem::path _path;
    int _fd = -1;
    pmr_0::DescriptorState _opened;
    bool _read_again = false;
};

enum class Loader { Jpeg, Png, Tiff };

std::optional<Loader> loader_of(const vips::VSource &source)
{
    const char *name = vips_foreign_find_load_source(source.get_source());
    vips_error_clear();
    const std::string_view found(name ? name : "");
    if (found == "VipsForeignLoadJpegSource")
        return Loader::Jpeg;
    if (found == "VipsForeignLoadPngSource")
        return Loader::Png;
    if (found == "VipsForeignLoadTiffSource")
        return Loader::Tiff;
    return std::nullopt; // other formats libvips knows are not photos here
}

// A decoder that meets a cut file or damaged data fails instead of inventing the missing pixels.
// The JPEG decoder reports damaged data (a bad Huffman code, a marker inside the scan) only as
// warnings. So JPEG fails on warnings (its pixels come from JpegPixels, which does so up to the end
// of the image). PNG and TIFF fail on their decoders' errors, since their warnings also cover
// harmless things such as tags a reader does not know.
VipsFailOn fail_on(Loader loader)
{
    return loader == Loader::Jpeg ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_ERROR;
}

VImage load(Loader loader, const vips::VSource &source, VipsAccess access, int shrink)
{
    vips::VOption *options =
        VImage::option()->set("access", access)->set("fail_on", fail_on(loader));
    switch (loader) {
    case Loader::Jpeg:
        return VImage::jpegload_source(source, options->set("shrink", shrink));
    case Loader::Png:
        return VImage::pngload_source(source, options);
    case Loader::Tiff:
        break;
    }
    return VImage::tiffload_source(source, options);
}

// The photo's loader and its header (no pixel decoded yet). Throws IoError for a file that is
// not a photo here, vips::VError when the header cannot be read.
std::pair<Loader, VImage> read_header(const vips::VSource &source,
                                      const std::filesystem::path &path)
{
    const std::optional<Loader> loader = loader_of(source);
    if (!loader)
        throw IoError("not a recognised image file: '" + display(path) + "'");
    return {*loader, load(*loader, source, VIPS_ACCESS_SEQUENTIAL, 1)};
}

// After a failed decode. libvips keeps one error text for the whole process, into which every
// thread that decodes writes and which each clears: while photos are decoded at the same time,
// its words may be those of another photo. The reason given is therefore this one of ours; where
// the file changed while it was read, that is the reason.
[[noreturn]] void throw_undecodable(const PhotoFile &file)
{
    file.check_unchanged();
    vips_error_clear();
    throw IoError("cannot decode '" + display(file.path()) +
                  "': the image data is damaged, incomplete or unsupported");
}

int orientation_of(const VImage &image)
{
    if (image.get_typeof(VIPS_META_ORIENTATION) == 0)
        return 1;
    const int value = image.get_int(VIPS_META_ORIENTATION);
    return value >= 1 && value <= 8 ? value : 1;
}

// The resolution a PNG file states in its pHYs chunk (per metre; a chunk that gives only the
// aspect ratio states none). The chunk stands before the image data, so little is read.
std::optional<Resolution> png_resolution(const PhotoFile &file)
{
    const auto big_endian = [](const std::uint8_t *b) {
        return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 |
               std::uint32_t(b[3]);
    };
    std::uint64_t at = 8; // the signature
    std::uint8_t head[8];
    while (file.read_at(at, head) == sizeof head) {
        const std::uint32_t length = big_endian(head);
        const std::string_view type(reinterpret_cast<const char *>(head + 4), 4);
        if (type == "IDAT" || type == "IEND")
            break;
        if (type == "pHYs" && length == 9) {
            std::uint8_t body[9];
            if (file.read_at(at + sizeof head, body) != sizeof body)
                break;
            const std::uint32_t x = big_endian(body), y = big_endian(body + 4);
            if (body[8] != 1 || x == 0 || y == 0) // 1: per metre
                break;
            return Resolution{x / 1000.0, y / 1000.0, false};
        }
        at += sizeof head + std::uint64_t(length) + 4; // the type and length, data, CRC
    }
    return std::nullopt;
}

// The resolution the file states. libvips gives every image one (72 dpi where the file states
// none); for JPEG (JFIF or EXIF) and TIFF the unit it reports shows that the file stated it.
std::optional<Resolution> resolution_of(const VImage &image, Loader loader, const PhotoFile &file)
{
    if (loader == Loader::Png)
        return png_resolution(file);
    if (image.get_typeof(VIPS_META_RESOLUTION_UNIT) == 0 || !(image.xres() > 0) ||
        !(image.yres() > 0))
        return std::nullopt;
    const std::string_view unit = image.get_string(VIPS_META_RESOLUTION_UNIT);
    return Resolution{image.xres(), image.yres(), unit == "cm"};
}

// Any colour space, bit depth and band count to 8-bit RGB; alpha and further bands dropped.
// Floating-point samples are linear light from 0 to 1: RGB ones come tagged as scRGB, which the
// conversion to sRGB scales to bytes; grey ones are made scRGB too, rather than cast to 0 or 1.
VImage to_rgb(VImage image)
{
    const bool floating =
        image.format() == VIPS_FORMAT_FLOAT || image.format() == VIPS_FORMAT_DOUBLE;
    if (floating && image.bands() <= 2) {
        const VImage grey = image.extract_band(0);
        image = grey.bandjoin(grey).bandjoin(grey).copy(
            VImage::option()->set("interpretation", VIPS_INTERPRETATION_scRGB));
    }
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
        vips_colourspace_issupported(image.get_image()))
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() == VIPS_FORMAT_USHORT)
        image = image >> 8;
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() > 3)
        image = image.extract_band(0, VImage::option()->set("n", 3));
    else if (image.bands() == 2)
        image = image.extract_band(0);
    if (image.bands() == 1)
        image = image.bandjoin(image).bandjoin(image);
    return image;
}

// The image computed by `threads` of libvips's threads (images made from it inherit that).
VImage with_threads(const VImage &image, int threads)
{
    VImage counted = image.copy();
    counted.set(VIPS_META_CONCURRENCY, threads);
    return counted;
}

// libvips's threads for a pipeline that has the machine to itself: one per hardware thread.
int all_threads()
{
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Computes the image into a new RgbImage, writing straight into its buffer, in all threads.
std::shared_ptr<RgbImage> materialise(const VImage &image)
{
    auto out = RgbImage::create(image.width(), image.height());
    VImage target(vips_image_new_from_memory(out->data(), out->byte_count(), out->width(),
                                             out->height(), 3, VIPS_FORMAT_UCHAR));
    if (!target.get_image() ||
        vips_image_write(with_threads(image, all_threads()).get_image(), target.get_image()) != 0)
        throw vips::VError();
    return out;
}

// Decodes `rows` rows of the image that `from` reads, from row `top`, into `into` (rows of the
// image's `width`, nothing between them), strip by strip in the calling thread. libvips's
// threaded write can lose the error of a strip that fails to decode, leaving that strip
// unwritten and reporting success (a cut TIFF then opens in some runs); in one thread every
// error is seen, so a damaged file fails every time, at its first bad strip: vips::VError.
void decode_rows(VipsRegion *from, int width, int top, int rows, std::uint8_t *into)
{
    VImage target(vips_image_new_from_memory(into, std::size_t(width) * 3 * std::size_t(rows),
                                             width, rows, 3, VIPS_FORMAT_UCHAR));
    const std::unique_ptr<VipsRegion, void (*)(void *)> to(
        target.get_image() ? vips_region_new(target.get_image()) : nullptr, g_object_unref);
    const VipsRect whole{0, 0, width, rows};
    if (!to || vips_region_image(to.get(), &whole) != 0)
        throw vips::VError();
    for (int y = 0; y < rows; y += STRIP_ROWS) {
        VipsRect strip{0, top + y, width, std::min(STRIP_ROWS, rows - y)};
        if (vips_region_prepare_to(from, to.get(), &strip, 0, y) != 0)
            throw vips::VError();
    }
}

// Decodes into a new RgbImage in the calling thread, as decode_rows() does.
std::shared_ptr<RgbImage> decode_pixels(const VImage &image)
{
    auto out = RgbImage::create(image.width(), image.height());
    const std::unique_ptr<VipsRegion, void (*)(void *)> from(vips_region_new(image.get_image()),
                                                             g_object_unref);
    if (!from)
        throw vips::VError();
    decode_rows(from.get(), out->width(), 0, out->height(), out->data());
    return out;
}

// The image for libvips, computed from it in all threads.
VImage wrap(const RgbImage &image)
{
    // libvips only reads this memory; the image outlives every use of the wrapper.
    VImage wrapped =
        VImage::new_from_memory(const_cast<std::uint8_t *>(image.data()), image.byte_count(),
                                image.width(), image.height(), 3, VIPS_FORMAT_UCHAR);
    return with_threads(
        wrapped.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
        all_threads());
}

// The image turned by an EXIF orientation (2 to 8); random access, so from memory only.
VImage oriented(const VImage &image, int orientation)
{
    VImage tagged = image.copy();
    tagged.set(VIPS_META_ORIENTATION, orientation);
    return tagged.autorot();
}

// Lanczos resampling to exactly `size`. For large reductions a box shrink by a whole factor
// comes first, leaving at least a factor of 2 to the Lanczos kernel, which keeps it from
// spanning hundreds of input pixels per output pixel.
VImage resized(VImage image, ImageSize size)
{
    const int shrink_x = std::max(1, image.width() / size.width / 2);
    const int shrink_y = std::max(1, image.height() / size.height / 2);
    if (shrink_x > 1 || shrink_y > 1)
        image = image.shrink(shrink_x, shrink_y);
    VImage out = image.resize(double(size.width) / image.width(),
                              VImage::option()
                                  ->set("vscale", double(size.height) / image.height())
                                  ->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (out.width() != size.width || out.height() != size.height)
        out = out.embed(0, 0, size.width, size.height,
                        VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return out;
}

// The side scaled by the same factor as `longer` to `max_side`, rounded to whichever neighbour
// keeps the width-to-height ratio closer. `ratio_is_linear`: the scaled side is the width, so
// the ratio grows with it; otherwise it is the height and the ratio is max_side / side.
int scaled_side(long long other, long long longer, long long max_side, bool ratio_is_linear)
{
    const long long product = other * max_side;
    const long long down = product / longer;
    const long long rest = product % longer; // the exact side is down + rest / longer
    if (rest == 0)
        return int(std::max(down, 1LL));
    bool keep_down;
    if (ratio_is_linear)
        keep_down = 2 * rest <= longer;
    else // compare (x - down) / down with (down + 1 - x) / (down + 1), x the exact side
        keep_down = down > 0 && rest * (2 * down + 1) <= down * longer;
    return int(std::max(keep_down ? down : down + 1, 1LL));
}

using Bytes = std::vector<std::uint8_t>;

void put_u16(Bytes &out, std::size_t value)
{
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value & 0xff));
}

// A JFIF header (APP0) stating the resolution per inch, or per centimetre where the source
// stated it so.
Bytes jfif_segment(const Resolution &resolution)
{
    const double per_unit = resolution.per_cm ? 10.0 : 25.4;
    const auto density = [&](double per_mm) {
        return std::size_t(std::clamp(std::lround(per_mm * per_unit), 1L, 65535L));
    };
    Bytes out = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01};
    out.push_back(resolution.per_cm ? 2 : 1);
    put_u16(out, density(resolution.x_per_mm));
    put_u16(out, density(resolution.y_per_mm));
    out.insert(out.end(), {0x00, 0x00}); // no thumbnail
    return out;
}

// The ICC profile as the APP2 segments of a JPEG: "ICC_PROFILE", a NUL, the segment's number
// from 1 and the count, then up to 65519 bytes of the profile each.
Bytes icc_segments(std::span<const std::uint8_t> profile, const std::filesystem::path &path)
{
    constexpr std::size_t MAX_CHUNK = 65535 - 2 - 14;
    const std::size_t count = (profile.size() + MAX_CHUNK - 1) / MAX_CHUNK;
    if (count > 255)
        throw IoError("cannot write '" + display(path) + "': the ICC profile is too large");
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto chunk =
            profile.subspan(i * MAX_CHUNK, std::min(MAX_CHUNK, profile.size() - i * MAX_CHUNK));
        out.insert(out.end(), {0xFF, 0xE2});
        put_u16(out, 2 + 14 + chunk.size());
        const std::string_view tag("ICC_PROFILE\0", 12);
        out.insert(out.end(), tag.begin(), tag.end());
        out.push_back(std::uint8_t(i + 1));
        out.push_back(std::uint8_t(count));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// Where an encoder's bytes go, in order. Throws IoError when they cannot be written.
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

// A libvips target handing what an encoder writes to a ByteSink as it comes. The sink's error
// ends the encoding, is kept, and is thrown again by rethrow_failure() in the caller's thread.
class EncoderTarget
{
public:
    explicit EncoderTarget(const ByteSink &put)
        : _put(put)
        , _target(vips_target_custom_new())
    {
        if (!_target)
            throw vips::VError();
        g_signal_connect(_target, "write", G_CALLBACK(&EncoderTarget::on_write), this);
    }
    ~EncoderTarget() { g_object_unref(_target); }
    EncoderTarget(const EncoderTarget &) = delete;
    EncoderTarget &operator=(const EncoderTarget &) = delete;

    VipsTarget *get() const { return VIPS_TARGET(_target); }

    void rethrow_failure() const
    {
        if (_failure)
            std::rethrow_exception(_failure);
    }

private:
    // Called by libvips, in whichever of its threads writes: nothing may leave it.
    static gint64 on_write(VipsTargetCustom *, const void *data, gint64 length, EncoderTarget *self)
    {
        const auto keep_failure = [self](const std::exception *error) {
            if (dynamic_cast<const IoError *>(error))
                self->_failure = std::current_exception(); // NoSpaceError stays one
            else if (const auto *own = dynamic_cast<const pmr_0::Error *>(error))
                self->_failure = std::make_exception_ptr(IoError(own->message()));
            else
                self->_failure =
                    std::make_exception_ptr(IoError(error ? error->what() : "unknown exception"));
        };
        const bool written = pmr_0::guarded(pmr_0::GuardReport::custom(keep_failure), [&] {
            self->_put({static_cast<const std::uint8_t *>(data), std::size_t(length)});
        });
        return written ? length : -1;
    }

    const ByteSink &_put;
    VipsTargetCustom *_target;
    std::exception_ptr _failure;
};

// Writes the JPEG as the encoder makes it: libvips encodes the pixels with no metadata of its own
// (it would add EXIF whose colour space and resolution need not match); after its start of
// image come the JFIF header where there is a resolution and the profile.
void write_jpeg(const VImage &image, int quality, std::span<const std::uint8_t> icc_profile,
                const std::optional<Resolution> &resolution, const std::filesystem::path &path,
                const ByteSink &put)
{
    const std::string no_image =
        "cannot write '" + display(path) + "': the JPEG encoder wrote no image";
    Bytes head; // the start of image, then the segments of ours
    bool started = false;
    const ByteSink after_start = [&](std::span<const std::uint8_t> bytes) {
        if (!started) {
            const std::size_t take = std::min(bytes.size(), 2 - head.size());
            head.insert(head.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(take));
            bytes = bytes.subspan(take);
            if (head.size() < 2)
                return;
            if (head[0] != 0xFF || head[1] != 0xD8)
                throw IoError(no_image);
            if (resolution) {
                const Bytes jfif = jfif_segment(*resolution);
                head.insert(head.end(), jfif.begin(), jfif.end());
            }
            if (!icc_profile.empty()) {
                const Bytes icc = icc_segments(icc_profile, path);
                head.insert(head.end(), icc.begin(), icc.end());
            }
            put(head);
            started = true;
        }
        if (!bytes.empty())
            put(bytes);
    };
    const EncoderTarget target(after_start);
    if (vips_jpegsave_target(image.get_image(), target.get(), "Q", quality, "strip", TRUE,
                             nullptr) != 0) {
        target.rethrow_failure();
        throw vips::VError();
    }
    target.rethrow_failure();
    if (!started)
        throw IoError(no_image);
}

// Writes the PNG as the encoder makes it. libvips states the image's resolution in a pHYs chunk
// always; without a resolution to state, that chunk is left out. It stands before the image
// data, so only the chunks up to the first IDAT are held back until it has been found.
void write_png(VImage image, std::span<const std::uint8_t> icc_profile,
               const std::optional<Resolution> &resolution, const ByteSink &put)
{
    if (resolution)
        image = image.copy(
            VImage::option()->set("xres", resolution->x_per_mm)->set("yres", resolution->y_per_mm));
    if (!icc_profile.empty())
        vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, icc_profile.data(),
                                 icc_profile.size());
    Bytes head; // the signature and the chunks after it, while they are held back
    bool passing = resolution.has_value();
    const ByteSink without_phys = [&](std::span<const std::uint8_t> bytes) {
        if (passing) {
            put(bytes);
            return;
        }
        head.insert(head.end(), bytes.begin(), bytes.end());
        const std::span<const std::uint8_t> held(head);
        // Chunks after the 8-byte signature: length, type, data, CRC.
        for (std::size_t at = 8; at + 8 <= held.size();) {
            const std::size_t length = std::size_t(held[at]) << 24 |
                                       std::size_t(held[at + 1]) << 16 |
                                       std::size_t(held[at + 2]) << 8 | held[at + 3];
            const std::string_view type(reinterpret_cast<const char *>(&held[at + 4]), 4);
            const std::size_t end = at + 12 + length;
            if (type == "IDAT" || (type == "pHYs" && end <= held.size())) {
                passing = true;
                if (type == "IDAT") {
                    put(held);
                } else {
                    put(held.first(at));
                    put(held.subspan(end));
                }
                head = Bytes();
                return;
            }
            if (end > held.size())
                return; // the rest of the chunk is still to come
            at = end;
        }
    };
    const EncoderTarget target(without_phys);
    if (vips_pngsave_target(image.get_image(), target.get(), nullptr) != 0) {
        target.rethrow_failure();
        throw vips::VError();
    }
    target.rethrow_failure();
    if (!head.empty())
        put(head); // no image data found: as it came
}

// The resolution of an image turned by an EXIF orientation: a quarter turn swaps the sides.
std::optional<Resolution> turned_resolution(std::optional<Resolution> resolution, int orientation)
{
    if (orientation >= 5 && orientation <= 8 && resolution)
        std::swap(resolution->x_per_mm, resolution->y_per_mm);
    return resolution;
}

// write_image() with the encoder's pixels computed in `threads` threads (0: in all threads, as
// wrap() gives).
PendingFile write_file(const RgbImage &image, const std::filesystem::path &path, ImageFormat format,
                       int jpeg_quality, std::span<const std::uint8_t> icc_profile, int orientation,
                       const std::optional<Resolution> &resolution, int threads)
{
    PendingFile file(path);
    try {
        VImage source = wrap(image);
        const std::optional<Resolution> stated = turned_resolution(resolution, orientation);
        if (orientation >= 2 && orientation <= 8)
            source = oriented(source, orientation).copy();
        if (threads > 0)
            source = with_threads(source, threads);
        const ByteSink put = [&](std::span<const std::uint8_t> bytes) { file.write(bytes); };
        if (format == ImageFormat::Jpeg)
            write_jpeg(source, jpeg_quality, icc_profile, stated, path, put);
        else
            write_png(source, icc_profile, stated, put);
    } catch (const vips::VError &e) {
        const std::string message = first_line(e.what());
        vips_error_clear();
        throw IoError("cannot write '" + display(path) + "': " + message);
    }
    return file;
}

// The image that decodes the pixels of `header`, the loader that read the file's header at
// `shrink`: for a JPEG, JpegPixels, which `jpeg` then names (while the image lives); for the
// other formats, the loader itself.
VImage pixels_of(const PhotoFile &file, Loader loader, const VImage &header, int shrink,
                 JpegPixels *&jpeg)
{
    jpeg = nullptr;
    if (loader != Loader::Jpeg)
        return header;
    return jpeg_pixels_image(file.descriptor(), shrink, header, jpeg);
}

// What the header of a photo file tells, before any pixel is decoded.
struct PhotoHeader
{
    Loader loader;
    VImage image; // the loader, its pixels not decoded yet
    std::optional<std::vector<std::uint8_t>> icc_profile;
    int orientation = 1;
    std::optional<Resolution> resolution;
};

// Throws IoError for a file that is not a photo here or too large, vips::VError when the header
// cannot be read.
PhotoHeader read_photo_header(const PhotoFile &file, const vips::VSource &source)
{
    auto [loader, image] = read_header(source, file.path());
    const long long pixels = (long long)image.width() * image.height();
    if (pixels > MAX_IMAGE_PIXELS)
        throw IoError("image too large: " + std::to_string(image.width()) + " x " +
                      std::to_string(image.height()) + " pixels, more than " +
                      std::to_string(MAX_IMAGE_PIXELS));
    PhotoHeader header{loader, image, std::nullopt, orientation_of(image),
                       resolution_of(image, loader, file)};
    if (image.get_typeof(VIPS_META_ICC_NAME) != 0) {
        std::size_t length = 0;
        const auto *bytes =
            static_cast<const std::uint8_t *>(image.get_blob(VIPS_META_ICC_NAME, &length));
        header.icc_profile.emplace(bytes, bytes + length);
    }
    return header;
}

// Rows of pixels that libvips holds besides for a streamed photo: its loader's cache of rows and
// its encoder's two write buffers, each sized by libvips's default thread count (1).
constexpr int LIBVIPS_ROWS = 3 * 128 + 2 * 128;
// A photo held whole gets the filter in bands of about this many pixels.
constexpr std::size_t BAND_PIXELS = std::size_t(1) << 19;
// The bands of a photo being turned that wait for the pool or are in its hands, at most.
constexpr int BANDS_ON_THE_WAY = 8;

// Decodes `image` into the pipe strip by strip from the top, in the calling thread, as
// decode_rows() does and for the same reason. After the encoder has ended, the rest is still
// decoded (and dropped), so that a damaged photo fails as such whatever its target did. False
// when the decoding failed.
bool decode_into(const VImage &image, RowPipe &pipe)
{
    VImage ring(vips_image_new_from_memory(pipe.ring(), pipe.ring_bytes(), pipe.width(),
                                           pipe.capacity(), 3, VIPS_FORMAT_UCHAR));
    const std::unique_ptr<VipsRegion, void (*)(void *)> from(
        ring.get_image() ? vips_region_new(image.get_image()) : nullptr, g_object_unref);
    const std::unique_ptr<VipsRegion, void (*)(void *)> to(
        ring.get_image() ? vips_region_new(ring.get_image()) : nullptr, g_object_unref);
    const VipsRect whole{0, 0, pipe.width(), pipe.capacity()};
    bool decoded = from && to && vips_region_image(to.get(), &whole) == 0;
    for (int y = 0; decoded && y < image.height(); y += STRIP_ROWS) {
        VipsRect strip{0, y, image.width(), std::min(STRIP_ROWS, image.height() - y)};
        pipe.wait_for_room(y + strip.height);
        decoded = vips_region_prepare_to(from.get(), to.get(), &strip, 0, y % pipe.capacity()) == 0;
        if (decoded)
            pipe.decoded(y + strip.height);
    }
    if (!decoded)
        pipe.fail();
    return decoded;
}

// Where the pixels of a photo go when it is turned by an EXIF orientation (1 to 8): the pixel at
// (x, y) of the photo is pixel origin + x * step_x + y * step_y, counted in rows from the top, of
// the turned image, which is `size`.
struct Turn
{
    ImageSize size;
    std::ptrdiff_t origin;
    std::ptrdiff_t step_x;
    std::ptrdiff_t step_y;
};

Turn turn_of(int width, int height, int orientation)
{
    const bool quarter = orientation >= 5;
    const std::ptrdiff_t across = quarter ? height : width; // the turned image's width
    // The turned column of (x, y) is x0 + cx * x + cy * y, its row y0 + rx * x + ry * y.
    std::ptrdiff_t x0 = 0, cx = 1, cy = 0, y0 = 0, rx = 0, ry = 1;
    switch (orientation) {
    case 2: // mirrored left to right
        x0 = width - 1, cx = -1;
        break;
    case 3: // half a turn
        x0 = width - 1, cx = -1, y0 = height - 1, ry = -1;
        break;
    case 4: // mirrored top to bottom
        y0 = height - 1, ry = -1;
        break;
    case 5: // mirrored across the diagonal from the top left
        cx = 0, cy = 1, rx = 1, ry = 0;
        break;
    case 6: // a quarter turn clockwise
        x0 = height - 1, cx = 0, cy = -1, rx = 1, ry = 0;
        break;
    case 7: // mirrored across the diagonal from the top right
        x0 = height - 1, cx = 0, cy = -1, y0 = width - 1, rx = -1, ry = 0;
        break;
    case 8: // a quarter turn anticlockwise
        cx = 0, cy = 1, y0 = width - 1, rx = -1, ry = 0;
        break;
    default:
        break;
    }
    return {quarter ? ImageSize{height, width} : ImageSize{width, height}, y0 * across + x0,
            rx * across + cx, ry * across + cy};
}

// Puts `rows` rows of a photo, from row `top`, in their places in `turned`. The rows are gone
// through a block of columns at a time, so that the rows of the turned image written to (the
// columns of a quarter turn) stay in the cache from one row to the next.
void put_turned(const std::uint8_t *rows_from, int width, int top, int rows, const Turn &turn,
                std::uint8_t *turned)
{
    constexpr int BLOCK_COLUMNS = 64;
    for (int left = 0; left < width; left += BLOCK_COLUMNS) {
        const int right = std::min(left + BLOCK_COLUMNS, width);
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t *from = rows_from + (std::size_t(y) * width + left) * 3;
            std::ptrdiff_t to = turn.origin + turn.step_x * left + turn.step_y * (top + y);
            for (int x = left; x < right; ++x, from += 3, to += turn.step_x)
                std::memcpy(turned + to * 3, from, 3);
        }
    }
}

// The rows of each band of a photo being turned: a whole number of decoded strips.
int turned_band_rows(int width, int height)
{
    return std::min(height, std::max(STRIP_ROWS, int(BAND_PIXELS / std::size_t(width)) /
                                                     STRIP_ROWS * STRIP_ROWS));
}

// Decodes `image` in the calling thread, as decode_rows() does, into the image turned by
// `orientation`. Each band of rows decoded goes to the worker pool, which runs `filter` (if any)
// on it and puts it in its place, while the next band is decoded: only the turned image is held
// whole.
std::shared_ptr<RgbImage> decode_turned(const VImage &image, int orientation,
                                        const PixelFilter &filter)
{
    const int width = image.width();
    const int height = image.height();
    const Turn turn = turn_of(width, height, orientation);
    auto turned = RgbImage::create(turn.size.width, turn.size.height);
    const int band_rows = turned_band_rows(width, height);
    const std::unique_ptr<VipsRegion, void (*)(void *)> from(vips_region_new(image.get_image()),
                                                             g_object_unref);
    if (!from)
        throw vips::VError();
    std::uint8_t *const pixels = turned->data();
    const auto place = [&filter, &turn, pixels, width](std::uint8_t *band, int top, int rows) {
        if (filter)
            filter(band, band, std::size_t(width) * std::size_t(rows));
        put_turned(band, width, top, rows, turn, pixels);
    };
    // The bands' buffers, each used again once its band is in place. While all of them are on
    // their way (the pool is busy), a band is put in place here, so that what the photo holds
    // besides the turned image stays a few bands.
    const std::size_t band_bytes = std::size_t(width) * 3 * std::size_t(band_rows);
    std::mutex spare_mutex;
    std::vector<std::shared_ptr<std::uint8_t[]>> spare;
    spare.reserve(BANDS_ON_THE_WAY); // so that giving one back cannot fail
    int made = 0;
    std::shared_ptr<std::uint8_t[]> own; // for the bands put in place here
    WorkerPool::Batch bands(WorkerPool::instance());
    for (int top = 0; top < height; top += band_rows) {
        const int rows = std::min(band_rows, height - top);
        std::shared_ptr<std::uint8_t[]> band;
        {
            const std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                band = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!band && made < BANDS_ON_THE_WAY) {
            band = std::make_shared_for_overwrite<std::uint8_t[]>(band_bytes);
            ++made;
        }
        const bool here = !band;
        if (here) {
            if (!own)
                own = std::make_shared_for_overwrite<std::uint8_t[]>(band_bytes);
            band = own;
        }
        decode_rows(from.get(), width, top, rows, band.get());
        if (here) {
            place(band.get(), top, rows);
            continue;
        }
        bands.add([&place, &spare_mutex, &spare, band, top, rows]() mutable {
            place(band.get(), top, rows);
            const std::lock_guard lock(spare_mutex);
            spare.push_back(std::move(band));
        });
    }
    bands.wait();
    return turned;
}

} // namespace

std::chrono::nanoseconds detail::settle_wait(std::int64_t modified_ns, std::int64_t changed_ns,
                                             std::chrono::nanoseconds now)
{
    constexpr std::int64_t SECOND = 1'000'000'000;
    const bool coarse = modified_ns % SECOND == 0 && changed_ns % SECOND == 0;
    // Coarse times are counted from the later of the two, which is the modification time where
    // the file system keeps no change time of its own.
    const std::chrono::nanoseconds settle = coarse ? COARSE_SETTLE_TIME : SETTLE_TIME;
    const auto since =
        std::chrono::nanoseconds(coarse ? std::max(modified_ns, changed_ns) : changed_ns);
    const std::chrono::nanoseconds age = now - since;
    // A change "in the future" is another clock's (a file server's): nothing to wait for.
    if (age < std::chrono::nanoseconds(0) || age >= settle)
        return std::chrono::nanoseconds(0);
    return settle - age;
}

ImageSize fit_size(ImageSize size, int max_side)
{
    if (max_side <= 0)
        throw pmr_0::ValueError("The largest side must be positive.");
    if (size.width <= max_side && size.height <= max_side)
        return size;
    if (size.width == size.height)
        return {max_side, max_side};
    if (size.width > size.height)
        return {max_side, scaled_side(size.height, size.width, max_side, false)};
    return {scaled_side(size.width, size.height, max_side, true), max_side};
}

namespace {

DecodedImage decoded(const PhotoFile &file, int fit_side)
{
    try {
        const vips::VSource source = file.source();
        // The header alone: no pixel is decoded until the image is written out below. Pixels
        // are read in order, as stored, and turned upright afterwards, so the decoder streams
        // straight into the result.
        PhotoHeader header = read_photo_header(file, source);
        VImage image = std::move(header.image);
        DecodedImage result;
        result.icc_profile = std::move(header.icc_profile);
        result.resolution = header.resolution;
        const int orientation = header.orientation;
        const bool turn = orientation >= 5; // a quarter turn swaps the sides

        std::optional<ImageSize> fit; // in the stored orientation
        int shrink = 1;
        if (fit_side > 0) {
            const ImageSize upright = turn ? ImageSize{image.height(), image.width()}
                                           : ImageSize{image.width(), image.height()};
            const ImageSize want = fit_size(upright, fit_side);
            fit = turn ? ImageSize{want.height, want.width} : want;
            // Shrinking on load by k gives floor(side / k) pixels: only a factor that still
            // leaves the wanted size (and so at least one pixel) on both sides will do. libvips
            // aborts the process on an image with a zero side.
            if (header.loader == Loader::Jpeg) {
                for (int k : {8, 4, 2}) {
                    if (image.width() / k >= fit->width && image.height() / k >= fit->height) {
                        shrink = k;
                        break;
                    }
                }
            }
            if (shrink > 1) {
                image = VImage();
                image = load(header.loader, source, VIPS_ACCESS_SEQUENTIAL, shrink);
            }
        }
        JpegPixels *jpeg = nullptr;
        image = to_rgb(pixels_of(file, header.loader, image, shrink, jpeg));
        const bool resize = fit && (image.width() != fit->width || image.height() != fit->height);
        if (resize && shrink > 1) {
            // Already shrunk, the decoded image is small enough to hold: decoded first, it is
            // resampled by libvips's threads, which is faster than doing both in one thread.
            const std::shared_ptr<RgbImage> decoded = decode_pixels(image);
            if (jpeg)
                finish_jpeg_pixels(*jpeg);
            image = VImage();
            result.image = materialise(resized(wrap(*decoded), *fit));
        } else {
            if (resize)
                image = resized(image, *fit);
            result.image = decode_pixels(image);
            if (jpeg)
                finish_jpeg_pixels(*jpeg);
        }
        image = VImage();
        file.check_unchanged();
        if (orientation != 1) {
            result.image = materialise(oriented(wrap(*result.image), orientation));
            result.resolution = turned_resolution(result.resolution, orientation);
        }
        return result;
    } catch (const vips::VError &) {
        throw_undecodable(file);
    }
}

} // namespace

DecodedImage decode_image(const std::filesystem::path &path, int fit_side)
{
    ensure_vips();
    PhotoFile file(path);
    try {
        return decoded(file, fit_side);
    } catch (const ReadAgain &) {
        file.read_again();
        return decoded(file, fit_side);
    }
}

struct OpenedPhoto::Opened
{
    explicit Opened(const std::filesystem::path &path)
        : file(path)
    {}

    // The header read (again) from the start of the file.
    void read_header()
    {
        header.reset();
        stream.reset();
        try {
            stream.emplace(file.source());
            header.emplace(read_photo_header(file, *stream));
        } catch (const vips::VError &) {
            throw_undecodable(file);
        }
    }

    PhotoFile file;
    std::optional<vips::VSource> stream; // the header's and its pixels'
    std::optional<PhotoHeader> header;
};

OpenedPhoto::OpenedPhoto(const std::filesystem::path &source)
{
    try {
        _path = source;
        ensure_vips();
        auto opened = std::make_unique<Opened>(source);
        try {
            opened->read_header();
        } catch (const ReadAgain &) {
            opened->file.read_again();
            opened->read_header();
        }
        _opened = std::move(opened);
    } catch (...) {
        _failure = std::current_exception();
    }
}

OpenedPhoto::~OpenedPhoto() = default;
OpenedPhoto::OpenedPhoto(OpenedPhoto &&) noexcept = default;
OpenedPhoto &OpenedPhoto::operator=(OpenedPhoto &&) noexcept = default;

std::size_t OpenedPhoto::bytes() const
{
    if (_failure)
        std::rethrow_exception(_failure);
    const PhotoHeader &header = *_opened->header;
    const std::size_t width = std::size_t(header.image.width());
    const std::size_t height = std::size_t(header.image.height());
    if (header.orientation != 1) {
        // The turned image, the bands on their way to it, and libvips's rows of either side
        // (its decoder's while decoding, its encoder's while writing).
        const std::size_t bands = std::size_t(BANDS_ON_THE_WAY + 1) *
                                  std::size_t(turned_band_rows(int(width), int(height)));
        return (height + bands) * width * 3 +
               std::size_t(LIBVIPS_ROWS) * std::max(width, height) * 3;
    }
    return std::min(height, std::size_t(ring_rows(int(width), int(height)) + LIBVIPS_ROWS)) *
           width * 3;
}

std::size_t convert_image_bytes(const std::filesystem::path &source)
{
    return OpenedPhoto(source).bytes();
}

bool detail::image_library_vectors_enabled()
{
    ensure_vips();
    return vips_vector_isenabled() != FALSE;
}

void detail::set_photo_opened_for_tests(std::function<void(const std::filesystem::path &)> opened)
{
    OpenedForTests &slot = opened_for_tests();
    const std::lock_guard lock(slot.mutex);
    slot.opened = std::move(opened);
}

PendingFile convert_image(const std::filesystem::path &source, const std::filesystem::path &target,
                          ImageFormat format, int jpeg_quality, const PixelFilter &filter,
                          const ProfileChoice &keep_profile, int encoder_threads)
{
    return convert_image(OpenedPhoto(source), target, format, jpeg_quality, filter, keep_profile,
                         encoder_threads);
}

namespace {

PendingFile converted(const PhotoFile &file, const PhotoHeader &header,
                      const std::filesystem::path &target, ImageFormat format, int jpeg_quality,
                      const PixelFilter &filter, const ProfileChoice &keep_profile,
                      int encoder_threads)
{
    std::optional<PendingFile> written; // made when the encoder's first bytes come
    std::exception_ptr write_failure;   // an IoError (NoSpaceError for lack of room)
    try {
        JpegPixels *jpeg = nullptr;
        const VImage decoder = to_rgb(pixels_of(file, header.loader, header.image, 1, jpeg));
        const int orientation = header.orientation;
        std::span<const std::uint8_t> profile;
        if (header.icc_profile && keep_profile(*header.icc_profile))
            profile = *header.icc_profile;

        RowPipe pipe(decoder.width(), decoder.height(),
                     ring_rows(decoder.width(), decoder.height()), filter);
        // The encoder, in a thread of its own, pulls the rows through libvips's pipeline as the
        // decoder below puts them in.
        const auto encode = [&] {
            try {
                VImage image =
                    pipe.image(encoder_threads > 0 ? encoder_threads : STREAM_ENCODER_THREADS);
                const ByteSink put = [&](std::span<const std::uint8_t> bytes) {
                    if (!written)
                        written.emplace(target);
                    written->write(bytes);
                };
                if (format == ImageFormat::Jpeg)
                    write_jpeg(image, jpeg_quality, profile, header.resolution, target, put);
                else
                    write_png(image, profile, header.resolution, put);
                image = VImage();
                if (!written)
                    written.emplace(target);
            } catch (const IoError &) {
                write_failure = std::current_exception();
            } catch (const vips::VError &e) {
                write_failure = std::make_exception_ptr(
                    IoError("cannot write '" + display(target) + "': " + first_line(e.what())));
                vips_error_clear();
            } catch (const std::exception &e) {
                write_failure = std::make_exception_ptr(
                    IoError("cannot write '" + display(target) + "': " + e.what()));
            }
            pipe.finish();
        };
        std::optional<EncoderThread> encoder;
        if (orientation == 1)
            encoder.emplace(pipe, encode);
        if (!encoder || !encoder->started()) {
            // To be turned, the photo is held whole: turned as it is decoded, then written.
            const std::shared_ptr<RgbImage> image = decode_turned(decoder, orientation, filter);
            if (jpeg)
                finish_jpeg_pixels(*jpeg);
            file.check_unchanged();
            return write_file(*image, target, format, jpeg_quality, profile, 1,
                              turned_resolution(header.resolution, orientation),
                              encoder_threads > 0 ? encoder_threads : STREAM_ENCODER_THREADS);
        }
        const bool decoded = decode_into(decoder, pipe);
        encoder->join();
        if (!decoded)
            throw vips::VError();
        if (jpeg)
            finish_jpeg_pixels(*jpeg);
        file.check_unchanged(); // the file written is then that of one version of the photo
        if (write_failure)
            std::rethrow_exception(write_failure);
        if (!pipe.all_taken())
            throw IoError("cannot write '" + display(target) + "': the encoder missed rows");
        return std::move(*written);
    } catch (const vips::VError &) {
        written.reset();
        throw_undecodable(file);
    }
}

} // namespace

PendingFile convert_image(OpenedPhoto source, const std::filesystem::path &target,
                          ImageFormat format, int jpeg_quality, const PixelFilter &filter,
                          const ProfileChoice &keep_profile, int encoder_threads)
{
    if (source._failure)
        std::rethrow_exception(source._failure);
    OpenedPhoto::Opened &opened = *source._opened;
    try {
        return converted(opened.file, *opened.header, target, format, jpeg_quality, filter,
                         keep_profile, encoder_threads);
    } catch (const ReadAgain &) {
        // What was written so far is gone with the first try's PendingFile.
        opened.file.read_again();
        opened.read_header();
        return converted(opened.file, *opened.header, target, format, jpeg_quality, filter,
                         keep_profile, encoder_threads);
    }
}

RgbImagePtr resize_image(const RgbImage &image, ImageSize size)
{
    ensure_vips();
    if (size.width <= 0 || size.height <= 0)
        throw pmr_0::ValueError("Image sides must be positive.");
    try {
        return materialise(resized(wrap(image), size));
    } catch (const vips::VError &e) {
        const std::string message = first_line(e.what());
        vips_error_clear();
        throw pmr_0::ValueError("cannot resize image: " + message);
    }
}

PendingFile write_image(const RgbImage &image, const std::filesystem::path &path,
                        ImageFormat format, int jpeg_quality,
                        std::span<const std::uint8_t> icc_profile, int orientation,
                        const std::optional<Resolution> &resolution)
{
    ensure_vips();
    return write_file(image, path, format, jpeg_quality, icc_profile, orientation, resolution, 0);
}

void save_image(const RgbImage &image, const std::filesystem::path &path, ImageFormat format,
                int jpeg_quality, std::span<const std::uint8_t> icc_profile, int orientation,
                const std::optional<Resolution> &resolution)
{
    write_image(image, path, format, jpeg_quality, icc_profile, orientation, resolution).commit();
}

} // namespace pmr_app_tintara
