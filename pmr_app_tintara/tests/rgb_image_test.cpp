#include <pmr_app_tintara/rgb_image.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

using pmr_app_tintara::RgbImage;

// Images of preview sizes, whose buffers are kept once released for later images, made, filled
// and released in several threads at once, some held over the next ones: every image has a
// buffer of its own and of its own size for as long as it lives.
TEST(RgbImage, ReusedBuffersServeOneImageAtATime)
{
    static constexpr std::array<std::pair<int, int>, 3> SIZES = {
        {{1600, 1067}, {1200, 900}, {1600, 1600}}};
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&wrong, t] {
            std::shared_ptr<RgbImage> held;
            for (int round = 0; round < 12; ++round) {
                const auto [width, height] = SIZES[std::size_t(t + round) % SIZES.size()];
                auto image = RgbImage::create(width, height);
                const auto mark = std::uint8_t(16 * t + round);
                std::memset(image->data(), mark, image->byte_count());
                std::this_thread::yield();
                const auto bytes = image->bytes();
                wrong += !std::all_of(bytes.begin(), bytes.end(),
                                      [mark](std::uint8_t b) { return b == mark; });
                if (held) {
                    const auto kept = held->bytes();
                    const auto kept_mark = kept.front();
                    wrong += !std::all_of(kept.begin(), kept.end(),
                                          [kept_mark](std::uint8_t b) { return b == kept_mark; });
                }
                if (round % 3 == 0)
                    held = std::move(image);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
