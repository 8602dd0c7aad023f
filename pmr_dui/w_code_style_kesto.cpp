#include <pmr_dui/w_code_style_kesto.h>

namespace pmr_dui::w_code_style_kesto {

// The module's logger; nothing writes to it.
Q_LOGGING_CATEGORY(LOGGER, "pmr_dui.w_code_style_kesto")

} // namespace pmr_dui::w_code_style_kesto
