/*
 * Feeds decoded rows to libvips as the pixels of an image. image() sets up an image whose regions
 * libvips requests through generate(), which passes each request on to take(). There the calling
 * thread waits for its rows, filters or copies them out of the ring, and counts the pixels taken,
 * so that the decoder can reuse the places of finished rows.
 */
#include <pmr_app_tintara/row_ring.h>

#include <vips/vips8>

#include <algorithm>
#include <cstring>

namespace pmr_app_tintara {

using vips::VImage;

int ring_rows(int width, int height)
{
    // For 4000 × 3000 pixels, 2097152 / 12000 gives 174 rows, which round up to 11 strips or 176
    // rows.
    const std::size_t wanted = RING_BYTES / (std::size_t(width) * 3);
    const int rows = int(std::clamp<std::size_t>(wanted, 4 * STRIP_ROWS, std::size_t(height)));
    const int strips = (rows + STRIP_ROWS - 1) / STRIP_ROWS * STRIP_ROWS;
    return strips >= height ? height : strips;
}

VImage RowPipe::image(int threads)
{
    VipsImage *image = vips_image_new();
    vips_image_init_fields(image, _width, _height, 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    vips_image_set_int(image, VIPS_META_CONCURRENCY, threads);
    if (vips_image_pipelinev(image, VIPS_DEMAND_STYLE_FATSTRIP, nullptr) != 0 ||
        vips_image_generate(image, nullptr, &RowPipe::generate, nullptr, this, nullptr) != 0) {
        // No VImage owns the reference yet, so it is dropped by hand.
        g_object_unref(image);
        throw vips::VError();
    }
    return VImage(image);
}

int RowPipe::generate(VipsRegion *out, void *, void *pipe, void *, gboolean *)
{
    return static_cast<RowPipe *>(pipe)->take(out);
}

int RowPipe::take(VipsRegion *out)
{
    const VipsRect r = out->valid;
    const std::size_t row_bytes = std::size_t(_width) * 3;
    for (int y = r.top; y < r.top + r.height;) {
        const int decoded = wait_for_row(y);
        if (_failed.load()) {
            // What is written now is thrown away: the encoder only has to end.
            vips_region_black(out);
            return 0;
        }
        if (y < _first_kept.load()) { // given back already
            std::lock_guard lock(_mutex);
            _missed = true;
            vips_error("pmr_app_tintara", "%s", "rows asked for twice");
            return -1;
        }
        const int end = std::min(decoded, r.top + r.height);
        for (int row = y; row < end; ++row) {
            const std::uint8_t *from =
                _ring.data() + std::size_t(row % _capacity) * row_bytes + std::size_t(r.left) * 3;
            auto *to = reinterpret_cast<std::uint8_t *>(VIPS_REGION_ADDR(out, r.left, row));
            if (_filter)
                _filter(from, to, std::size_t(r.width));
            else
                std::memcpy(to, from, std::size_t(r.width) * 3);
        }
        if (!_taken.empty()) {
            bool wake_decoder = false;
            {
                std::lock_guard lock(_mutex);
                for (int row = y; row < end; ++row)
                    _taken[std::size_t(row)] += r.width;
                // A region may be narrower than the image, so a row is done when the widths taken
                // add up, such as 2500 + 1500 of 4000. The mark stops at the first unfinished row,
                // even when later ones are done.
                int first = _first_kept.load();
                while (first < _height && _taken[std::size_t(first)] >= _width)
                    ++first;
                wake_decoder = first != _first_kept.load() && _decoder_waits;
                // Set under the lock, so the decoder cannot miss the change between its check and
                // its sleep.
                _first_kept = first;
            }
            if (wake_decoder)
                _room.notify_one();
        }
        y = end;
    }
    return 0;
}

} // namespace pmr_app_tintara
