#pragma once

// The 3D colour lookup-table filter of our image layer: one size for all three axes, a flat
// table with red changing fastest, three output channels. Immutable once built; any number of
// threads may apply one filter at once.

#include <cstddef>
#include <span>
#include <vector>

namespace pmr_app_tintara {

class LutFilter
{
public:
    static constexpr int MIN_SIZE = 2;
    static constexpr int MAX_SIZE = 65;

    // `table` holds size³ × 3 values (red, green, blue per grid point, red index fastest).
    // Throws pmr_0::ValueError "Size should be in [2, 65] range." for any other size, and
    // pmr_0::ValueError when the table length does not match the size.
    LutFilter(long long size, std::span<const double> table);

    int size() const { return _size; }
    // The table as stored for the kernel: size³ × 3 floats in the input order.
    const std::vector<float> &table() const { return _table; }

private:
    int _size;
    std::vector<float> _table;
};

} // namespace pmr_app_tintara
