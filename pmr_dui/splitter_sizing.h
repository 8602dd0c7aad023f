#pragma once

// Set up the parts of a QSplitter in one call. A part is addressed by its index in the
// splitter; of the index collections only membership is asked, and an index that is no part
// of the splitter has no effect. All sizes are widths in whole pixels, whatever the splitter's
// orientation. GUI thread only.

#include <QList>
#include <QSet>

class QSplitter;

namespace pmr_dui {

// Stretch factor 0 for the named parts and 1 for every other, so that only the others take up
// the space gained or lost on a resize.
void set_stretch_to_remainder(QSplitter *splitter, const QSet<int> &minimum_indices);

// The named parts get size 0 (they can be pulled open at their handle); the others share the
// splitter's width equally, each at least 1 px. One setSizes call.
void collapse_parts(QSplitter *splitter, const QSet<int> &collapsed_indices);

// The named parts get the width of their minimum size hint; the others share the rest of the
// splitter's width equally, each at least 1 px. One setSizes call.
void size_parts_to_minimum(QSplitter *splitter, const QSet<int> &minimum_indices);

namespace detail {

// The stretch factor of each of `count` parts.
QList<int> stretch_factors(int count, const QSet<int> &minimum_indices);

// The sizes collapse_parts hands to a splitter of `count` parts and `width`.
QList<int> collapsed_sizes(int count, int width, const QSet<int> &collapsed_indices);

// The sizes size_parts_to_minimum hands to a splitter of `width` whose parts have the minimum
// size hint widths `hint_widths` (one per part; only those of the named parts are read).
QList<int> minimum_sizes(const QList<int> &hint_widths, int width,
                         const QSet<int> &minimum_indices);

} // namespace detail
} // namespace pmr_dui
