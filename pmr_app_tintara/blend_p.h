#pragma once

// The blend arithmetic shared by blend() and the look kernel's fused filter-and-blend, so that
// both give the very same bytes.

#include <algorithm>
#include <array>
#include <cstdint>

namespace pmr_app_tintara::detail {

// The two factors of a blend, in single precision, as the kernel's vector lanes take them: all
// that the vector kernels need, made at no cost for every call.
class BlendFactors
{
public:
    explicit BlendFactors(double factor)
        : _keep(float(1.0 - factor))
        , _take(float(factor))
    {}

    // The factors as they are.
    static BlendFactors of(float keep, float take)
    {
        BlendFactors factors(0.0);
        factors._keep = keep;
        factors._take = take;
        return factors;
    }

    float keep() const { return _keep; }
    float take() const { return _take; }

    // a × keep + b × take, clamped to 0..255 and rounded half up, as the tables below do it.
    std::uint8_t mix(unsigned a, unsigned b) const
    {
        const float mixed = std::clamp(float(a) * _keep + float(b) * _take, 0.0f, 255.0f);
        return std::uint8_t(mixed + 0.5f);
    }

private:
    float _keep;
    float _take;
};

// The same blend by tables of the products, for the code that blends a byte at a time.
class BlendTables : public BlendFactors
{
public:
    explicit BlendTables(double factor)
        : BlendTables(BlendFactors(factor))
    {}
    // Products in single precision, as the kernel's vector lanes form them.
    explicit BlendTables(const BlendFactors &factors)
        : BlendFactors(factors)
    {
        for (int v = 0; v < 256; ++v) {
            _a[v] = float(v) * keep();
            _b[v] = float(v) * take();
        }
    }

    std::uint8_t operator()(unsigned a, unsigned b) const
    {
        const float mixed = std::clamp(_a[a] + _b[b], 0.0f, 255.0f);
        return std::uint8_t(mixed + 0.5f);
    }

private:
    std::array<float, 256> _a;
    std::array<float, 256> _b;
};

} // namespace pmr_app_tintara::detail
