/*
 * Passes the version text compiled into the program to pmr_0's registry.
 */
#include <pmr_app_tintara/version.h>

#include <pmr_0/packages.h>

namespace pmr_app_tintara {

void register_package_version()
{
    pmr_0::register_package("pmr_app_tintara", VERSION);
}

} // namespace pmr_app_tintara
