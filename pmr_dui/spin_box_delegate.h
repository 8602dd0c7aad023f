#pragma once

// The cell editor of a table column of whole numbers kept as text. GUI thread only, called by
// the item view it is installed on.

#include <QStyledItemDelegate>

namespace pmr_dui {

// Edits a cell in a QSpinBox bounded to [minimum, maximum] (passed on unchecked) and writes the
// number back as decimal text under Qt::EditRole. A cell value that is no whole number (an
// empty text, a fraction, other characters, no value, a non-finite number, or one beyond the
// range of int) leaves the editor at its start value.
class SpinBoxDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    SpinBoxDelegate(QObject *parent, int minimum, int maximum);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model,
                      const QModelIndex &index) const override;

private:
    const int _minimum;
    const int _maximum;
};

} // namespace pmr_dui
