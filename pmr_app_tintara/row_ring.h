#pragma once

// The rows of a streamed photo between its decoder and its encoder: a ring that the decoder fills
// a strip at a time and the encoder's threads take through a filter. They take them as the pixels
// of a libvips image (the image layer's; this header names libvips's types only).

#include <pmr_app_tintara/pixel_filter.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct _VipsRegion;
namespace vips {
class VImage;
}

namespace pmr_app_tintara {

// Rows decoded at a time, in the calling thread.
inline constexpr int STRIP_ROWS = 16;
// The rows a streamed photo keeps between its decoder and its encoder: about this many bytes.
inline constexpr std::size_t RING_BYTES = std::size_t(2) << 20;

// The ring's rows for a photo of this size: a whole number of decoded strips, so that no strip
// wraps around; the whole height when that is hardly more.
int ring_rows(int width, int height);

// The rows of a photo on their way from its decoder, one thread, to its encoder, whose threads
// take them as the pixels of image(), in order, through the filter. They wait in a ring of
// `capacity` rows (the whole height for a small photo), a row's place free again once the
// encoder has taken all of its pixels.
//
// The decoder hands over a strip of rows at a time without taking a lock: each encoder thread
// waits for the strip it needs on that strip's wake slot, so a strip wakes only the threads that
// wait for it, rather than all of them contending for the lock that the decoder would need next.
class RowPipe
{
public:
    RowPipe(int width, int height, int capacity, const PixelFilter &filter)
        : _width(width)
        , _height(height)
        , _capacity(capacity)
        , _filter(filter)
        , _ring(std::size_t(width) * 3 * std::size_t(capacity))
        , _taken(capacity < height ? std::size_t(height) : 0, 0)
    {}

    int width() const { return _width; }
    int capacity() const { return _capacity; }
    std::uint8_t *ring() { return _ring.data(); }
    std::size_t ring_bytes() const { return _ring.size(); }

    // The rows as a libvips image, for the encoder, computed in `threads` threads. It must be
    // gone before the pipe.
    vips::VImage image(int threads);

    // The decoder's side. Waits until the rows up to `end` fit into the ring; at once when the
    // encoder has ended, which wants no more rows.
    void wait_for_room(int end)
    {
        if (end <= _first_kept.load() + _capacity)
            return;
        std::unique_lock lock(_mutex);
        _decoder_waits = true;
        _room.wait(lock, [&] { return _finished || end <= _first_kept.load() + _capacity; });
        _decoder_waits = false;
    }
    // The rows up to `end` are in the ring; `end` is the end of a strip or of the image.
    void decoded(int end)
    {
        const int before = _decoded.exchange(end);
        for (int strip = before / STRIP_ROWS; strip * STRIP_ROWS < end; ++strip)
            wake(slot_of(strip));
    }
    // The rows still to come never will: the encoder gets black ones, and its file is not kept.
    void fail()
    {
        _failed = true;
        for (std::atomic<unsigned> &slot : _slots)
            wake(slot);
    }

    // The encoder's side, once it has ended.
    void finish()
    {
        {
            std::lock_guard lock(_mutex);
            _finished = true;
        }
        _room.notify_all();
    }
    // Whether the encoder took every pixel and asked for none it could not get: libvips may
    // report success over a request that failed.
    bool all_taken()
    {
        std::lock_guard lock(_mutex);
        return !_missed && (_taken.empty() || _first_kept.load() == _height);
    }

private:
    static constexpr std::size_t WAKE_SLOTS = 64;

    std::atomic<unsigned> &slot_of(int strip) { return _slots[std::size_t(strip) % WAKE_SLOTS]; }
    static void wake(std::atomic<unsigned> &slot)
    {
        slot.fetch_add(1);
        slot.notify_all();
    }

    // Waits until row `y` is decoded or none will come; the rows decoded then.
    int wait_for_row(int y)
    {
        std::atomic<unsigned> &slot = slot_of(y / STRIP_ROWS);
        for (;;) {
            const unsigned seen = slot.load();
            const int decoded = _decoded.load();
            if (decoded > y || _failed.load())
                return decoded;
            slot.wait(seen);
        }
    }

    static int generate(_VipsRegion *out, void *, void *pipe, void *, int *);

    // Fills the region from the rows as they come, giving back each row's place once taken.
    int take(_VipsRegion *out);

    const int _width;
    const int _height;
    const int _capacity;
    const PixelFilter &_filter;
    std::vector<std::uint8_t> _ring;
    std::vector<int> _taken; // pixels taken per row, under the lock; empty when every row is kept

    std::atomic<int> _decoded = 0;
    std::atomic<bool> _failed = false;
    std::array<std::atomic<unsigned>, WAKE_SLOTS> _slots{}; // changed when their strips are in
    // Rows above it have been taken and their places given back; changed under the lock.
    std::atomic<int> _first_kept = 0;

    std::mutex _mutex;
    std::condition_variable _room; // rows taken, or the encoder has ended
    bool _decoder_waits = false;
    bool _finished = false;
    bool _missed = false;
};

// The thread of a pipe's encoder, which has ended before the pipe goes however the decoding
// thread leaves.
class EncoderThread
{
public:
    EncoderThread(RowPipe &pipe, const std::function<void()> &body)
        : _pipe(pipe)
    {
        try {
            _thread = std::thread(body);
        } catch (const std::system_error &) {
        }
    }
    ~EncoderThread()
    {
        if (!_thread.joinable())
            return;
        _pipe.fail();
        _thread.join();
    }
    EncoderThread(const EncoderThread &) = delete;
    EncoderThread &operator=(const EncoderThread &) = delete;

    bool started() const { return _thread.joinable(); }
    void join() { _thread.join(); }

private:
    RowPipe &_pipe;
    std::thread _thread;
};

} // namespace pmr_app_tintara
