#include <pmr_dui/constants.h>

namespace pmr_dui::constants {
Q_LOGGING_CATEGORY(LOGGER, "pmr_dui.constants")
}
