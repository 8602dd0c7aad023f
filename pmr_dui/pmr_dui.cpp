#include <pmr_dui/pmr_dui.h>

namespace pmr_dui {
Q_LOGGING_CATEGORY(LOGGER, "pmr_dui")
}
