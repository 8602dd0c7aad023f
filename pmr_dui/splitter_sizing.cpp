/*
 * Computes stretch factors and widths for a QSplitter's parts and applies them. The functions in
 * detail do the arithmetic on plain numbers, without a widget; the public functions read the part
 * count and widths from the splitter, call them and pass the result on. For sizes, the named parts
 * are settled first and the rest split what is left through share_of_others.
 */
#include <pmr_dui/splitter_sizing.h>

#include <QSplitter>

#include <algorithm>
#include <numeric>

namespace pmr_dui {
namespace detail {
namespace {

// The equal share of `width` for the `count` parts not in `named`: at least 1 px, the
// remainder dropped.
int share_of_others(int count, int width, const QSet<int> &named)
{
    int others = 0;
    for (int index = 0; index < count; ++index)
        others += named.contains(index) ? 0 : 1;
    // The inner max avoids a division by zero when every part is named; the outer one also covers
    // a width that is zero or negative, as when the hints exceed the splitter.
    return std::max(1, width / std::max(1, others));
}

} // namespace

QList<int> stretch_factors(int count, const QSet<int> &minimum_indices)
{
    QList<int> factors;
    for (int index = 0; index < count; ++index)
        factors.append(minimum_indices.contains(index) ? 0 : 1);
    return factors;
}

QList<int> collapsed_sizes(int count, int width, const QSet<int> &collapsed_indices)
{
    const int share = share_of_others(count, width, collapsed_indices);
    // Width 301 with part 1 of 3 collapsed gives {150, 0, 150}; the odd pixel is in no size.
    QList<int> sizes;
    for (int index = 0; index < count; ++index)
        sizes.append(collapsed_indices.contains(index) ? 0 : share);
    return sizes;
}

QList<int> minimum_sizes(const QList<int> &hint_widths, int width, const QSet<int> &minimum_indices)
{
    const int count = int(hint_widths.size());
    QList<int> sizes;
    for (int index = 0; index < count; ++index)
        sizes.append(minimum_indices.contains(index) ? hint_widths[index] : 0);
    // An invalid hint (-1) is used as it is, which leaves the others 1 px more.
    const int named = std::accumulate(sizes.cbegin(), sizes.cend(), 0);
    // With hints {50, 0, 0}, width 200 and part 0 named, the others get (200 - 50) / 2 = 75 each:
    // {50, 75, 75}.
    const int share = share_of_others(count, width - named, minimum_indices);
    for (int index = 0; index < count; ++index)
        if (!minimum_indices.contains(index))
            sizes[index] = share;
    return sizes;
}

} // namespace detail

void set_stretch_to_remainder(QSplitter *splitter, const QSet<int> &minimum_indices)
{
    const QList<int> factors = detail::stretch_factors(splitter->count(), minimum_indices);
    for (int index = 0; index < factors.size(); ++index)
        splitter->setStretchFactor(index, factors[index]);
}

void collapse_parts(QSplitter *splitter, const QSet<int> &collapsed_indices)
{
    splitter->setSizes(
        detail::collapsed_sizes(splitter->count(), splitter->width(), collapsed_indices));
}

void size_parts_to_minimum(QSplitter *splitter, const QSet<int> &minimum_indices)
{
    QList<int> hint_widths(splitter->count(), 0);
    for (int index = 0; index < hint_widths.size(); ++index)
        if (minimum_indices.contains(index))
            hint_widths[index] = splitter->widget(index)->minimumSizeHint().width();
    splitter->setSizes(detail::minimum_sizes(hint_widths, splitter->width(), minimum_indices));
}

} // namespace pmr_dui
