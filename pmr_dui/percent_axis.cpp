/*
 * Shows a value axis in percent by wrapping its tick operations. The constructor saves the axis's
 * tickValues and tickStrings in a shared state and installs lambdas that hold copies of the
 * handle. While percent mode has a usable reference, these convert the range to percent, let the
 * saved placement choose the ticks, convert them back to data units and label them. Apart from
 * that, TopRightPin keeps a button in its host's corner by filtering the host's events.
 */
#include <pmr_dui/percent_axis.h>

#include <pmr_dui/number_text_p.h>

#include <pmr_0/errors.h>

#include <QEvent>

#include <cmath>
#include <utility>

namespace pmr_dui {
namespace {

constexpr double PERCENT_FACTOR = 100.0;
constexpr double PERCENT_OFFSET = 1.0;

constexpr char ZERO_REFERENCE[] = "percent of a zero reference";
constexpr char NEGATIVE_DECIMALS[] = "the number of decimals must be zero or more";
constexpr char NO_AXIS[] = "the axis of these percent labels does not exist";

} // namespace

double percent_of(double value, double reference)
{
    if (reference == 0)
        throw pmr_0::ValueError(ZERO_REFERENCE);
    // 150 against 200 gives (0.75 - 1) * 100 = -25.
    return (value / reference - PERCENT_OFFSET) * PERCENT_FACTOR;
}

QString percent_text(double value, double reference, int decimals)
{
    const double percent = percent_of(value, reference);
    // Checked here because fixed_text would quietly clamp a negative count to 0.
    if (decimals < 0)
        throw pmr_0::ValueError(NEGATIVE_DECIMALS);
    QString text = detail::fixed_text(percent, decimals);
    // fixed_text writes only a minus sign, so the plus is added here: 25 with one decimal becomes
    // +25.0%.
    if (!text.startsWith(QLatin1Char('-')))
        text.prepend(QLatin1Char('+'));
    return text + QLatin1Char('%');
}

int detail::_decimals_for(double step_percent)
{
    return decimals_for_step(step_percent);
}

// --- PercentAxisLabels -----------------------------------------------------------------------

struct PercentAxisLabels::State
{
    QPointer<chart::ValueAxis> axis;
    Reference reference;
    bool enabled = false;
    // The axis's operations from before the takeover.
    chart::ValueAxis::TickValues tick_values;
    chart::ValueAxis::TickStrings tick_strings;
};

PercentAxisLabels::PercentAxisLabels(chart::ValueAxis *axis, Reference reference)
    : _state(std::make_shared<State>())
{
    if (!axis)
        throw pmr_0::RuntimeError(NO_AXIS);
    _state->axis = axis;
    _state->reference = std::move(reference);
    // Saved before the assignments below replace them. Read afterwards, they would be the new
    // lambdas, and passing a call through would recurse without end.
    _state->tick_values = axis->tickValues;
    _state->tick_strings = axis->tickStrings;
    // The installed operations hold copies of this handle, and with them the shared state.
    axis->tickValues = [labels = *this](double min_value, double max_value, double size) {
        return labels._tick_values_of(min_value, max_value, size);
    };
    axis->tickStrings = [labels = *this](const std::vector<double> &values, double scale,
                                         double spacing) {
        return labels._tick_strings_of(values, scale, spacing);
    };
}

bool PercentAxisLabels::enabled() const
{
    return _state->enabled;
}

void PercentAxisLabels::set_enabled(bool enabled)
{
    // Stored before the refresh so that the repaint sees the new mode. When the axis is gone,
    // refresh throws with the new mode already kept.
    _state->enabled = enabled;
    refresh();
}

void PercentAxisLabels::refresh()
{
    chart::ValueAxis *axis = _state->axis;
    if (!axis)
        throw pmr_0::RuntimeError(NO_AXIS);
    axis->picture.reset();
    axis->update();
}

std::optional<double> PercentAxisLabels::active_reference() const
{
    if (!_state->enabled)
        return std::nullopt;
    const std::optional<double> reference = _state->reference();
    // A missing, infinite, NaN, zero or negative reference counts as percent mode being off, so
    // the callers below cannot divide by zero.
    if (!reference || !std::isfinite(*reference) || !(*reference > 0))
        return std::nullopt;
    return reference;
}

std::optional<QString> PercentAxisLabels::text_of(double value, int decimals) const
{
    const std::optional<double> reference = active_reference();
    if (!reference)
        return std::nullopt;
    return percent_text(value, *reference, decimals);
}

std::vector<chart::TickLevel> PercentAxisLabels::_tick_values_of(double min_value, double max_value,
                                                                 double size) const
{
    const std::optional<double> reference = active_reference();
    if (!reference)
        return _state->tick_values(min_value, max_value, size);
    const double r = *reference;
    // With a reference of 200, a range of 190 to 220 becomes -5 to 10 percent. The reference is
    // above 0, so the ends keep their order.
    const double p_min = percent_of(min_value, r);
    const double p_max = percent_of(max_value, r);
    // The axis's own placement chooses round percentages; they go back into data units.
    const std::vector<chart::TickLevel> levels = _state->tick_values(p_min, p_max, size);
    std::vector<chart::TickLevel> data_levels;
    data_levels.reserve(levels.size());
    for (const chart::TickLevel &level : levels) {
        // A spacing is a difference and only scales: 5 percent of 200 is 10 data units. A tick is
        // a position and needs the offset too: 5 percent lies at 200 * 1.05 = 210.
        chart::TickLevel data{level.spacing * r / PERCENT_FACTOR, {}};
        data.ticks.reserve(level.ticks.size());
        for (const double t : level.ticks)
            data.ticks.push_back(r * (PERCENT_OFFSET + t / PERCENT_FACTOR));
        data_levels.push_back(std::move(data));
    }
    return data_levels;
}

QStringList PercentAxisLabels::_tick_strings_of(const std::vector<double> &values, double scale,
                                                double spacing) const
{
    const std::optional<double> reference = active_reference();
    if (!reference)
        return _state->tick_strings(values, scale, spacing);
    // The spacing arrives in data units: 1 unit against 200 is 0.5 percent, and ceil(0.30) asks
    // for 1 decimal.
    const int decimals = detail::_decimals_for(spacing * PERCENT_FACTOR / *reference);
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(values.size()));
    for (const double value : values)
        texts << percent_text(value, *reference, decimals);
    return texts;
}

// --- Corner pin ------------------------------------------------------------------------------

detail::TopRightPin::TopRightPin(QWidget *host, QWidget *button, int margin)
    : QObject(button)
    , _host(host)
    , _button(button)
    , _margin(margin)
{
    // Qt drops the filter by itself when the pin is destroyed with its button.
    if (host)
        host->installEventFilter(this);
    place();
}

void detail::TopRightPin::place()
{
    // Either pointer is null once its widget is gone.
    if (!_host || !_button)
        return;
    // A host 300 wide, a button 24 wide and a margin of 2 give x = 274.
    _button->move(_host->width() - _button->width() - _margin, _margin);
    _button->raise();
}

bool detail::TopRightPin::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _host && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        place();
    return false;
}

void pin_to_top_right(QWidget *host, QWidget *button, int margin)
{
    new detail::TopRightPin(host, button, margin); // a Qt child of the button
}

} // namespace pmr_dui
