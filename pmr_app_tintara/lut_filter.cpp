#include <pmr_app_tintara/lut_filter.h>

#include <pmr_app_tintara/blend_p.h>
#include <pmr_app_tintara/worker_pool.h>

#include <pmr_0/errors.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#define PMR_LUT_SSE2 1
#include <emmintrin.h>
#endif

// The build targets any x86-64; the AVX2 kernel is compiled for it alone and chosen at run time.
#if defined(PMR_LUT_SSE2) && defined(__GNUC__) && defined(__x86_64__)
#define PMR_LUT_AVX2 1
#define PMR_LUT_AVX2_TARGET __attribute__((target("avx2")))
#include <immintrin.h>
#endif

namespace pmr_app_tintara {

namespace {

// Below this many pixels per slice (about 0.1 ms of work), taking a slice costs more than it
// saves.
constexpr std::size_t MIN_PIXELS_PER_SLICE = 1 << 14;
// Slices per pool thread at most: small slices keep the threads free to change to other work
// (a render between the slices of an export) and even out threads that start late or run
// slower, since each thread takes the next slice when it is done with one.
constexpr std::size_t SLICES_PER_THREAD = 8;

// Table values are kept finite and far from float overflow (also once scaled to 0..255), so the
// interpolation never makes NaN (0 × inf) and the clamp always sees a number; any weight that
// reaches such a value still drives the result past the clamp, as it would unbounded.
constexpr double TABLE_LIMIT = 1e30;

float sanitised(double v)
{
    if (std::isnan(v))
        return 0.0f;
    return float(std::clamp(v, -TABLE_LIMIT, TABLE_LIMIT));
}

// Runs fn(first_row, end_row) over [0, height) in slices on the worker pool, the calling thread
// taking part. fn must not throw.
template<typename Fn>
void for_row_slices(int height, std::size_t row_pixels, const Fn &fn)
{
    WorkerPool &pool = WorkerPool::instance();
    const std::size_t work = std::size_t(height) * row_pixels;
    const std::size_t slices = std::clamp<std::size_t>(
        work / MIN_PIXELS_PER_SLICE, 1,
        std::min(std::max<std::size_t>(pool.size(), 1) * SLICES_PER_THREAD, std::size_t(height)));
    auto bound = [&](std::size_t k) { return int(std::size_t(height) * k / slices); };
    if (slices == 1) {
        fn(0, height);
        return;
    }
    pool.run_parts(slices, [&](std::size_t k) { fn(bound(k), bound(k + 1)); });
}

#ifdef PMR_LUT_AVX2
namespace avx2 {

// The 16-byte cells at `low` and `high`, in the two halves of one register.
PMR_LUT_AVX2_TARGET inline __m256 pair(const float *low, const float *high)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(low)), _mm_load_ps(high), 1);
}

PMR_LUT_AVX2_TARGET inline __m256 broadcast_pair(float low, float high)
{
    return _mm256_set_m128(_mm_set1_ps(high), _mm_set1_ps(low));
}

PMR_LUT_AVX2_TARGET inline __m256 lerp(__m256 a, __m256 b, __m256 t)
{
    return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), t));
}

// Clamped to 0..255 (a NaN lane becomes 0), rounded half up, as integers.
PMR_LUT_AVX2_TARGET inline __m256i to_bytes(__m256 v)
{
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
}

// Blends `count` bytes: a at `in`, b at `looked`, to `out` (which may be `in`), with the very
// single-precision steps of detail::BlendTables: a × keep + b × take, clamped to 0..255,
// rounded half up. Eight bytes to a register, without lanes left empty.
PMR_LUT_AVX2_TARGET void blend(const std::uint8_t *in, const std::uint8_t *looked,
                               std::uint8_t *out, std::size_t count, float keep, float take)
{
    const __m256 keeps = _mm256_set1_ps(keep);
    const __m256 takes = _mm256_set1_ps(take);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i n[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const __m256 a = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + i + 8 * k))));
            const __m256 b = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(looked + i + 8 * k))));
            n[k] = to_bytes(_mm256_add_ps(_mm256_mul_ps(a, keeps), _mm256_mul_ps(b, takes)));
        }
        // Packing works within each half of a register: the halves' bytes put back in order.
        const __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_packus_epi16(_mm256_packs_epi32(n[0], n[1]), _mm256_packs_epi32(n[2], n[3])),
            order);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), bytes);
    }
    const detail::BlendFactors factors = detail::BlendFactors::of(keep, take);
    for (; i < count; ++i)
        out[i] = factors.mix(in[i], looked[i]);
}

} // namespace avx2
#endif

LutFilter::Kernel detect_kernel()
{
#ifdef PMR_LUT_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return LutFilter::Kernel::Avx2;
#endif
#ifdef PMR_LUT_SSE2
    return LutFilter::Kernel::Sse2;
#else
    return LutFilter::Kernel::Plain;
#endif
}

LutFilter::Kernel best_kernel()
{
    static const LutFilter::Kernel kernel = detect_kernel();
    return kernel;
}

} // namespace

LutFilter::LutFilter(long long size, std::span<const double> table)
{
    if (size < MIN_SIZE || size > MAX_SIZE)
        throw pmr_0::ValueError("Size should be in [2, 65] range.");
    _size = int(size);
    const std::size_t points = std::size_t(size) * std::size_t(size) * std::size_t(size);
    if (table.size() != points * 3)
        throw pmr_0::ValueError("The table should have size**3 * 3 entries.");
    _cells.resize(points);
    for (std::size_t i = 0; i < points; ++i)
        _cells[i] = Cell{{sanitised(table[3 * i]), sanitised(table[3 * i + 1]),
                          sanitised(table[3 * i + 2]), 0.0f}};

    const int last = _size - 1;
    for (int v = 0; v < 256; ++v) {
        const double x = v * double(last) / 255.0;
        const int i = std::min(int(x), last - 1);
        _fraction[v] = float(x - i);
        _offset_r[v] = std::uint32_t(i);
        _offset_g[v] = std::uint32_t(i * _size);
        _offset_b[v] = std::uint32_t(i * _size * _size);
    }
}

std::vector<float> LutFilter::table() const
{
    std::vector<float> values;
    values.reserve(_cells.size() * 3);
    for (const Cell &cell : _cells)
        values.insert(values.end(), cell.rgb, cell.rgb + 3);
    return values;
}

RgbImagePtr LutFilter::apply(const RgbImage &image) const
{
    auto out = RgbImage::create(image.width(), image.height());
    _apply<false>(image, *out, 1.0);
    return out;
}

RgbImagePtr LutFilter::apply_blended(const RgbImage &image, double strength) const
{
    auto out = RgbImage::create(image.width(), image.height());
    _apply<true>(image, *out, strength);
    return out;
}

void LutFilter::apply_in_place(RgbImage &image) const
{
    _apply<false>(image, image, 1.0);
}

void LutFilter::apply_blended_in_place(RgbImage &image, double strength) const
{
    _apply<true>(image, image, strength);
}

void LutFilter::apply_pixels(const std::uint8_t *from, std::uint8_t *to, std::size_t pixels,
                             double strength) const
{
    apply_pixels(best_kernel(), from, to, pixels, strength);
}

bool LutFilter::supports(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Plain:
        return true;
    case Kernel::Sse2:
        return best_kernel() != Kernel::Plain;
    case Kernel::Avx2:
        return best_kernel() == Kernel::Avx2;
    }
    return false;
}

void LutFilter::apply_pixels(Kernel kernel, const std::uint8_t *from, std::uint8_t *to,
                             std::size_t pixels, double strength) const
{
    // The factors alone: the tables of the plain kernel are made only where it runs, so that a
    // caller handing over a row at a time does not pay for them with every row.
    if (strength >= 1.0)
        _run<false>(kernel, from, to, pixels, detail::BlendFactors(1.0));
    else
        _run<true>(kernel, from, to, pixels, detail::BlendFactors(strength));
}

// `out` has the size of `image` and may be the image itself: each pixel is read before it is
// written, and no pixel is read after another's write.
template<bool Blend>
void LutFilter::_apply(const RgbImage &image, RgbImage &out, double strength) const
{
    const detail::BlendFactors mix(strength);
    const std::size_t row = image.row_bytes();
    const std::uint8_t *src = image.data();
    std::uint8_t *dst = out.data();
    for_row_slices(image.height(), std::size_t(image.width()), [&](int first, int end) {
        _run<Blend>(best_kernel(), src + row * first, dst + row * first,
                    std::size_t(end - first) * image.width(), mix);
    });
}

template<bool Blend>
void LutFilter::_run(Kernel kernel, const std::uint8_t *src, std::uint8_t *dst, std::size_t pixels,
                     const detail::BlendFactors &mix) const
{
    switch (kernel) {
#ifdef PMR_LUT_AVX2
    case Kernel::Avx2:
        _run_avx2<Blend>(src, dst, pixels, mix);
        return;
#endif
#ifdef PMR_LUT_SSE2
    case Kernel::Sse2:
        _run_sse2<Blend>(src, dst, pixels, mix);
        return;
#endif
    default:
        _run_plain<Blend>(src, dst, pixels, detail::BlendTables(mix));
    }
}

template<bool Blend>
void LutFilter::_run_plain(const std::uint8_t *src, std::uint8_t *dst, std::size_t pixels,
                           const detail::BlendTables &mix) const
{
    const Cell *cells = _cells.data();
    const std::size_t dg = std::size_t(_size);
    const std::size_t db = dg * dg;
    for (std::size_t p = 0; p < pixels; ++p, src += 3, dst += 3) {
        const unsigned r = src[0], g = src[1], b = src[2];
        const Cell *c = cells + _offset_r[r] + _offset_g[g] + _offset_b[b];
        const float fr = _fraction[r], fg = _fraction[g], fb = _fraction[b];
        const unsigned in[3] = {r, g, b};
        for (int k = 0; k < 3; ++k) {
            auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
            auto at = [k](const Cell *q) { return q->rgb[k]; };
            const float c00 = lerp(at(c), at(c + 1), fr);
            const float c10 = lerp(at(c + dg), at(c + dg + 1), fr);
            const float c01 = lerp(at(c + db), at(c + db + 1), fr);
            const float c11 = lerp(at(c + db + dg), at(c + db + dg + 1), fr);
            const float v = lerp(lerp(c00, c10, fg), lerp(c01, c11, fg), fb) * 255.0f;
            const std::uint8_t out = std::uint8_t(std::clamp(v, 0.0f, 255.0f) + 0.5f);
            if constexpr (Blend)
                dst[k] = mix(in[k], out);
            else
                dst[k] = out;
        }
    }
}

#ifdef PMR_LUT_SSE2
template<bool Blend>
void LutFilter::_run_sse2(const std::uint8_t *src, std::uint8_t *dst, std::size_t pixels,
                          const detail::BlendFactors &mix) const
{
    const Cell *cells = _cells.data();
    const std::size_t dg = std::size_t(_size);
    const std::size_t db = dg * dg;
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(255.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 keep = _mm_set1_ps(mix.keep());
    const __m128 take = _mm_set1_ps(mix.take());
    auto at = [](const Cell *c) { return _mm_load_ps(c->rgb); };
    auto lerp = [](__m128 a, __m128 b, __m128 t) {
        return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), t));
    };
    // Clamped to 0..255 (a NaN lane becomes 0), rounded half up.
    auto to_bytes = [&](__m128 v) {
        v = _mm_min_ps(_mm_max_ps(v, zero), top);
        return _mm_cvttps_epi32(_mm_add_ps(v, half));
    };
    for (std::size_t p = 0; p < pixels; ++p, src += 3, dst += 3) {
        const unsigned r = src[0], g = src[1], b = src[2];
        const Cell *c = cells + _offset_r[r] + _offset_g[g] + _offset_b[b];
        const __m128 fr = _mm_set1_ps(_fraction[r]);
        const __m128 fg = _mm_set1_ps(_fraction[g]);
        const __m128 fb = _mm_set1_ps(_fraction[b]);
        const __m128 c00 = lerp(at(c), at(c + 1), fr);
        const __m128 c10 = lerp(at(c + dg), at(c + dg + 1), fr);
        const __m128 c01 = lerp(at(c + db), at(c + db + 1), fr);
        const __m128 c11 = lerp(at(c + db + dg), at(c + db + dg + 1), fr);
        // Table values from 0..1 to 0..255, then to bytes.
        __m128i n = to_bytes(_mm_mul_ps(lerp(lerp(c00, c10, fg), lerp(c01, c11, fg), fb), top));
        if constexpr (Blend) {
            // The same single-precision steps as detail::BlendTables, lane by lane.
            const __m128 in = _mm_cvtepi32_ps(_mm_set_epi32(0, int(b), int(g), int(r)));
            n = to_bytes(_mm_add_ps(_mm_mul_ps(in, keep), _mm_mul_ps(_mm_cvtepi32_ps(n), take)));
        }
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(n, n), n);
        const std::uint32_t word = std::uint32_t(_mm_cvtsi128_si32(packed));
        dst[0] = std::uint8_t(word);
        dst[1] = std::uint8_t(word >> 8);
        dst[2] = std::uint8_t(word >> 16);
    }
}
#endif

#ifdef PMR_LUT_AVX2
// Two pixels at a time, one in each 128-bit half of a register: each half takes the very steps
// of the SSE2 kernel, so the bytes are the same. No FMA: a fused multiply-add rounds once where
// the other kernels round twice. Two such pairs go through each step together, for the
// processor to overlap their long chains of dependent steps; the last few pixels take the SSE2
// kernel.
//
// The blend goes in a pass of its own over each chunk of the filtered pixels, eight bytes to a
// register: within the filter's steps it had to keep the input pixels and two more factors
// in registers that the filter's long chains need, and it used only six lanes of eight.
template<bool Blend>
PMR_LUT_AVX2_TARGET void LutFilter::_run_avx2(const std::uint8_t *src, std::uint8_t *dst,
                                              std::size_t pixels,
                                              const detail::BlendFactors &mix) const
{
    if constexpr (Blend) {
        constexpr std::size_t CHUNK = 512; // pixels, filtered into a buffer that stays in L1
        alignas(32) std::uint8_t looked[3 * CHUNK];
        for (std::size_t done = 0; done < pixels; done += CHUNK) {
            const std::size_t count = std::min(CHUNK, pixels - done);
            _run_avx2<false>(src + 3 * done, looked, count, mix);
            avx2::blend(src + 3 * done, looked, dst + 3 * done, 3 * count, mix.keep(), mix.take());
        }
        return;
    }
    const Cell *cells = _cells.data();
    const std::size_t dg = std::size_t(_size);
    const std::size_t db = dg * dg;
    constexpr int PAIRS = 2;
    const std::size_t step = 2 * PAIRS;
    for (const std::uint8_t *end = src + 3 * step * (pixels / step); src != end;
         src += 3 * step, dst += 3 * step) {
        // Every pixel is read before any is written, so `dst` may be `src`.
        __m256 scaled[PAIRS];
#pragma GCC unroll 4
        for (int k = 0; k < PAIRS; ++k) {
            std::uint32_t first_in, second_in;
            std::memcpy(&first_in, src + 6 * k, 4);
            std::memcpy(&second_in, src + 6 * k + 2, 4);
            first_in &= 0xffffff;
            second_in >>= 8;
            const unsigned r0 = first_in & 0xff, g0 = first_in >> 8 & 0xff, b0 = first_in >> 16;
            const unsigned r1 = second_in & 0xff, g1 = second_in >> 8 & 0xff, b1 = second_in >> 16;
            const Cell *c0 = cells + _offset_r[r0] + _offset_g[g0] + _offset_b[b0];
            const Cell *c1 = cells + _offset_r[r1] + _offset_g[g1] + _offset_b[b1];
            const __m256 fr = avx2::broadcast_pair(_fraction[r0], _fraction[r1]);
            const __m256 fg = avx2::broadcast_pair(_fraction[g0], _fraction[g1]);
            const __m256 fb = avx2::broadcast_pair(_fraction[b0], _fraction[b1]);
            const __m256 c00 =
                avx2::lerp(avx2::pair(c0[0].rgb, c1[0].rgb), avx2::pair(c0[1].rgb, c1[1].rgb), fr);
            const __m256 c10 = avx2::lerp(avx2::pair(c0[dg].rgb, c1[dg].rgb),
                                          avx2::pair(c0[dg + 1].rgb, c1[dg + 1].rgb), fr);
            const __m256 c01 = avx2::lerp(avx2::pair(c0[db].rgb, c1[db].rgb),
                                          avx2::pair(c0[db + 1].rgb, c1[db + 1].rgb), fr);
            const __m256 c11 = avx2::lerp(avx2::pair(c0[db + dg].rgb, c1[db + dg].rgb),
                                          avx2::pair(c0[db + dg + 1].rgb, c1[db + dg + 1].rgb), fr);
            const __m256 v = avx2::lerp(avx2::lerp(c00, c10, fg), avx2::lerp(c01, c11, fg), fb);
            scaled[k] = _mm256_mul_ps(v, _mm256_set1_ps(255.0f));
        }
#pragma GCC unroll 4
        for (int k = 0; k < PAIRS; ++k) {
            const __m256i n = avx2::to_bytes(scaled[k]);
            const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(n, n), n);
            const auto first = std::uint32_t(_mm256_extract_epi32(packed, 0));
            const auto second = std::uint32_t(_mm256_extract_epi32(packed, 4));
            // Six bytes in two stores: the first pixel's three and the second's, little-endian.
            const std::uint32_t low = first | second << 24;
            const auto high = std::uint16_t(second >> 8);
            std::memcpy(dst + 6 * k, &low, 4);
            std::memcpy(dst + 6 * k + 4, &high, 2);
        }
    }
    _run_sse2<false>(src, dst, pixels % step, mix);
}
#endif

} // namespace pmr_app_tintara
