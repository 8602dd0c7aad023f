#include <pmr_app_tintara/jpeg_pixels.h>

#include <pmr_0/file_descriptor.h>

#include <QtGlobal>

#include <vips/vips8>

#include <csetjmp>
#include <cstdio> // before jpeglib.h, which needs FILE
#include <jerror.h>
#include <jpeglib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pmr_app_tintara {

using vips::VImage;

// The pixels of a JPEG photo, decoded by libjpeg (the decoder libvips's loader uses, with the
// same settings: its defaults, CMYK inverted where an Adobe marker says it is stored so) from
// the photo's descriptor.
//
// libvips's loader never has libjpeg finish a decode, and libjpeg reads what follows the last
// row's data, up to the end marker, only when it finishes: that is where it reports much
// damaged data ("Corrupt JPEG data: N extraneous bytes before marker 0xd9", the scan having come
// to its end before its data did), after the last row was delivered. Here a decode fails on any
// warning up to and including the end of the image; what lies after the end marker is never
// read. The rows are those of libvips's header for the shrink (floor(side / shrink) on each
// side, where libjpeg makes the division's ceiling), asked for from the top, in order.
class JpegPixels
{
public:
    // Starts decoding the file that `fd` reads (a copy of it is kept) at 1 / shrink of its size.
    // Throws vips::VError when the header cannot be read or does not match `width`, `height`
    // and `bands` (libvips's header of the same file).
    JpegPixels(int fd, int shrink, int width, int height, int bands)
        : _width(width)
        , _height(height)
        , _buffer(BUFFER_BYTES)
    {
#ifdef Q_OS_WIN
        _fd = ::_dup(fd);
#else
        _fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
        _decoder.err = jpeg_std_error(&_errors);
        _errors.error_exit = &JpegPixels::error_exit;
        _errors.output_message = [](j_common_ptr) {}; // counted, not printed
        _source.init_source = [](j_decompress_ptr) {};
        _source.fill_input_buffer = &JpegPixels::fill_input_buffer;
        _source.skip_input_data = &JpegPixels::skip_input_data;
        _source.resync_to_restart = jpeg_resync_to_restart;
        _source.term_source = [](j_decompress_ptr) {};
        _source.next_input_byte = nullptr;
        _source.bytes_in_buffer = 0;
        if (_fd < 0 || !start(shrink, bands)) {
            release();
            throw vips::VError();
        }
    }
    ~JpegPixels()
    {
        release();
    }
    JpegPixels(const JpegPixels &) = delete;
    JpegPixels &operator=(const JpegPixels &) = delete;

    // The decoded image, its fields and metadata those of `header`, for reading from the top
    // through libvips's cache of recent rows, as libvips's own loader is read. Takes `pixels`
    // over: it lives as long as the image and the images made from it.
    static VImage image(std::unique_ptr<JpegPixels> pixels, const VImage &header)
    {
        VipsImage *out = vips_image_new();
        if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_FATSTRIP, header.get_image(), nullptr) !=
            0) {
            g_object_unref(out);
            throw vips::VError();
        }
        JpegPixels *const owned = pixels.release();
        g_object_set_data_full(G_OBJECT(out), "pmr-jpeg-pixels", owned,
                               [](gpointer data) { delete static_cast<JpegPixels *>(data); });
        if (vips_image_generate(out, nullptr, &JpegPixels::generate, nullptr, owned, nullptr) !=
            0) {
            g_object_unref(out);
            throw vips::VError();
        }
        return VImage(out).sequential(VImage::option()->set("tile_height", 8));
    }

    // After the last row that a decode asked for: decodes the rest of the file up to the end of
    // the image, which a reduction of the photo may not have asked for. Any thread; throws
    // vips::VError when the decode fails.
    void finish()
    {
        const std::lock_guard lock(_mutex);
        _row.resize(_row_bytes);
        if (_failed || !finish_decode()) {
            _failed = true;
            throw vips::VError();
        }
    }

private:
    static constexpr std::size_t BUFFER_BYTES = std::size_t(64) << 10;

    struct Errors : jpeg_error_mgr
    {
        std::jmp_buf jump;
    };
    struct Source : jpeg_source_mgr
    {
        JpegPixels *self = nullptr;
    };

    // libjpeg's calls below end in error_exit() on an error, which jumps back to the setjmp()
    // of the function that called libjpeg: between the two, no object with a destructor lives.
    static void error_exit(j_common_ptr decoder)
    {
        std::longjmp(static_cast<Errors *>(decoder->err)->jump, 1);
    }

    static boolean fill_input_buffer(j_decompress_ptr decoder)
    {
        JpegPixels *self = static_cast<Source *>(decoder->src)->self;
        const long long got =
            pmr_0::read_at(self->_fd, self->_offset, self->_buffer.data(), self->_buffer.size());
        if (got < 0)
            ERREXIT(decoder, JERR_FILE_READ);
        if (got == 0) {
            // The end of the file before the end of the image: as libjpeg's own sources do, a
            // warning, which fails the decode, and an end marker to end it.
            WARNMS(decoder, JWRN_JPEG_EOF);
            self->_buffer[0] = 0xFF;
            self->_buffer[1] = JPEG_EOI;
            self->_source.next_input_byte = self->_buffer.data();
            self->_source.bytes_in_buffer = 2;
            return TRUE;
        }
        self->_offset += std::uint64_t(got);
        self->_source.next_input_byte = self->_buffer.data();
        self->_source.bytes_in_buffer = std::size_t(got);
        return TRUE;
    }

    static void skip_input_data(j_decompress_ptr decoder, long count)
    {
        jpeg_source_mgr *source = decoder->src;
        if (count <= 0)
            return;
        while (std::size_t(count) > source->bytes_in_buffer) {
            count -= long(source->bytes_in_buffer);
            source->bytes_in_buffer = 0;
            fill_input_buffer(decoder);
        }
        source->next_input_byte += count;
        source->bytes_in_buffer -= std::size_t(count);
    }

    void release()
    {
        if (_created)
            jpeg_destroy_decompress(&_decoder);
        _created = false;
        pmr_0::close_descriptor(_fd);
    }

    bool start(int shrink, int bands)
    {
        _source.self = this;
        if (setjmp(_errors.jump))
            return false;
        jpeg_create_decompress(&_decoder);
        _created = true;
        _decoder.src = &_source;
        jpeg_read_header(&_decoder, TRUE);
        _decoder.scale_num = 1;
        _decoder.scale_denom = unsigned(shrink);
        jpeg_start_decompress(&_decoder);
        _invert = _decoder.out_color_space == JCS_CMYK && _decoder.saw_Adobe_marker;
        _row_bytes = std::size_t(_decoder.output_width) * std::size_t(_decoder.output_components);
        return _decoder.output_components == bands && int(_decoder.output_width) >= _width &&
               int(_decoder.output_height) >= _height && _errors.num_warnings == 0;
    }

    static int generate(VipsRegion *out, void *, void *pixels, void *, gboolean *)
    {
        JpegPixels *self = static_cast<JpegPixels *>(pixels);
        const std::lock_guard lock(self->_mutex);
        self->_row.resize(self->_row_bytes); // before any jump can come
        if (self->_failed || !self->decode(out)) {
            self->_failed = true;
            vips_error("pmr_app_tintara", "%s", "damaged JPEG data");
            return -1;
        }
        return 0;
    }

    // Fills the region with the next rows; false when the decode fails.
    bool decode(VipsRegion *out)
    {
        const VipsRect r = out->valid;
        if (r.top != _next_row)
            return false; // rows out of order, which the cache above keeps away
        if (setjmp(_errors.jump))
            return false;
        const std::size_t bytes_per_pixel = std::size_t(_decoder.output_components);
        const bool direct = r.left == 0 && std::size_t(r.width) * bytes_per_pixel == _row_bytes;
        for (; _next_row < r.top + r.height; ++_next_row) {
            auto *to = reinterpret_cast<std::uint8_t *>(VIPS_REGION_ADDR(out, r.left, _next_row));
            JSAMPROW row = direct ? to : _row.data();
            if (jpeg_read_scanlines(&_decoder, &row, 1) != 1 || _errors.num_warnings != 0)
                return false;
            if (!direct)
                std::memcpy(to, _row.data() + std::size_t(r.left) * bytes_per_pixel,
                            std::size_t(r.width) * bytes_per_pixel);
            if (_invert)
                for (std::size_t i = 0; i < std::size_t(r.width) * bytes_per_pixel; ++i)
                    to[i] = std::uint8_t(255 - to[i]);
        }
        return _next_row < _height || finish_decode();
    }

    // Decodes the rows not asked for (cut off, or left out by a reduction), then the end of the
    // image, where the last warnings come. False when the decode fails.
    bool finish_decode()
    {
        if (_finished)
            return true;
        if (setjmp(_errors.jump))
            return false;
        JSAMPROW row = _row.data();
        while (_decoder.output_scanline < _decoder.output_height)
            if (jpeg_read_scanlines(&_decoder, &row, 1) != 1 || _errors.num_warnings != 0)
                return false;
        jpeg_finish_decompress(&_decoder);
        _finished = _errors.num_warnings == 0;
        return _finished;
    }

    const int _width;
    const int _height;
    int _fd = -1;
    std::uint64_t _offset = 0; // of the next read
    std::vector<std::uint8_t> _buffer;
    std::vector<std::uint8_t> _row; // a row decoded, where it is not decoded in place
    std::size_t _row_bytes = 0;
    jpeg_decompress_struct _decoder{};
    Errors _errors{};
    Source _source{};
    bool _created = false;
    bool _invert = false;
    bool _failed = false;
    bool _finished = false;
    int _next_row = 0;
    std::mutex _mutex;
};

vips::VImage jpeg_pixels_image(int fd, int shrink, const vips::VImage &header, JpegPixels *&decoder)
{
    auto pixels =
        std::make_unique<JpegPixels>(fd, shrink, header.width(), header.height(), header.bands());
    decoder = pixels.get();
    return JpegPixels::image(std::move(pixels), header);
}

void finish_jpeg_pixels(JpegPixels &decoder)
{
    decoder.finish();
}

} // namespace pmr_app_tintara
