#pragma once

// The base library's package surface: every public name of the listed modules is reachable as
// pmr_0::<name> through this one header. brand, brand_icon_data and the generated build
// record are not part of it.

#include <pmr_0/build_info.h>
#include <pmr_0/code_stand.h>
#include <pmr_0/crash_log.h>
#include <pmr_0/dists.h>
#include <pmr_0/exclusive_file_lock.h>
#include <pmr_0/internet.h>
#include <pmr_0/loaded_checkout.h>
#include <pmr_0/log.h>
#include <pmr_0/progress.h>
#include <pmr_0/python_remoting.h>
#include <pmr_0/python_remoting_asyncio.h>
#include <pmr_0/stall_watchdog.h>
#include <pmr_0/thread_dump_signal.h>
#include <pmr_0/timing.h>
#include <pmr_0/util.h>

#include <QLoggingCategory>

namespace pmr_0 {
Q_DECLARE_LOGGING_CATEGORY(LOGGER)
}
