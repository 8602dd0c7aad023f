#pragma once

// The blend arithmetic shared by blend() and the look kernel's fused filter-and-blend, so that
// both give the very same bytes.

#include <algorithm>
#include <array>
#include <cstdint>

namespace pmr_app_tintara::detail {

class BlendTables
{
public:
    // Products in single precision, as the kernel's vector lanes form them.
    explicit BlendTables(double factor)
        : _keep(float(1.0 - factor))
        , _take(float(factor))
    {
        for (int v = 0; v < 256; ++v) {
            _a[v] = float(v) * _keep;
            _b[v] = float(v) * _take;
        }
    }

    float keep() const { return _keep; }
    float take() const { return _take; }

    std::uint8_t operator()(unsigned a, unsigned b) const
    {
        const float mixed = std::clamp(_a[a] + _b[b], 0.0f, 255.0f);
        return std::uint8_t(mixed + 0.5f);
    }

private:
    float _keep;
    float _take;
    std::array<float, 256> _a;
    std::array<float, 256> _b;
};

} // namespace pmr_app_tintara::detail
