#include <pmr_0/pmr_0.h>

namespace pmr_0 {
Q_LOGGING_CATEGORY(LOGGER, "pmr_0")
}
