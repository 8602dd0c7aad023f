#pragma once

// The toolkit's own small chart layer, just what its chart aids build on: a value axis with
// replaceable tick placement and tick texts, and a view box that holds a plot's visible ranges. The
// view box announces changes of its x range. No plot widget, no data items. Not on the package
// surface. GUI thread only.

#include <QObject>
#include <QPicture>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace pmr_dui::chart {

// One level of ticks: the distance between neighbouring ticks and the tick positions, in the
// units of the axis's values.
struct TickLevel
{
    double spacing = 0.0;
    std::vector<double> ticks;

    bool operator==(const TickLevel &) const = default;
};

// A bottom (horizontal) or left (vertical) axis of a plot. Each layout asks `tickValues` for
// the levels of ticks on the range, given the axis's length in pixels as `size`; the first
// level is the major one and is labelled through `tickStrings`, the others are drawn as short
// unlabelled ticks. What a layout draws is recorded in `picture` at the first paint and
// replayed until `picture` is set to no value; the axis drops it itself when its range, scale
// or length change.
class ValueAxis : public QWidget
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.chart")

public:
    using TickValues = std::function<std::vector<TickLevel>(double min, double max, double size)>;
    using TickStrings =
        std::function<QStringList(const std::vector<double> &values, double scale, double spacing)>;

    explicit ValueAxis(Qt::Orientation orientation, QWidget *parent = nullptr);

    // The tick operations of this axis. Assigning one replaces it for this axis alone; a copy taken
    // before stays callable. The defaults place ticks on 1-2-5 spacings, about one label per 80
    // pixels, in a labelled major and an unlabelled minor level. They do so also on spans between
    // finite bounds that are beyond the largest double. They write each value times the scale with
    // the decimals its spacing needs. Some levels are written in scientific notation instead: one
    // whose labels would run longer than 20 characters that way, or whose neighbouring ticks those
    // decimals do not tell apart (spans of a few units in the last place). There, digits are added
    // until neighbours differ (17 significant at most). An error of either is logged on
    // "pmr_dui.chart" at the paint that needed it, and the axis line is drawn bare.
    TickValues tickValues;
    TickStrings tickStrings;

    // The recorded drawing of the last layout, replayed by each paint while it has a value.
    std::optional<QPicture> picture;

    Qt::Orientation orientation() const { return _orientation; }

    // The labelled range, as given (a minimum above the maximum flips the axis).
    void setRange(double min, double max);
    double minimum() const { return _min; }
    double maximum() const { return _max; }

    // The factor from values to the numbers the default tick strings write; 1 by default.
    void setScale(double scale);
    double scale() const { return _scale; }

    // The axis's length in pixels: its width when horizontal, its height when vertical.
    double length() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Drops the recorded picture and schedules a repaint.
    void _relayout();
    void _draw(QPainter &painter) const;
    void _draw_levels(QPainter &painter, const std::vector<TickLevel> &levels,
                      const QStringList &texts) const;
    // The pixel position of `value` along the axis, from its start (left or bottom).
    double _position(double value) const;

    Qt::Orientation _orientation;
    double _min = 0.0;
    double _max = 1.0;
    double _scale = 1.0;
    // The size the picture was recorded at.
    QSize _picture_size;
};

// The visible ranges of a plot, x and y, each kept with its lower bound first.
class ViewBox : public QObject
{
    Q_OBJECT

public:
    explicit ViewBox(QObject *parent = nullptr);

    // {{x0, x1}, {y0, y1}}, lower bounds first.
    std::array<std::array<double, 2>, 2> viewRange() const { return {_x, _y}; }

    // Set a range from two bounds in either order. sigXRangeChanged follows each change of
    // the x range, once, and never a call that leaves it as it was.
    void setXRange(double a, double b);
    void setYRange(double a, double b);

Q_SIGNALS:
    void sigXRangeChanged(double x0, double x1);

private:
    std::array<double, 2> _x{0.0, 1.0};
    std::array<double, 2> _y{0.0, 1.0};
};

} // namespace pmr_dui::chart
