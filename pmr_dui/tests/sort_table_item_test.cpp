/*
 * These tests pin down the order that SortTableWidgetItem gives a table column and the item that
 * sort_table_item builds. Most put labelled items into a one-column table, let Qt sort it through
 * the item's less-than operator and compare the labels in their new order; others call the
 * operator directly. The label is only what is shown, while the value under SORT_ROLE decides the
 * place. Finite numbers and booleans come first by value, then texts, with the infinities and NaN
 * placed among the texts.
 */
#include <pmr_dui/sort_table_item.h>

#include "qstring_print.h"

#include <QDateTime>
#include <QStringList>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using pmr_dui::sort_table_item;
using pmr_dui::SortTableWidgetItem;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int SORT_ROLE = SortTableWidgetItem::SORT_ROLE;

// A one-column table of the given items, in this order.
struct Column
{
    explicit Column(std::vector<std::unique_ptr<QTableWidgetItem>> items)
        : table(int(items.size()), 1)
    {
        // The table takes ownership of an item set into it, hence the release. The row index fixes
        // the starting order, which matters for the tests on equal keys.
        for (int row = 0; row < int(items.size()); ++row)
            table.setItem(row, 0, items[row].release());
    }

    // The shown texts after Qt's own sorting of the column.
    QStringList sorted(Qt::SortOrder order)
    {
        // Sorts the table in place, so a second call on the same Column starts from the order the
        // first one left.
        table.sortItems(0, order);
        QStringList texts;
        for (int row = 0; row < table.rowCount(); ++row)
            texts << table.item(row, 0)->text();
        return texts;
    }

    QTableWidget table;
};

// Items shown as `labels`, each sorting by the value beside it.
std::vector<std::unique_ptr<QTableWidgetItem>>
labelled(const std::vector<std::pair<QString, QVariant>> &values)
{
    std::vector<std::unique_ptr<QTableWidgetItem>> items;
    for (const auto &[label, value] : values)
        items.push_back(sort_table_item(label, value));
    return items;
}

QStringList reversed(QStringList list)
{
    std::reverse(list.begin(), list.end());
    return list;
}

TEST(SortTableItem, NumbersByValueBeforeTextsByCodePoint)
{
    // Given shuffled; the labels name the expected ascending place.
    Column column(labelled({
        {"08 text 10", QString("10")},
        {"03 true", true},
        {"13 nan", NaN},
        {"05 three", 3},
        {"01 minus seven", -7},
        {"10 Zebra", QString("Zebra")},
        {"07 -inf", -INF},
        {"04 two and a half", 2.5},
        {"12 inf", INF},
        {"06 empty text", QString("")},
        {"02 false", false},
        {"11 abc", QString("abc")},
        {"09 text 9", QString("9")},
    }));
    // false and true count as 0 and 1, so they stand between -7 and 2.5. The infinities and NaN
    // sort as the texts "-inf", "inf" and "nan": "-" (0x2D) comes before "1" (0x31), which puts
    // -inf ahead of "10", and "abc" comes before "inf". The text "10" precedes "9" because its
    // first character is smaller.
    const QStringList ascending = {
        "01 minus seven", "02 false", "03 true",    "04 two and a half", "05 three",
        "06 empty text",  "07 -inf",  "08 text 10", "09 text 9",         "10 Zebra",
        "11 abc",         "12 inf",   "13 nan",
    };
    EXPECT_EQ(column.sorted(Qt::AscendingOrder), ascending);
    EXPECT_EQ(column.sorted(Qt::DescendingOrder), reversed(ascending));
}

TEST(SortTableItem, EqualKeysAreNeitherLess)
{
    struct Case
    {
        QVariant a;
        QVariant b;
    };
    // Each pair mixes types that must give one key: booleans with their numbers, int with double,
    // zero with negative zero, and a non-finite double with the text of the same spelling.
    const Case cases[] = {
        {true, 1},  {true, 1.0}, {1, 1.0}, {QString("nan"), NaN}, {-INF, QString("-inf")},
        {false, 0}, {0, -0.0},
    };
    for (const Case &c : cases) {
        const auto a = sort_table_item("a", c.a);
        const auto b = sort_table_item("b", c.b);
        EXPECT_FALSE(*a < *b) << c.a.toString().toStdString() << " "
                              << c.b.toString().toStdString();
        EXPECT_FALSE(*b < *a) << c.a.toString().toStdString() << " "
                              << c.b.toString().toStdString();
    }
    // Qt's sort is stable: equal keys keep their rows' order in both directions.
    Column column(labelled({{"one", 1}, {"true", true}, {"zero", 0}, {"one point zero", 1.0}}));
    EXPECT_EQ(column.sorted(Qt::AscendingOrder),
              QStringList({"zero", "one", "true", "one point zero"}));
    // This sort starts from the ascending result. The three keys equal to 1 keep the order they
    // had there and zero moves to the end, so the outcome is not the ascending list reversed.
    EXPECT_EQ(column.sorted(Qt::DescendingOrder),
              QStringList({"one", "true", "one point zero", "zero"}));
}

TEST(SortTableItem, FallsBackToDisplayDataOnEitherSide)
{
    // Nothing under the sort role: the shown text decides, as text.
    std::vector<std::unique_ptr<QTableWidgetItem>> items;
    for (const char *text : {"b", "10", "B", "9"})
        items.push_back(std::make_unique<SortTableWidgetItem>(QString(text)));
    // The temporary Column owns the items and dies with the statement; the returned texts are
    // copies and outlive it.
    EXPECT_EQ(Column(std::move(items)).sorted(Qt::AscendingOrder),
              QStringList({"10", "9", "B", "b"}));

    // The other item may be a plain one: its display data goes through the same rule.
    QTableWidgetItem plain_text("abc");
    QTableWidgetItem plain_number;
    plain_number.setData(Qt::DisplayRole, 4);
    const auto five = sort_table_item("zzz", 5);
    // A number is less than any text, so 5 precedes "abc". Against the plain item's 4 it is the
    // greater one. The shown "zzz" plays no part, since a value under the sort role wins over the
    // display data.
    EXPECT_TRUE(*five < plain_text);
    EXPECT_FALSE(*five < plain_number);
    const auto three = sort_table_item("zzz", 3);
    EXPECT_TRUE(*three < plain_number);
    // Display data that is a number sorts as a number.
    SortTableWidgetItem display_number;
    display_number.setData(Qt::DisplayRole, 3.5);
    EXPECT_TRUE(display_number < plain_number);
    EXPECT_TRUE(*three < display_number);
}

TEST(SortTableItem, TextsCompareByCodePointNotByUtf16Unit)
{
    // The emoji U+1F600 is stored as the surrogate pair D83D DE00. Compared by UTF-16 unit, D83D
    // would put it after U+D7A3 but before U+E000 and U+FF21; by code point it belongs after all
    // three. The other characters are chosen to sit on both sides of the surrogate range.
    const QString fullwidth_a = QString::fromUtf8("\uFF21");
    const QString grinning = QString::fromUtf8("\U0001F600");
    const QString private_use = QString::fromUtf8("\uE000");
    const QString hangul = QString::fromUtf8("\uD7A3");
    Column column(labelled({{"grinning", grinning},
                            {"fullwidth", fullwidth_a},
                            {"grinning + a", grinning + "a"},
                            {"private", private_use},
                            {"hangul", hangul},
                            {"z", QString("z")}}));
    const QStringList ascending = {"z",         "hangul",   "private",
                                   "fullwidth", "grinning", "grinning + a"};
    EXPECT_EQ(column.sorted(Qt::AscendingOrder), ascending);
    EXPECT_EQ(column.sorted(Qt::DescendingOrder), reversed(ascending));
}

TEST(SortTableItem, MakerShowsTheTextFormAndKeepsTheRawValue)
{
    struct Case
    {
        QVariant display;
        QVariant sort_value;
        QString shown;
        QVariant stored;
    };
    // The 250 milliseconds do not appear in the shown text, yet the stored value must still hold
    // them.
    const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9, 250));
    // An invalid sort_value means that none was given, and the display value itself is then
    // stored. A given value counts even when it is false or 0, so the choice must rest on validity
    // and not on truth.
    const Case cases[] = {
        {QString("1.23%"), 1.23, "1.23%", 1.23},
        {QString("-"), QVariant(), "-", QString("-")},
        {5, QVariant(), "5", 5},
        {QString("5"), QVariant(), "5", QString("5")},
        {QString("x"), false, "x", false},
        {QString("y"), 0, "y", 0},
        {-12, QVariant(), "-12", -12},
        {qulonglong(18446744073709551615ull), QVariant(), "18446744073709551615",
         qulonglong(18446744073709551615ull)},
        {2.5, QVariant(), "2.5", 2.5},
        {0.1, QVariant(), "0.1", 0.1},
        {1e20, QVariant(), "1e+20", 1e20},
        {NaN, QVariant(), "nan", QVariant()},
        {INF, QVariant(), "inf", INF},
        {-INF, QVariant(), "-inf", -INF},
        {true, QVariant(), "true", true},
        {when, QVariant(), "2024-03-05 14:07:09", when},
        {QVariant(), QVariant(), "", QVariant()},
    };
    for (const Case &c : cases) {
        const auto item = sort_table_item(c.display, c.sort_value);
        EXPECT_EQ(item->text(), c.shown);
        const QVariant stored = item->data(SORT_ROLE);
        // NaN is unequal to itself, so its row cannot be compared with EXPECT_EQ and is checked
        // with isnan.
        if (c.shown == "nan")
            EXPECT_TRUE(std::isnan(stored.toDouble()));
        else
            EXPECT_EQ(stored, c.stored) << c.shown.toStdString();
        // QVariant can find an int and a double of the same value equal, so the type is compared
        // separately to show that no conversion took place.
        EXPECT_EQ(stored.typeId(), (c.sort_value.isValid() ? c.sort_value : c.display).typeId())
            << c.shown.toStdString();
        // The new item belongs to no table yet; the caller holds it until setItem hands it over.
        EXPECT_EQ(item->tableWidget(), nullptr);
    }

    Column column(labelled({{"-", QString("-")},
                            {"5 as text", QString("5")},
                            {"1.23%", 1.23},
                            {"five", 5},
                            {"false", false},
                            {"zero", 0}}));
    // false and 0 tie and keep their row order, then come 1.23 and 5. The texts follow, "-" (0x2D)
    // before "5" (0x35), so the text "5" does not stand beside the number 5.
    EXPECT_EQ(column.sorted(Qt::AscendingOrder),
              QStringList({"false", "zero", "1.23%", "five", "-", "5 as text"}));
}

} // namespace
