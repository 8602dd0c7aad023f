/*
 * Edits an int in a QSpinBox while the model gets it back as text. The view calls createEditor
 * first, then setEditorData to load the cell, and setModelData to store the result. Loading goes
 * through whole_number_of, which picks a conversion by the value's number kind and checks the
 * range before narrowing to int. The delegate holds only the two bounds; the number being edited
 * lives in the spin box.
 */
#include <pmr_dui/spin_box_delegate.h>

#include <pmr_dui/variant_number_p.h>

#include <QSpinBox>
#include <QStringView>

#include <cmath>
#include <limits>
#include <optional>

namespace pmr_dui {
namespace {

constexpr long long INT_MIN_VALUE = std::numeric_limits<int>::min();
// Kept as long long so that INT_MAX_VALUE + 1 below is 2147483648 and does not overflow int.
constexpr long long INT_MAX_VALUE = std::numeric_limits<int>::max();

std::optional<int> int_in_range(long long number)
{
    if (number < INT_MIN_VALUE || number > INT_MAX_VALUE)
        return std::nullopt;
    return int(number);
}

// A decimal whole number as the whole text: blanks around it, an optional sign, ASCII digits.
std::optional<int> whole_number_of_text(QStringView text)
{
    text = text.trimmed();
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    // A sign alone ends here; a second sign, as in "+-5", fails the digit test below.
    if (text.isEmpty())
        return std::nullopt;
    long long magnitude = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // At most 2147483648 * 10 + 9, since larger values have already returned. 2147483648
        // itself may pass because "-2147483648" is a valid int; without the minus, int_in_range
        // refuses it.
        magnitude = magnitude * 10 + (c.unicode() - u'0');
        // Stops before the sum can overflow; anything this large is outside int anyway.
        if (magnitude > INT_MAX_VALUE + 1)
            return std::nullopt;
    }
    return int_in_range(negative ? -magnitude : magnitude);
}

std::optional<int> whole_number_of(const QVariant &value)
{
    switch (detail::number_kind(value)) {
    case detail::NumberKind::SIGNED:
        return int_in_range(value.toLongLong());
    case detail::NumberKind::UNSIGNED: {
        const qulonglong number = value.toULongLong();
        // Compared as unsigned: a cast to long long first would turn 2^64 - 1 into -1, which is in
        // range.
        if (number > qulonglong(INT_MAX_VALUE))
            return std::nullopt;
        return int(number);
    }
    case detail::NumberKind::FLOATING: {
        // Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2; the text "2.9" is
        // refused at its point instead.
        const double number = std::trunc(value.toDouble());
        // NaN fails both comparisons.
        if (!(number >= double(INT_MIN_VALUE) && number <= double(INT_MAX_VALUE)))
            return std::nullopt;
        return int(number);
    }
    case detail::NumberKind::BOOLEAN:
        return std::nullopt;
    case detail::NumberKind::NONE:
        break;
    }
    if (value.typeId() == QMetaType::QString)
        return whole_number_of_text(value.toString());
    return std::nullopt;
}

} // namespace

SpinBoxDelegate::SpinBoxDelegate(QObject *parent, int minimum, int maximum)
    : QStyledItemDelegate(parent)
    , _minimum(minimum)
    , _maximum(maximum)
{}

QWidget *SpinBoxDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                       const QModelIndex &) const
{
    auto *editor = new QSpinBox(parent);
    editor->setRange(_minimum, _maximum);
    // The typed number is taken over on Enter, on leaving the field or by the arrows.
    editor->setKeyboardTracking(false);
    return editor;
}

void SpinBoxDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    auto *spin_box = qobject_cast<QSpinBox *>(editor);
    if (!spin_box)
        return;
    const std::optional<int> number = whole_number_of(index.data(Qt::EditRole));
    if (!number)
        return;
    // The spin box clamps to its range: with bounds 0 to 100, a cell of 500 shows 100, and
    // setModelData then writes 100.
    spin_box->setValue(*number);
}

void SpinBoxDelegate::setModelData(QWidget *editor, QAbstractItemModel *model,
                                   const QModelIndex &index) const
{
    auto *spin_box = qobject_cast<QSpinBox *>(editor);
    if (!spin_box || !model)
        return;
    // A number typed but not yet taken over counts.
    spin_box->interpretText();
    model->setData(index, QString::number(spin_box->value()), Qt::EditRole);
}

} // namespace pmr_dui
