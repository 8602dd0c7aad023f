#include <pmr_dui/sort_table_item.h>

#include <pmr_dui/variant_number_p.h>

#include <QDateTime>
#include <QStringView>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pmr_dui {
namespace {

using detail::number_kind;
using detail::NumberKind;

// The shortest text that reads back as the same number; "nan", "inf" and "-inf" for the
// non-finite ones.
template<typename Number>
QString number_text(Number number)
{
    if (std::isnan(number))
        return QStringLiteral("nan");
    if (std::isinf(number))
        return number < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buffer[32];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

QString text_form(const QVariant &value)
{
    switch (number_kind(value)) {
    case NumberKind::BOOLEAN:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case NumberKind::SIGNED:
        return QString::number(value.toLongLong());
    case NumberKind::UNSIGNED:
        return QString::number(value.toULongLong());
    case NumberKind::FLOATING:
        if (value.typeId() == QMetaType::Float)
            return number_text(value.toFloat());
        return number_text(value.toDouble());
    case NumberKind::NONE:
        break;
    }
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Text comes back unchanged; no value gives the empty text.
    return value.toString();
}

// A code unit's place in code point order: the units of a surrogate pair stand for code
// points above U+FFFF, so every other unit from U+D800 up is moved below them.
char16_t code_point_order(QStringView text, qsizetype i)
{
    const char16_t unit = text[i].unicode();
    const bool paired =
        (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ||
        (QChar::isLowSurrogate(unit) && i > 0 && text[i - 1].isHighSurrogate());
    return paired ? unit : char16_t(unit - 0x2800);
}

// Orders by Unicode code point; QString's own comparison orders UTF-16 units, which puts
// U+FF21 after U+1F600.
bool code_point_less(QStringView a, QStringView b)
{
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ib == b.end())
        return false;
    if (ia == a.end())
        return true;
    char16_t ua = ia->unicode();
    char16_t ub = ib->unicode();
    if (ua >= 0xD800 && ub >= 0xD800) {
        ua = code_point_order(a, ia - a.begin());
        ub = code_point_order(b, ib - b.begin());
    }
    return ua < ub;
}

} // namespace

bool SortTableWidgetItem::SortKey::operator<(const SortKey &other) const
{
    if (group != other.group)
        return group < other.group;
    if (group == 0)
        return number < other.number;
    return code_point_less(text, other.text);
}

SortTableWidgetItem::SortKey SortTableWidgetItem::_normalized_sort_value(const QVariant &value)
{
    switch (number_kind(value)) {
    case NumberKind::BOOLEAN:
        return {0, value.toBool() ? 1.0 : 0.0, {}};
    case NumberKind::SIGNED:
    case NumberKind::UNSIGNED:
    case NumberKind::FLOATING: {
        const double number = value.toDouble();
        if (std::isfinite(number))
            return {0, number, {}};
        break;
    }
    case NumberKind::NONE:
        break;
    }
    return {1, 0.0, text_form(value)};
}

bool SortTableWidgetItem::operator<(const QTableWidgetItem &other) const
{
    QVariant a = data(SORT_ROLE);
    if (!a.isValid())
        a = data(Qt::DisplayRole);
    QVariant b = other.data(SORT_ROLE);
    if (!b.isValid())
        b = other.data(Qt::DisplayRole);
    return _normalized_sort_value(a) < _normalized_sort_value(b);
}

std::unique_ptr<SortTableWidgetItem> sort_table_item(const QVariant &display,
                                                     const QVariant &sort_value)
{
    auto item = std::make_unique<SortTableWidgetItem>(text_form(display));
    item->setData(SortTableWidgetItem::SORT_ROLE, sort_value.isValid() ? sort_value : display);
    return item;
}

} // namespace pmr_dui
