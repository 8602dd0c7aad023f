#pragma once

// An item delegate that edits a column of numbers with a QDoubleSpinBox set up per cell, and
// stores the number as locale-independent text without superfluous zeros. GUI thread only.

#include <QString>
#include <QStyledItemDelegate>

#include <functional>

namespace pmr_dui {

// The editor settings of one cell.
struct NumberBounds
{
    double minimum;
    double maximum;
    double step;  // what one step of the spin box (arrow key, arrow button, wheel) adds
    int decimals; // digits after the point, in the editor and in the stored text

    bool operator==(const NumberBounds &) const = default;
};

// `value` in fixed notation with `decimals` digits after a full stop (rounded to nearest from
// the exact value, ties to even; no exponent, no group separators, whatever the locale), then
// without trailing zeros and without a trailing point: 2.50 gives "2.5", 3.00 gives "3", 10 with
// 0 decimals "10". Decimals below 0 count as 0. Any thread.
QString number_text(double value, int decimals);

// Edits cells with a QDoubleSpinBox whose decimals, range and step `bounds_of` gives for the cell
// (asked anew for every editor), and writes the value back under Qt::EditRole as number_text. A
// cell that holds no value, an empty text, the number 0 or false opens at the minimum; a text is
// read as a decimal number with a full stop. Painting, geometry and size hints are those of
// QStyledItemDelegate.
class NumberDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    NumberDelegate(QObject *parent, std::function<NumberBounds(const QModelIndex &)> bounds_of);

    // No editor (the cell is not edited) when `bounds_of` fails; the error is logged.
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    // A value that is no number and no decimal text leaves the editor's value as it is.
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model,
                      const QModelIndex &index) const override;

private:
    std::function<NumberBounds(const QModelIndex &)> _bounds_of;
};

} // namespace pmr_dui
