#pragma once

// Which kind of number an item data value holds, for the toolkit's cell items and editors.

#include <QMetaType>
#include <QVariant>

namespace pmr_dui::detail {

enum class NumberKind { NONE, BOOLEAN, SIGNED, UNSIGNED, FLOATING };

// Decided by the value's type alone: text that reads like a number is NONE.
inline NumberKind number_kind(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return NumberKind::BOOLEAN;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return NumberKind::SIGNED;
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return NumberKind::UNSIGNED;
    case QMetaType::Float:
    case QMetaType::Double:
        return NumberKind::FLOATING;
    default:
        return NumberKind::NONE;
    }
}

} // namespace pmr_dui::detail
