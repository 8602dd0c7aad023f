#pragma once

// The .cube 3D lookup-table reader: turns the text of a .cube file into an immutable CubeLut and
// a CubeLut into the lookup-table filter of the image layer. No file access, no state, no Qt;
// every function here may run on any thread, and a CubeLut may be read by several at once.

#include <pmr_0/errors.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace pmr_app_tintara {

class LutFilter;

// An immutable sequence of doubles, shared on copy (copying never copies the values).
// Equal when the values are equal.
class DoubleTable
{
public:
    DoubleTable() = default;
    DoubleTable(std::vector<double> values);
    DoubleTable(std::initializer_list<double> values);

    std::span<const double> values() const;
    std::size_t size() const { return _values ? _values->size() : 0; }
    bool empty() const { return size() == 0; }
    double operator[](std::size_t i) const { return (*_values)[i]; }
    const double *begin() const { return values().data(); }
    const double *end() const { return values().data() + size(); }

    bool operator==(const DoubleTable &other) const;

private:
    std::shared_ptr<const std::vector<double>> _values;
};

// A parsed 3D lookup table. `table` holds size³ × 3 output values (red, green, blue per grid
// point); the grid point with input indices r, g, b is entry r + g × size + b × size², so red
// changes fastest. The values are kept exactly as read. The record checks nothing itself.
struct CubeLut
{
    std::int64_t size = 0;
    DoubleTable table;
    std::array<double, 3> domain_min{0.0, 0.0, 0.0};
    std::array<double, 3> domain_max{1.0, 1.0, 1.0};

    // Builds the image layer's filter from `size` and `table`; the domain is not passed, the
    // filter always spans 0 to 1 per channel. Throws pmr_0::ValueError
    // "Size should be in [2, 65] range." for a size outside 2 to 65.
    std::shared_ptr<const LutFilter> to_filter() const;

    bool operator==(const CubeLut &) const = default;
};

// A malformed .cube text; what() is the whole message.
class CubeError : public pmr_0::ValueError
{
public:
    using pmr_0::ValueError::ValueError;
};

// Parses the whole text of a .cube file (UTF-8). Throws CubeError on the first fault.
CubeLut parse_cube(std::string_view text);

} // namespace pmr_app_tintara
