#pragma once

// A combo box for entries that may be too long to show whole. GUI thread only.

#include <QComboBox>
#include <QModelIndex>
#include <QString>

namespace pmr_dui {

// Name of the dynamic property (true on every ElidedComboBox) that exempts the widget's entries
// from the rules on text lengths that tooling outside the widget applies.
inline constexpr char ELIDED_ENTRIES_PROPERTY[] = "elided_entries";

// A QComboBox that shortens its entries in the middle, in the drop-down list and in the closed
// field, and gives every entry its full text as its tooltip. The tooltips come from the rows
// that the combo box's model at construction reports as inserted (with the text they hold at
// that moment) and from setItemText; a model installed later with setModel is not watched, and a
// view installed later with setView keeps its own elide mode.
class ElidedComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit ElidedComboBox(QWidget *parent = nullptr);

    // QComboBox::setItemText, then the tooltip of that entry; an index outside the list changes
    // neither. Called through a QComboBox the text changes but the tooltip stays.
    void setItemText(int index, const QString &text);

protected:
    // Draws the closed field as QComboBox does, with the current text shortened in the middle to
    // the width of the edit field, worked out at every paint.
    void paintEvent(QPaintEvent *event) override;

private Q_SLOTS:
    void _tip_rows(const QModelIndex &parent, int first, int last);
};

} // namespace pmr_dui
