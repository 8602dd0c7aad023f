/*
 * Runs a three-dimensional colour table over generated images and compares the resulting bytes
 * with an answer reached another way: an image known exactly, interpolation in doubles, the same
 * image filtered row by row, or the Plain kernel. Tables come from a colour function through
 * make_table or from a random generator with a fixed seed, so a failing run can be repeated. Each
 * test builds its own filters and images; the worker pool is the one object taken from outside,
 * and the test that starts tasks on it waits for them before its locals go away.
 */
#include <pmr_app_tintara/lut_filter.h>
#include <pmr_app_tintara/worker_pool.h>

#include "image_fixtures.h"

#include <pmr_0/errors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <random>

namespace {

using pmr_app_tintara::LutFilter;
using pmr_app_tintara::RgbImage;
using pmr_app_tintara::WorkerPool;

// size³ × 3 values; entry r + g·size + b·size² holds f(r, g, b) with indices scaled to 0..1.
template<typename F>
std::vector<double> make_table(int size, F f)
{
    // Red is the innermost loop and so varies fastest, which is the order reference() indexes. For
    // size 2 the entries run (0,0,0), (1,0,0), (0,1,0), (1,1,0), then the same four with blue at
    // 1.
    std::vector<double> table;
    for (int b = 0; b < size; ++b)
        for (int g = 0; g < size; ++g)
            for (int r = 0; r < size; ++r) {
                // A double, so that r / s keeps its fraction; integer division would give 0 for
                // all but the last index. The size must be at least 2, since size 1 would divide 0
                // by 0.
                const double s = size - 1;
                const auto rgb = f(r / s, g / s, b / s);
                table.insert(table.end(), rgb.begin(), rgb.end());
            }
    return table;
}

// Trilinear interpolation in double precision, straight from the definition.
std::array<int, 3> reference(const std::vector<double> &table, int size, const std::uint8_t *px)
{
    // For each channel, lo is the grid point at or below the pixel and t the distance from it,
    // from 0 to 1.
    int lo[3];
    double t[3];
    for (int k = 0; k < 3; ++k) {
        // With size 33, byte 128 gives 128 · 32 / 255 = 16.06: grid point 16, with t about 0.06.
        const double x = px[k] * (size - 1) / 255.0;
        // Byte 255 falls exactly on size - 1, which has no neighbour above. Capping lo at size - 2
        // makes t equal to 1 there, so lo + 1 stays inside the table and the last entry gets the
        // full weight.
        lo[k] = std::min(int(std::floor(x)), size - 2);
        t[k] = x - lo[k];
    }
    std::array<int, 3> out{};
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        // The three bits of corner choose the lower or upper neighbour on each axis: corner 5 is
        // binary 101, so red and blue take the upper one and green the lower. The eight weights
        // add up to 1.
        for (int corner = 0; corner < 8; ++corner) {
            const int dr = corner & 1, dg = (corner >> 1) & 1, db = (corner >> 2) & 1;
            const double w =
                (dr ? t[0] : 1 - t[0]) * (dg ? t[1] : 1 - t[1]) * (db ? t[2] : 1 - t[2]);
            const std::size_t entry = std::size_t(lo[0] + dr) + std::size_t(lo[1] + dg) * size +
                                      std::size_t(lo[2] + db) * size * size;
            sum += w * table[3 * entry + c];
        }
        // The sum is clamped, not the entries, so values beyond 0..1 still pull on the mix:
        // halfway between 1.2 and 0.4 is 0.8, or 204, where clamping the entries first would give
        // 0.7.
        out[c] = int(std::lround(std::clamp(sum, 0.0, 1.0) * 255.0));
    }
    return out;
}

// Sizes just outside both ends of the range, and zero, must throw from the constructor with this
// exact text.
TEST(LutFilter, RefusesSizesOutsideTwoToSixtyFive)
{
    for (long long size : {0LL, 1LL, 66LL}) {
        // The table has the length that belongs to the size (none for 0, 3 values for 1, 862488
        // for 66), so the size is the only thing to object to.
        const std::vector<double> table(std::size_t(std::max(size, 0LL) * size * size * 3), 0.5);
        try {
            LutFilter filter(size, table);
            // Reached only if the constructor accepted the size; FAIL then leaves the test at
            // once, without trying the remaining sizes.
            FAIL() << size;
        } catch (const pmr_0::ValueError &e) {
            EXPECT_STREQ(e.what(), "Size should be in [2, 65] range.");
        }
    }
}

// An identity table must give the input back exactly, and a table that swaps channels must swap
// them exactly: a transposed axis order or a wrong stride shows at once.
TEST(LutFilter, IdentityAndChannelSwapAreExact)
{
    // 97 · 61 is 5917 pixels, one more than a multiple of four, so code that works in groups of
    // four also has a remainder to deal with.
    const auto image = pmr_fixtures::random_image(97, 61, 1);
    // Size 2 has a single cell that spans all bytes. With 17 and 33 most byte values lie between
    // grid points, so exact output depends on the interpolation and its rounding, not just on the
    // lookup.
    for (int size : {2, 17, 33}) {
        const LutFilter identity(size, make_table(size, [](double r, double g, double b) {
                                     return std::array{r, g, b};
                                 }));
        // A rotation of the three channels, not an exchange of two: (10, 20, 30) becomes (30, 10,
        // 20). Since it is not its own inverse, a mapping applied backwards would give (20, 30,
        // 10) and be noticed.
        const LutFilter swap(size, make_table(size, [](double r, double g, double b) {
                                 return std::array{b, r, g};
                             }));
        const auto same = identity.apply(*image);
        const auto swapped = swap.apply(*image);
        // The dimensions are asserted first because the three-iterator std::equal below reads as
        // many bytes from the second range as the first one has.
        ASSERT_EQ(same->width(), 97);
        ASSERT_EQ(same->height(), 61);
        EXPECT_TRUE(std::equal(same->bytes().begin(), same->bytes().end(), image->bytes().begin()))
            << "size " << size;
        const std::uint8_t *in = image->data();
        const std::uint8_t *out = swapped->data();
        // Wrong pixels are counted and reported once per size, instead of one failure for each
        // pixel.
        int wrong = 0;
        for (std::size_t p = 0; p < image->byte_count(); p += 3)
            wrong += out[p] != in[p + 2] || out[p + 1] != in[p] || out[p + 2] != in[p + 1];
        EXPECT_EQ(wrong, 0) << "size " << size;
    }
}

// Random tables with values beyond 0..1, on an image large enough to be split across threads,
// plus every byte value on each channel: within 1 of the double-precision result everywhere.
TEST(LutFilter, MatchesDoubleReferenceWithinOne)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-0.3, 1.3);
    auto image = pmr_fixtures::random_image(640, 480, 2);
    // The first 768 pixels each get one channel overwritten, while the other two stay random. For
    // v = 10 and c = 1 that is pixel 31, byte 94.
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < 3; ++c)
            image->data()[3 * (v * 3 + c) + c] = std::uint8_t(v);
    // 2 and 65 are the ends of the accepted range.
    for (int size : {2, 3, 17, 33, 65}) {
        std::vector<double> table(std::size_t(size) * size * size * 3);
        for (double &x : table)
            x = value(random);
        const LutFilter filter(size, table);
        const auto out = filter.apply(*image);
        // The largest difference over all pixels and channels, so that a failure shows how far off
        // the filter is.
        int worst = 0;
        for (std::size_t p = 0; p < image->byte_count(); p += 3) {
            const auto want = reference(table, size, image->data() + p);
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(out->data()[p + c] - want[c]));
        }
        EXPECT_LE(worst, 1) << "size " << size;
    }
}

// The fused filter-and-blend gives exactly the bytes of filtering and then blending, in place as
// well as into a new image, and the blend itself is within 1 of the exact mix.
TEST(LutFilter, FusedBlendEqualsFilterThenBlend)
{
    const int size = 9;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    std::vector<double> table(std::size_t(size) * size * size * 3);
    for (double &x : table)
        x = value(random);
    const LutFilter filter(size, table);
    const auto image = pmr_fixtures::random_image(500, 300, 4);
    // The filtered image is both the expected result of the in-place call and the second input of
    // the separate blend.
    const auto full = filter.apply(*image);
    auto in_place = RgbImage::from_bytes(image->width(), image->height(), image->bytes());
    filter.apply_in_place(*in_place);
    EXPECT_TRUE(std::equal(full->bytes().begin(), full->bytes().end(), in_place->bytes().begin()));
    for (double strength : {0.25, 0.7}) {
        const auto fused = filter.apply_blended(*image, strength);
        // Here the filtered values have already been rounded to bytes before they are mixed. The
        // fused call must arrive at the same bytes as these two roundings, so mixing from
        // unrounded values could differ by one.
        const auto separate = pmr_app_tintara::blend(*image, *full, strength);
        EXPECT_TRUE(
            std::equal(fused->bytes().begin(), fused->bytes().end(), separate->bytes().begin()));
        // A fresh image for each strength: the one from the previous step already holds filtered
        // bytes, and the table would be applied to them a second time.
        in_place = RgbImage::from_bytes(image->width(), image->height(), image->bytes());
        filter.apply_blended_in_place(*in_place, strength);
        EXPECT_TRUE(
            std::equal(fused->bytes().begin(), fused->bytes().end(), in_place->bytes().begin()));
        int worst = 0;
        for (std::size_t i = 0; i < image->byte_count(); ++i) {
            const double exact = image->data()[i] * (1 - strength) + full->data()[i] * strength;
            // Rounding the error up keeps a fraction from slipping through. If the exact mix is
            // 125.25, a result of 125 is off by 0.25 and counts as 1, while 127 is off by 1.75,
            // counts as 2 and fails.
            worst = std::max(worst, int(std::ceil(std::abs(separate->data()[i] - exact))));
        }
        EXPECT_LE(worst, 1);
    }
}

// A large image is filtered in slices on the worker pool: the bytes must be those of filtering
// it row by row, each row too small to be split. From the pool's own threads, all busy, every
// call does its slices itself, with the same bytes.
TEST(LutFilter, SlicesOnThePoolGiveTheBytesOfOneThread)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> value(-0.2, 1.2);
    const auto image = pmr_fixtures::random_image(1000, 700, 12);
    for (int size : {2, 33, 65}) {
        SCOPED_TRACE(size);
        std::vector<double> table(std::size_t(size) * size * size * 3);
        for (double &x : table)
            x = value(random);
        const LutFilter filter(size, table);
        std::vector<std::uint8_t> by_rows, blended_by_rows;
        for (int y = 0; y < image->height(); ++y) {
            // Each row becomes an image of its own, and the results are appended in order to make
            // the expected bytes of the whole picture.
            const auto row = RgbImage::from_bytes(
                image->width(), 1,
                image->bytes().subspan(y * image->row_bytes(), image->row_bytes()));
            const auto one = filter.apply(*row);
            const auto mixed = filter.apply_blended(*row, 0.7);
            by_rows.insert(by_rows.end(), one->bytes().begin(), one->bytes().end());
            blended_by_rows.insert(blended_by_rows.end(), mixed->bytes().begin(),
                                   mixed->bytes().end());
        }
        // With both ends of each range given, a difference in length compares as unequal instead
        // of reading past the shorter one.
        auto same = [](const RgbImage &a, const std::vector<std::uint8_t> &b) {
            return std::equal(a.bytes().begin(), a.bytes().end(), b.begin(), b.end());
        };
        EXPECT_TRUE(same(*filter.apply(*image), by_rows));
        EXPECT_TRUE(same(*filter.apply_blended(*image, 0.7), blended_by_rows));
        auto in_place = RgbImage::from_bytes(image->width(), image->height(), image->bytes());
        filter.apply_in_place(*in_place);
        EXPECT_TRUE(same(*in_place, by_rows));
        // Runs of pixels into another buffer, as an export's encoder takes them.
        for (const double strength : {1.0, 0.7}) {
            auto runs = RgbImage::create(image->width(), image->height());
            const std::size_t pixels = image->byte_count() / 3;
            // Runs of 997 pixels do not line up with rows of 1000, so the second one already
            // crosses into the next row. 702 full runs cover 699894 of the 700000 pixels and the
            // last has 106, hence the minimum.
            for (std::size_t first = 0; first < pixels; first += 997)
                filter.apply_pixels(image->data() + 3 * first, runs->data() + 3 * first,
                                    std::min<std::size_t>(997, pixels - first), strength);
            // The blended rows were made at 0.7, so that is the only strength below 1 this loop
            // can use.
            EXPECT_TRUE(same(*runs, strength < 1 ? blended_by_rows : by_rows)) << strength;
        }

        WorkerPool &pool = WorkerPool::instance();
        std::latch all_busy(std::ptrdiff_t(pool.size()));
        std::latch finished(std::ptrdiff_t(pool.size()));
        std::atomic<int> wrong = 0;
        for (std::size_t i = 0; i < pool.size(); ++i)
            pool.start([&] {
                // No task goes on until every pool thread has one, so none is idle to take slices
                // from the others. The test relies on the pool running size() tasks at the same
                // time; with fewer it would wait here for ever.
                all_busy.arrive_and_wait();
                wrong += !same(*filter.apply(*image), by_rows);
                // Counted down after the comparison has been added, so the total is complete once
                // the wait below returns.
                finished.count_down();
            });
        // The tasks use the filter, the image and both latches by reference, so this iteration
        // must not end before they have finished.
        finished.wait();
        EXPECT_EQ(wrong, 0);
    }
}

// Every kernel this processor runs gives the bytes of the plain one: filtered and blended, into
// another buffer and in place, over short runs and runs of every length modulo four. The pixels
// hold every byte value on each channel and every corner of the cube, then random ones.
TEST(LutFilter, EveryKernelGivesThePlainBytes)
{
    using Kernel = LutFilter::Kernel;
    std::vector<std::uint8_t> pixels;
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < 3; ++c)
            for (int other : {0, 255}) {
                // The two channels not under test sit at opposite or equal extremes: c = 0, v = 7
                // and other = 255 give (7, 0, 255).
                std::uint8_t px[3] = {std::uint8_t(other), std::uint8_t(255 - other),
                                      std::uint8_t(other)};
                px[c] = std::uint8_t(v);
                pixels.insert(pixels.end(), px, px + 3);
            }
    // Bit c of the corner number sets channel c, so corner 6 is (0, 255, 255).
    for (int corner = 0; corner < 8; ++corner)
        for (int c = 0; c < 3; ++c)
            pixels.push_back((corner >> c) & 1 ? 255 : 0);
    const auto noise = pmr_fixtures::random_image(61, 7, 5);
    pixels.insert(pixels.end(), noise->bytes().begin(), noise->bytes().end());

    std::mt19937 random(13);
    std::uniform_real_distribution<double> value(-0.3, 1.3);
    for (int size : {2, 17, 33, 65}) {
        std::vector<double> table(std::size_t(size) * size * size * 3);
        for (double &x : table)
            x = value(random);
        const LutFilter filter(size, table);
        for (double strength : {0.0, 0.4, 0.7, 1.0})
            for (std::size_t count :
                 {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4), std::size_t(5),
                  pixels.size() / 3 - 2, pixels.size() / 3 - 1, pixels.size() / 3}) {
                SCOPED_TRACE(testing::Message()
                             << "size " << size << " strength " << strength << " pixels " << count);
                // Both buffers start filled with 7 and are compared whole, so a kernel that writes
                // beyond its count shows up as well as one that gets a pixel wrong.
                std::vector<std::uint8_t> want(pixels.size(), 7);
                filter.apply_pixels(Kernel::Plain, pixels.data(), want.data(), count, strength);
                for (Kernel kernel : {Kernel::Sse2, Kernel::Avx2}) {
                    // A kernel the processor lacks cannot be run here, so it is passed over and
                    // the others are still compared.
                    if (!LutFilter::supports(kernel))
                        continue;
                    SCOPED_TRACE(int(kernel));
                    std::vector<std::uint8_t> out(pixels.size(), 7);
                    filter.apply_pixels(kernel, pixels.data(), out.data(), count, strength);
                    EXPECT_EQ(out, want);
                    std::vector<std::uint8_t> in_place = pixels;
                    filter.apply_pixels(kernel, in_place.data(), in_place.data(), count, strength);
                    EXPECT_TRUE(
                        std::equal(in_place.begin(), in_place.begin() + 3 * count, want.begin()));
                    // In place, the bytes after the run must still be the input pixels.
                    EXPECT_TRUE(std::equal(in_place.begin() + 3 * count, in_place.end(),
                                           pixels.begin() + 3 * count));
                }
            }
    }
}

// Non-finite entries have to be dealt with before interpolation, because a corner of weight 0
// still spoils the sum: 0 times infinity is NaN. For black, the infinite red entries have exactly
// that weight.
TEST(LutFilter, NonFiniteTableValuesClampInsteadOfPoisoning)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> table = make_table(2, [&](double r, double, double) {
        return std::array{r > 0 ? inf : nan, -inf, 0.5};
    });
    const LutFilter filter(2, table);
    const std::uint8_t bytes[] = {0, 0, 0, 255, 0, 0};
    const auto out = filter.apply(*RgbImage::from_bytes(2, 1, bytes));
    // NaN and minus infinity come out as 0, infinity as 255, and 0.5 as 127.5 rounded up to 128.
    const std::uint8_t want[] = {0, 0, 128, 255, 0, 128};
    EXPECT_TRUE(std::equal(std::begin(want), std::end(want), out->bytes().begin()));
}

} // namespace
