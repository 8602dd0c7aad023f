/*
 * Defines the package's logging category, which the package header declares.
 */
#include <pmr_dui/pmr_dui.h>

#include <pmr_0/log_category.h>

namespace pmr_dui {
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui")
}
