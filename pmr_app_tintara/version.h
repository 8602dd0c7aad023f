#pragma once

// The application package's version and its entry in the registry of loaded packages. Its one
// source is the line `__version__ = "..."` of pmr_app_tintara/version.txt, which the build turns
// into version_text.h.

#include <pmr_app_tintara/version_text.h>

namespace pmr_app_tintara {

inline constexpr char VERSION[] = PMR_APP_TINTARA_VERSION;

// Registers the package "pmr_app_tintara" with VERSION in the registry of loaded packages, so
// that pmr_0::package_version() and the code stand find it. Called once at start-up, in the GUI
// thread, before anything asks for the version.
void register_package_version();

} // namespace pmr_app_tintara
