#pragma once

// Two small aids for hosts that draw charts: percent labels for a value axis, and a pin that
// keeps a button in the top right corner of its parent. GUI thread only.

#include <pmr_dui/chart.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pmr_dui {

// The percentage of `value` relative to `reference`: (value ÷ reference − 1) × 100, in this
// order. A zero reference throws pmr_0::ValueError.
double percent_of(double value, double reference);

// percent_of(value, reference) with `decimals` digits after the point, its sign always written
// ("+" for zero and positive values, "-" kept for negative ones that round to zero) and "%"
// at the end. Rounds as correct decimal conversion does, ties to even, in no locale. A zero
// reference or negative decimals throw pmr_0::ValueError.
QString percent_text(double value, double reference, int decimals);

// Takes over the tick operations of `axis` at construction and, while percent mode is on and
// `reference` gives a finite value above 0, places the ticks on round percentages of that
// reference and labels them in percent; otherwise every call passes straight through to the
// axis's previous operations. The reference source is asked anew at each use; an error it or
// the previous operations raise reaches the caller.
//
// A PercentAxisLabels is a handle on state that the installed operations share, so the
// labels keep working for as long as the axis keeps its operations, whether or not the host
// keeps the handle. The axis is not owned: a null axis, and set_enabled or refresh once the
// axis is gone, throw pmr_0::RuntimeError.
class PercentAxisLabels
{
public:
    using Reference = std::function<std::optional<double>()>;

    PercentAxisLabels(chart::ValueAxis *axis, Reference reference);

    bool enabled() const;
    // Switches percent mode and redraws the axis, also when the mode stays as it was.
    void set_enabled(bool enabled);
    // Makes the axis drop its recorded picture and repaint, so that it lays its ticks out anew.
    void refresh();

    // The reference percent mode uses now, or none when the axis shows data values.
    std::optional<double> active_reference() const;
    // The percent text of `value` in the axis's current terms; none when percent mode is not
    // active.
    std::optional<QString> text_of(double value, int decimals = 2) const;

    // The operations installed in the axis as its tickValues and tickStrings.
    std::vector<chart::TickLevel> _tick_values_of(double min_value, double max_value,
                                                  double size) const;
    QStringList _tick_strings_of(const std::vector<double> &values, double scale,
                                 double spacing) const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// Keeps `button`, a child of `host`, `margin` pixels from the host's top and right edges, now
// and at every resize and show of the host. The pin lives as a Qt child of the button.
void pin_to_top_right(QWidget *host, QWidget *button, int margin = 2);

namespace detail {

// How many decimals a percent spacing of `step_percent` needs: 0 at 1 or more, one more for
// each power of ten below; 0 for a step not above 0 or not finite.
int _decimals_for(double step_percent);

// The pin behind pin_to_top_right: watches the host's resize and show events, consuming none.
class TopRightPin : public QObject
{
    Q_OBJECT

public:
    TopRightPin(QWidget *host, QWidget *button, int margin);

    // Moves the button into the corner now and raises it above its siblings.
    void place();

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> _host;
    QPointer<QWidget> _button;
    int _margin;
};

} // namespace detail

} // namespace pmr_dui
