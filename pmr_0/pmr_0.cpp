/*
 * Defines the logging category "pmr_0" that the package header declares as LOGGER.
 */
#include <pmr_0/log_category.h>
#include <pmr_0/pmr_0.h>

namespace pmr_0 {
PMR_LOGGING_CATEGORY(LOGGER, "pmr_0")
}
