#pragma once

// Which stretch of a plot's x axis an overlay of many items draws: the visible x range, cut around
// its middle to at most `max_bars` wide, plus a margin on each side, in whole bar positions. A
// deferred callback runs once per event-loop pass while the range changes. GUI thread only.

#include <pmr_dui/chart.h>

#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class QTimer;

namespace pmr_dui {

// A stretch of the x axis from `beg` to `end`, in bar positions.
struct BarWindow
{
    std::int64_t beg = 0;
    std::int64_t end = 0;

    bool operator==(const BarWindow &) const = default;
};

namespace detail {
// The default margin on each side, as a fraction of the kept width.
inline constexpr double VIEW_MARGIN_FRACTION = 0.5;
// A drawn stretch more than this many times wider than the one to draw now is stale.
inline constexpr double STALE_WIDTH_FACTOR = 2.0;
} // namespace detail

// A companion of an overlay on the plot whose visible ranges `view_box` holds. Its Qt parent
// is `owner`: it lives as long as the owner, and `on_leave` is called, from the event loop,
// once per pass in which the visible x range changed, until the owner is destroyed. An error
// of `on_leave` is logged on "pmr_dui.visible_window" and goes no further. The view box is not
// owned: once it is gone, every call that reads it throws pmr_0::RuntimeError.
//
// The overlay holds the stretch it drew last; when `on_leave` comes, it asks covers_view with
// it and, on false, draws next() and holds that.
class VisibleWindow : public QObject
{
    Q_OBJECT

public:
    VisibleWindow(chart::ViewBox *view_box, QObject *owner, std::function<void()> on_leave,
                  int max_bars, double margin_fraction = detail::VIEW_MARGIN_FRACTION);

    // The kept view: the visible x range, cut around its middle to `max_bars` when wider.
    std::pair<double, double> _view() const;
    // Whether the visible x range is wider than `max_bars`, so that the kept view is cut.
    bool view_exceeds_maximum() const;
    // The stretch to draw now: the kept view plus the margins, widened outward to whole
    // positions. A bound that is not finite or lies beyond the range of std::int64_t throws
    // pmr_0::ValueError.
    BarWindow next() const;
    // Whether `drawn` still serves: it covers the kept view and is at most STALE_WIDTH_FACTOR
    // times as wide as next(). False for no stretch, without reading the view box.
    bool covers_view(const std::optional<BarWindow> &drawn) const;

private:
    void _request();
    void _on_timeout();
    std::array<double, 2> _visible_x() const;

    QPointer<chart::ViewBox> _view_box;
    std::function<void()> _on_leave;
    int _max_bars;
    double _margin_fraction;
    QTimer *_timer; // child of this object
};

} // namespace pmr_dui
