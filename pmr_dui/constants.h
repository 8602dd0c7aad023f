#pragma once

// Toolkit-wide constants shared by several toolkit modules.

#include <QLoggingCategory>

namespace pmr_dui {

// Default row limit of limit_text_rows.
inline constexpr int TEXT_ROW_LIMIT = 10;
// Default character limit of one line for limit_text_line.
inline constexpr int TEXT_COL_LIMIT = 80;
// The separator limit_text_rows joins rows with (the name ends in LINEL).
inline constexpr char CHARACTER_NEW_LINEL[] = "\n";
// The key sequence, in Qt's portable text form, that starts the identify-widget picker.
inline constexpr char IDENTIFY_WIDGET_SHORTCUT[] = "Ctrl+Shift+F1";

namespace constants {
Q_DECLARE_LOGGING_CATEGORY(LOGGER)
}

} // namespace pmr_dui
