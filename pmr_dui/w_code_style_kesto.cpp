#include <pmr_dui/w_code_style_kesto.h>

#include <pmr_0/log_category.h>

namespace pmr_dui::w_code_style_kesto {

// The module's logger; nothing writes to it.
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.w_code_style_kesto")

} // namespace pmr_dui::w_code_style_kesto
