/*
 * Shortens long entries only where they are painted, in the list through the view's elide mode and
 * in the closed field through paintEvent, while the tooltip role of the model carries the full
 * text.
 */
#include <pmr_dui/elided_combo.h>

#include <pmr_dui/widget_identify.h>

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(ElidedComboBox);

ElidedComboBox::ElidedComboBox(QWidget *parent)
    : QComboBox(parent)
{
    setProperty(ELIDED_ENTRIES_PROPERTY, true);
    view()->setTextElideMode(Qt::ElideMiddle);
    connect(model(), &QAbstractItemModel::rowsInserted, this, &ElidedComboBox::_tip_rows);
}

void ElidedComboBox::_tip_rows(const QModelIndex &, int first, int last)
{
    // `last` is inclusive: first 2 and last 4 set three tooltips.
    for (int row = first; row <= last; ++row)
        setItemData(row, itemText(row), Qt::ToolTipRole);
}

void ElidedComboBox::setItemText(int index, const QString &text)
{
    QComboBox::setItemText(index, text);
    setItemData(index, text, Qt::ToolTipRole);
}

void ElidedComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Only this local option is shortened, so currentText() keeps the full entry. The label is
    // drawn after the frame because it lies on top of it.
    option.currentText =
        fontMetrics().elidedText(option.currentText, Qt::ElideMiddle, field.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

} // namespace pmr_dui
