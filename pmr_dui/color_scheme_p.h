#pragma once

// Platform readers of the colour scheme, each in a file of its own.

#include <pmr_dui/color_scheme.h>

#include <QtGlobal>

namespace pmr_dui::color_scheme::detail {

#if defined(Q_OS_WIN)
// The registry's AppsUseLightTheme of the current user, watched for changes.
std::unique_ptr<SchemeReader> make_registry_reader();
#elif defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
// The desktop portal's org.freedesktop.appearance color-scheme on the session bus.
std::unique_ptr<SchemeReader> make_portal_reader();
#endif

} // namespace pmr_dui::color_scheme::detail
