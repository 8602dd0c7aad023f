/*
 * Sets process-wide Windows state in two independent steps; elsewhere the function is empty.
 */
#include <pmr_app_tintara/windows_process.h>

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace pmr_app_tintara {

#ifdef Q_OS_WIN

void prepare_windows_process()
{
    using SetAppId = HRESULT(WINAPI *)(PCWSTR);
    if (HMODULE shell = LoadLibraryW(L"shell32.dll")) {
        // Looked up at run time, so a system lacking the call merely goes without the ID.
        auto set_app_id = reinterpret_cast<SetAppId>(
            GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID"));
        if (set_app_id)
            set_app_id(L"Pelmora.Pelmora Tintara");
    }
    // Affects only libraries loaded after this call.
    SetDllDirectoryW(L"");
}

#else

void prepare_windows_process() {}

#endif

} // namespace pmr_app_tintara
