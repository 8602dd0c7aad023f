/*
 * Defines the logging category that constants.h declares under the name LOGGER.
 */
#include <pmr_dui/constants.h>

#include <pmr_0/log_category.h>

namespace pmr_dui::constants {
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.constants")
}
