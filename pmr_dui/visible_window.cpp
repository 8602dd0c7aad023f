/*
 * Turns the x range of a chart's view box into the stretch of whole bar positions an overlay
 * should draw, and tells the overlay when to ask again. The queries read the range afresh through
 * _visible_x and keep no result between calls. Range signals take a separate path: they arm a
 * timer, whose timeout runs the callback under a guard.
 */
#include <pmr_dui/visible_window.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>

#include <QLoggingCategory>
#include <QTimer>

#include <cmath>
#include <exception>

namespace pmr_dui {
namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.visible_window")

constexpr char NO_VIEW_BOX[] = "the view box of this visible window no longer exists";
constexpr char BAD_BOUND[] = "the visible x range gives a bar window bound that is not finite "
                             "or lies beyond the range of a 64-bit integer";

// 2^63 as a double: std::int64_t holds the whole numbers in [-2^63, 2^63).
constexpr double INT64_LIMIT = 9223372036854775808.0;

std::int64_t to_position(double whole)
{
    // Also false for NaN; casting NaN or a double out of range to an integer is undefined.
    if (!(whole >= -INT64_LIMIT && whole < INT64_LIMIT))
        throw pmr_0::ValueError(BAD_BOUND);
    return static_cast<std::int64_t>(whole);
}

double width_of(const BarWindow &window)
{
    // In doubles: the difference of two extreme bounds does not fit an std::int64_t.
    return static_cast<double>(window.end) - static_cast<double>(window.beg);
}

} // namespace

VisibleWindow::VisibleWindow(chart::ViewBox *view_box, QObject *owner,
                             std::function<void()> on_leave, int max_bars, double margin_fraction)
    : QObject(owner)
    , _view_box(view_box)
    , _on_leave(std::move(on_leave))
    , _max_bars(max_bars)
    , _margin_fraction(margin_fraction)
    , _timer(new QTimer(this))
{
    _timer->setSingleShot(true);
    // Zero delay still waits for the event loop, so the callback runs after the range signal's
    // emission has returned.
    _timer->setInterval(0);
    connect(_timer, &QTimer::timeout, this, &VisibleWindow::_on_timeout);
    if (view_box)
        connect(view_box, &chart::ViewBox::sigXRangeChanged, this, &VisibleWindow::_request);
}

std::array<double, 2> VisibleWindow::_visible_x() const
{
    // QPointer turns null when the view box is destroyed, so this catches that as well as a null
    // passed at construction.
    if (!_view_box)
        throw pmr_0::RuntimeError(NO_VIEW_BOX);
    return _view_box->viewRange()[0];
}

// With _max_bars 100, a visible range of 0 to 300 gives 100 to 200. A NaN width fails the
// comparison and is kept, so next() throws on it.
std::pair<double, double> VisibleWindow::_view() const
{
    const auto [x0, x1] = _visible_x();
    const double width = x1 - x0;
    const double kept = _max_bars < width ? _max_bars : width;
    const double middle = (x0 + x1) / 2;
    return {middle - kept / 2, middle + kept / 2};
}

bool VisibleWindow::view_exceeds_maximum() const
{
    const auto [x0, x1] = _visible_x();
    return x1 - x0 > _max_bars;
}

BarWindow VisibleWindow::next() const
{
    // A kept view of 10.2 to 20.2 with fraction 0.5 has a margin of 5 and gives 5 to 26.
    const auto [b, e] = _view();
    const double margin = (e - b) * _margin_fraction;
    return {to_position(std::floor(b - margin)), to_position(std::ceil(e + margin))};
}

bool VisibleWindow::covers_view(const std::optional<BarWindow> &drawn) const
{
    if (!drawn)
        return false;
    // The width test catches zooming in: 50 to 250 covers a view of 140 to 160, but at fraction
    // 0.5 next() is 130 to 170, and 200 exceeds twice 40.
    const auto [b, e] = _view();
    const BarWindow wanted = next();
    const bool too_wide = width_of(*drawn) > detail::STALE_WIDTH_FACTOR * width_of(wanted);
    return static_cast<double>(drawn->beg) <= b && e <= static_cast<double>(drawn->end) &&
           !too_wide;
}

void VisibleWindow::_request()
{
    // However many changes come before the timer fires, on_leave runs once.
    if (!_timer->isActive())
        _timer->start();
}

void VisibleWindow::_on_timeout()
{
    // Calling an empty std::function would throw, so without a callback the timeout does nothing.
    if (_on_leave)
        pmr_0::guarded(pmr_0::GuardReport::warning(LOGGER, QStringLiteral("on_leave failed")),
                       _on_leave);
}

} // namespace pmr_dui
