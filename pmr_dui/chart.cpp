#include <pmr_dui/chart.h>

#include <pmr_dui/number_text_p.h>
#include <pmr_dui/widget_identify.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>

#include <QEvent>
#include <QFontMetrics>
#include <QLoggingCategory>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

namespace pmr_dui::chart {

PMR_DUI_WIDGET_SOURCE(ValueAxis);

namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.chart")

// About one major label per this many pixels of axis length.
constexpr double PIXELS_PER_LABEL = 80.0;
// At most this many major labels, however long the axis claims to be.
constexpr double MAX_LABELS = 1000.0;
// A level never holds more ticks than this (a minor level holds about five per label).
constexpr double MAX_TICKS = 10000.0;
// A bound that the arithmetic put a hair past a round value, by this fraction of the span,
// keeps its tick: 90 in percent of 100 is -9.999999999999998, not -10.
constexpr double BOUND_SLACK = 1e-9;
// The largest spacing of the 1-2-5 series that a double holds.
constexpr double LARGEST_SPACING = 1e308;
// Labels longer than this in fixed-point notation are written in scientific notation, with at
// most this many digits after the point (a double has 17 significant digits).
constexpr qsizetype MAX_FIXED_LABEL_CHARS = 20;
constexpr int MAX_SCIENTIFIC_DIGITS = 16;
constexpr int MAJOR_TICK_PX = 6;
constexpr int MINOR_TICK_PX = 3;
constexpr int LABEL_GAP_PX = 2;
// The widest label a left axis makes room for by default.
constexpr char WIDEST_LABEL[] = "-00000.00";

// A spacing of the 1-2-5 series: mult × 10^exponent, mult one of 1, 2 and 5.
struct Spacing
{
    double mult;
    int exponent;

    // Powers of ten up to 10^22 are exact doubles: below 1, dividing by one of them keeps
    // decimal ticks exact (3 × 2 / 10 reads 0.6, where 3 × 0.2 gives 0.6000000000000001).
    bool divides() const { return exponent < 0 && exponent >= -22; }
    double value_of(double k) const
    {
        return divides() ? k * mult / std::pow(10.0, -exponent)
                         : k * mult * std::pow(10.0, exponent);
    }
    double value() const { return value_of(1.0); }
    // The multiple of this spacing that `x` is, before rounding.
    double index_of(double x) const
    {
        return divides() ? x * std::pow(10.0, -exponent) / mult
                         : x / (mult * std::pow(10.0, exponent));
    }
};

// The smallest spacing of the series that is at least `raw` (finite, above 0).
Spacing spacing_at_least(double raw)
{
    int exponent = static_cast<int>(std::floor(std::log10(raw)));
    const double mantissa = Spacing{1.0, exponent}.index_of(raw);
    for (const double mult : {1.0, 2.0, 5.0}) {
        if (mantissa <= mult * (1.0 + 1e-9))
            return {mult, exponent};
    }
    return {1.0, exponent + 1};
}

// The spacing of the minor ticks between those of `major`: a fifth of a 1 or a 5, a quarter
// of a 2.
Spacing minor_of(const Spacing &major)
{
    if (major.mult == 1.0)
        return {2.0, major.exponent - 1};
    if (major.mult == 2.0)
        return {5.0, major.exponent - 1};
    return {1.0, major.exponent};
}

// The whole multiples of `spacing` within [lo, hi], except those of `every`-th index (0: none
// left out). The loop runs over a bounded count, so a spacing below the resolution of the
// doubles at that magnitude gives repeated values, which are dropped, never an endless loop.
TickLevel level_of(const Spacing &spacing, double lo, double hi, double every)
{
    TickLevel level{spacing.value(), {}};
    const double first = std::ceil(spacing.index_of(lo)) - 1.0;
    const double last = std::floor(spacing.index_of(hi)) + 1.0;
    const double count = std::min(last - first + 1.0, MAX_TICKS);
    for (double i = 0; i < count; ++i) {
        const double k = first + i;
        if (every != 0.0 && std::fmod(k, every) == 0.0)
            continue;
        // Adding +0.0 turns the -0.0 of k = -0 into 0.
        const double tick = spacing.value_of(k) + 0.0;
        if (tick < lo || tick > hi || (!level.ticks.empty() && tick == level.ticks.back()))
            continue;
        level.ticks.push_back(tick);
    }
    return level;
}

std::vector<TickLevel> default_tick_values(double min, double max, double size)
{
    const double low = std::min(min, max);
    const double high = std::max(min, max);
    // Halved, the span of two finite bounds is finite even where the span itself is beyond
    // the largest double.
    const double half_span = high / 2 - low / 2;
    const double span = high - low;
    if (!std::isfinite(half_span) || !(span > 0) || !(size > 0))
        return {};
    const double labels = std::clamp(size / PIXELS_PER_LABEL, 1.0, MAX_LABELS);
    const double raw = std::isfinite(span) ? span / labels : half_span / labels * 2.0;
    const Spacing major = spacing_at_least(std::min(raw, LARGEST_SPACING));
    // Spans near the smallest doubles leave no spacing that a double can hold.
    if (!(major.value() > 0) || !std::isfinite(major.value()))
        return {};
    const Spacing minor = minor_of(major);
    const double ratio = std::round(major.value() / minor.value());
    const double slack = half_span * (2.0 * BOUND_SLACK);
    const double lo = std::max(low - slack, -std::numeric_limits<double>::max());
    const double hi = std::min(high + slack, std::numeric_limits<double>::max());
    return {level_of(major, lo, hi, 0.0), level_of(minor, lo, hi, ratio)};
}

// `value` in scientific notation with `digits` after the point: "-1.25e-300".
QString scientific_text(double value, int digits)
{
    std::array<char, 64> text;
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                      std::chars_format::scientific, digits);
    return QString::fromLatin1(text.data(), result.ptr - text.data());
}

// Whether each two neighbouring values that differ have texts that differ.
bool read_apart(const std::vector<double> &values, double scale, const QStringList &texts)
{
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i - 1] * scale != values[i] * scale &&
            texts[qsizetype(i - 1)] == texts[qsizetype(i)])
            return false;
    return true;
}

QStringList default_tick_strings(const std::vector<double> &values, double scale, double spacing)
{
    const double step = std::fabs(spacing * scale);
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(values.size()));
    qsizetype longest = 0;
    double largest = 0.0;
    for (const double value : values) {
        texts << detail::fixed_text(value * scale + 0.0, detail::decimals_for_step(step));
        longest = std::max(longest, texts.back().size());
        if (std::isfinite(value * scale))
            largest = std::max(largest, std::fabs(value * scale));
    }
    // A step of a few units in the last place of the values: its digits may round neighbours
    // alike, and more digits would be too many for fixed-point labels.
    if (longest <= MAX_FIXED_LABEL_CHARS && read_apart(values, scale, texts))
        return texts;
    // Very small or very large values, or neighbours that need more digits: every label of the
    // level in scientific notation, with as many digits as neighbouring ticks need to read apart.
    int digits = largest > 0 ? MAX_SCIENTIFIC_DIGITS : 0;
    if (largest > 0 && step > 0 && std::isfinite(step))
        digits = std::clamp(
            static_cast<int>(std::floor(std::log10(largest)) - std::floor(std::log10(step))), 0,
            MAX_SCIENTIFIC_DIGITS);
    for (;; ++digits) {
        texts.clear();
        for (const double value : values)
            texts << scientific_text(value * scale + 0.0, digits);
        if (digits >= MAX_SCIENTIFIC_DIGITS || read_apart(values, scale, texts))
            return texts;
    }
}

bool same_bound(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Sets `range` to {a, b} in order; whether that changed it.
bool set_ordered(std::array<double, 2> &range, double a, double b)
{
    if (b < a)
        std::swap(a, b);
    if (same_bound(range[0], a) && same_bound(range[1], b))
        return false;
    range = {a, b};
    return true;
}

} // namespace

// --- ValueAxis -------------------------------------------------------------------------------

ValueAxis::ValueAxis(Qt::Orientation orientation, QWidget *parent)
    : QWidget(parent)
    , tickValues(&default_tick_values)
    , tickStrings(&default_tick_strings)
    , _orientation(orientation)
{}

void ValueAxis::setRange(double min, double max)
{
    if (same_bound(min, _min) && same_bound(max, _max))
        return;
    _min = min;
    _max = max;
    _relayout();
}

void ValueAxis::setScale(double scale)
{
    if (same_bound(scale, _scale))
        return;
    _scale = scale;
    _relayout();
}

double ValueAxis::length() const
{
    return _orientation == Qt::Horizontal ? width() : height();
}

QSize ValueAxis::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int across = MAJOR_TICK_PX + LABEL_GAP_PX + 1;
    if (_orientation == Qt::Horizontal)
        return {200, across + metrics.height()};
    return {across + metrics.horizontalAdvance(QString::fromLatin1(WIDEST_LABEL)), 200};
}

QSize ValueAxis::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    return _orientation == Qt::Horizontal ? QSize(0, hint.height()) : QSize(hint.width(), 0);
}

void ValueAxis::_relayout()
{
    picture.reset();
    update();
}

void ValueAxis::paintEvent(QPaintEvent *)
{
    if (!picture) {
        QPicture recorded;
        QPainter recorder(&recorded);
        recorder.setFont(font());
        recorder.setPen(palette().color(foregroundRole()));
        _draw(recorder);
        recorder.end();
        picture = std::move(recorded);
        _picture_size = size();
    }
    QPainter painter(this);
    painter.drawPicture(0, 0, *picture);
}

void ValueAxis::resizeEvent(QResizeEvent *event)
{
    // A new length changes the layout, a new breadth where a left axis draws its line. Qt
    // also sends resize events without a change (a hidden widget at each grab).
    if (event->size() != _picture_size)
        _relayout();
}

void ValueAxis::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
        _relayout();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

double ValueAxis::_position(double value) const
{
    const double span = _max - _min;
    if (std::isfinite(span))
        return (value - _min) / span * (length() - 1.0);
    // Bounds further apart than the largest double, worked out halved.
    return (value / 2 - _min / 2) / (_max / 2 - _min / 2) * (length() - 1.0);
}

void ValueAxis::_draw(QPainter &painter) const
{
    if (_orientation == Qt::Horizontal)
        painter.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
    else
        painter.drawLine(QPointF(width() - 0.5, 0), QPointF(width() - 0.5, height()));
    pmr_0::guarded(pmr_0::GuardReport::warning(LOGGER, QStringLiteral("tick operation failed")),
                   [&] {
                       const std::vector<TickLevel> levels = tickValues(_min, _max, length());
                       if (levels.empty())
                           return;
                       // Only the major level is labelled.
                       const TickLevel &major = levels.front();
                       const QStringList texts = tickStrings(major.ticks, _scale, major.spacing);
                       if (static_cast<std::size_t>(texts.size()) != major.ticks.size())
                           throw pmr_0::ValueError("tickStrings gave " +
                                                   std::to_string(texts.size()) + " texts for " +
                                                   std::to_string(major.ticks.size()) + " values");
                       _draw_levels(painter, levels, texts);
                   });
}

void ValueAxis::_draw_levels(QPainter &painter, const std::vector<TickLevel> &levels,
                             const QStringList &texts) const
{
    const bool horizontal = _orientation == Qt::Horizontal;
    const QFontMetrics metrics(painter.font());
    const double last_pixel = length() - 1.0;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const int tick_px = l == 0 ? MAJOR_TICK_PX : MINOR_TICK_PX;
        const std::vector<double> &ticks = levels[l].ticks;
        for (std::size_t t = 0; t < ticks.size(); ++t) {
            const double along = _position(ticks[t]);
            // Half a pixel of slack keeps ticks that the arithmetic puts a hair outside.
            if (!std::isfinite(along) || along < -0.5 || along > last_pixel + 0.5)
                continue;
            if (horizontal) {
                const double x = along + 0.5;
                painter.drawLine(QPointF(x, 0), QPointF(x, tick_px));
            } else {
                const double y = last_pixel - along + 0.5;
                painter.drawLine(QPointF(width() - tick_px, y), QPointF(width(), y));
            }
            if (l != 0)
                continue;
            const QString &text = texts[static_cast<qsizetype>(t)];
            const int text_width = metrics.horizontalAdvance(text);
            const int text_height = metrics.height();
            int left = 0;
            int top = 0;
            if (horizontal) {
                // Centred under its tick, kept inside the axis at both ends.
                left = std::clamp(static_cast<int>(std::lround(along)) - text_width / 2, 0,
                                  std::max(0, width() - text_width));
                top = MAJOR_TICK_PX + LABEL_GAP_PX;
            } else {
                const int y = static_cast<int>(std::lround(last_pixel - along));
                left = width() - MAJOR_TICK_PX - LABEL_GAP_PX - text_width;
                top = std::clamp(y - text_height / 2, 0, std::max(0, height() - text_height));
            }
            // At its baseline: a text drawn into a rectangle it overflows sets a clip, and a
            // recorded picture keeps that clip for everything drawn after it.
            painter.drawText(QPoint(left, top + metrics.ascent()), text);
        }
    }
}

// --- ViewBox ---------------------------------------------------------------------------------

ViewBox::ViewBox(QObject *parent)
    : QObject(parent)
{}

void ViewBox::setXRange(double a, double b)
{
    if (set_ordered(_x, a, b))
        Q_EMIT sigXRangeChanged(_x[0], _x[1]);
}

void ViewBox::setYRange(double a, double b)
{
    set_ordered(_y, a, b);
}

} // namespace pmr_dui::chart
