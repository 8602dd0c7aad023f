#pragma once

// The platform layer of the crash log (crash_log.cpp on Linux, crash_log_win.cpp on Windows).

#include <filesystem>

namespace pmr_0::detail {

// Whether the process already handles fatal errors through a handler of its own or of a host.
bool fatal_handler_present();

// Opens `path` for appending, creating it readable and writable by the user only. Keeps the
// open file for the handler. Throws IoError.
void open_log_file(const std::filesystem::path &path);

// Installs the fatal-error handler that writes to the file opened by open_log_file().
void install_fatal_handler();

} // namespace pmr_0::detail
