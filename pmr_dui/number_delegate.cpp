#include <pmr_dui/number_delegate.h>

#include <pmr_dui/number_text_p.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/log_category.h>

#include <QDoubleSpinBox>
#include <QLoggingCategory>
#include <QVariant>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace pmr_dui {
namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.number_delegate")

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether the magnitude of `number` (a valid decimal text that from_chars found out of range)
// is too large rather than too small: the power of ten of its first significant digit.
bool overflows(std::string_view number)
{
    long long power = 0;
    bool significant = false;
    bool after_point = false;
    std::size_t i = 0;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        const char c = number[i];
        if (c == '.') {
            after_point = true;
        } else if (!is_digit(c)) {
            continue; // the sign
        } else if (!after_point) {
            if (significant || c != '0') {
                significant = true;
                ++power;
            }
        } else if (!significant) {
            --power;
            significant = c != '0';
        }
    }
    if (i < number.size()) {
        const bool negative = i + 1 < number.size() && number[i + 1] == '-';
        long long exponent = 0;
        for (++i; i < number.size(); ++i)
            if (is_digit(number[i]))
                exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000'000LL);
        power += negative ? -exponent : exponent;
    }
    return power > 0;
}

// The number a trimmed text spells as an optional sign, digits with an optional full stop and an
// optional exponent; none for any other text. A value beyond the range of a double is infinite,
// one below its smallest magnitude zero, each with its sign.
std::optional<double> parse_decimal(const QString &text)
{
    const QString trimmed = text.trimmed();
    std::string s;
    s.reserve(std::size_t(trimmed.size()));
    for (const QChar c : trimmed) {
        if (c.unicode() > 0x7f)
            return std::nullopt;
        s += char(c.unicode());
    }
    std::size_t i = 0;
    const auto skip_digits = [&s, &i] {
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        return i - start;
    };
    const auto skip_sign = [&s, &i] {
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
    };
    skip_sign();
    std::size_t mantissa_digits = skip_digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa_digits += skip_digits();
    }
    if (mantissa_digits == 0)
        return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        skip_sign();
        if (skip_digits() == 0)
            return std::nullopt;
    }
    if (i != s.size())
        return std::nullopt;

    // from_chars takes no leading "+".
    const std::string_view number = std::string_view(s).substr(s.front() == '+' ? 1 : 0);
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range) {
        value = overflows(number) ? std::numeric_limits<double>::infinity() : 0.0;
        return number.front() == '-' ? -value : value;
    }
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

bool is_number(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// No value, an empty text, a number equal to 0 (-0.0 too) or false.
bool is_empty_or_zero(const QVariant &value)
{
    if (!value.isValid())
        return true;
    if (value.typeId() == QMetaType::QString)
        return value.toString().isEmpty();
    if (value.typeId() == QMetaType::Bool)
        return !value.toBool();
    return is_number(value) && value.toDouble() == 0.0;
}

std::optional<double> to_number(const QVariant &value)
{
    if (value.typeId() == QMetaType::QString)
        return parse_decimal(value.toString());
    if (value.typeId() == QMetaType::Bool || is_number(value))
        return value.toDouble();
    return std::nullopt;
}

} // namespace

QString number_text(double value, int decimals)
{
    QString text = detail::fixed_text(value, decimals);
    if (text.contains(u'.')) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(u'.'))
            text.chop(1);
    }
    return text;
}

NumberDelegate::NumberDelegate(QObject *parent,
                               std::function<NumberBounds(const QModelIndex &)> bounds_of)
    : QStyledItemDelegate(parent)
    , _bounds_of(std::move(bounds_of))
{}

QWidget *NumberDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                      const QModelIndex &index) const
{
    NumberBounds bounds{};
    // The host's function runs inside the view's event handling, where no error may pass.
    if (!pmr_0::guarded(
            pmr_0::GuardReport::warning(LOGGER, QStringLiteral("no bounds for the cell")),
            [&] { bounds = _bounds_of(index); }))
        return nullptr;
    auto *editor = new QDoubleSpinBox(parent);
    // The decimals first: the range is rounded to them.
    editor->setDecimals(bounds.decimals);
    editor->setRange(bounds.minimum, bounds.maximum);
    editor->setSingleStep(bounds.step);
    editor->setKeyboardTracking(false);
    return editor;
}

void NumberDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    auto *spin = qobject_cast<QDoubleSpinBox *>(editor);
    if (!spin)
        return;
    QVariant value = index.data(Qt::EditRole);
    if (is_empty_or_zero(value))
        value = spin->minimum();
    if (const std::optional<double> number = to_number(value))
        spin->setValue(*number);
}

void NumberDelegate::setModelData(QWidget *editor, QAbstractItemModel *model,
                                  const QModelIndex &index) const
{
    auto *spin = qobject_cast<QDoubleSpinBox *>(editor);
    if (!spin)
        return;
    // Keyboard tracking is off: text typed but not yet taken over becomes the value here.
    spin->interpretText();
    model->setData(index, number_text(spin->value(), spin->decimals()), Qt::EditRole);
}

} // namespace pmr_dui
