#pragma once

// A QTableWidget cell that sorts by a value of its own instead of its shown text: a column can
// show "1.23%", a formatted date or "-" and still sort by the number, the date or nothing
// underneath. GUI thread only, like the table that holds it.

#include <QString>
#include <QTableWidgetItem>
#include <QVariant>

#include <memory>

namespace pmr_dui {

// Sorts by its data under SORT_ROLE, or by its display data when it has none there. Every
// compared value becomes a key (group, key): booleans and finite numbers are group 0 and
// compare by value; everything else (texts, dates, no value, NaN and the infinities) is
// group 1 and compares by its text form, code point by code point. Group 0 comes first.
class SortTableWidgetItem : public QTableWidgetItem
{
public:
    // The item data role of the sort value, one above the first user role.
    static constexpr int SORT_ROLE = Qt::UserRole + 1;

    // The sort key of one value: a number in group 0, a text in group 1.
    struct SortKey
    {
        int group = 1;
        double number = 0.0;
        QString text;

        bool operator<(const SortKey &other) const;
    };

    using QTableWidgetItem::QTableWidgetItem;

    // The sort key of `value`; only the ordering uses it.
    static SortKey _normalized_sort_value(const QVariant &value);

    // Compares the keys of this item's sort value and of `other`'s data under SORT_ROLE, each
    // falling back to the display data when the role holds no value. `other` may be any item.
    bool operator<(const QTableWidgetItem &other) const override;
};

// A new item that shows the text form of `display` and keeps `sort_value` under SORT_ROLE,
// or `display` itself when `sort_value` is no value. The item belongs to no table yet: the
// caller hands it over with QTableWidget::setItem(row, column, item.release()).
std::unique_ptr<SortTableWidgetItem> sort_table_item(const QVariant &display,
                                                     const QVariant &sort_value = QVariant());

} // namespace pmr_dui
