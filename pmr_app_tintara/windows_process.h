#pragma once

// The process's first steps on Windows: its application user model ID and a DLL search order
// without the current directory.

namespace pmr_app_tintara {

// On Windows: sets the process's application user model ID (when the system offers the call)
// and takes the current directory out of the DLL search order. Elsewhere it does nothing.
// Called first thing in the program, before the entry function.
void prepare_windows_process();

} // namespace pmr_app_tintara
