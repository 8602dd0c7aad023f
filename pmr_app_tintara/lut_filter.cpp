#include <pmr_app_tintara/lut_filter.h>

#include <pmr_0/errors.h>

namespace pmr_app_tintara {

LutFilter::LutFilter(long long size, std::span<const double> table)
{
    if (size < MIN_SIZE || size > MAX_SIZE)
        throw pmr_0::ValueError("Size should be in [2, 65] range.");
    _size = int(size);
    const std::size_t expected = std::size_t(size) * std::size_t(size) * std::size_t(size) * 3;
    if (table.size() != expected)
        throw pmr_0::ValueError("The table should have size**3 * 3 entries.");
    _table.assign(table.begin(), table.end());
}

} // namespace pmr_app_tintara
