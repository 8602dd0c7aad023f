#include <pmr_app_tintara/windows_process.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace pmr_app_tintara {

#ifdef _WIN32

void prepare_windows_process()
{
    using SetAppId = HRESULT(WINAPI *)(PCWSTR);
    if (HMODULE shell = LoadLibraryW(L"shell32.dll")) {
        auto set_app_id = reinterpret_cast<SetAppId>(
            GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID"));
        if (set_app_id)
            set_app_id(L"Pelmora.Pelmora Tintara");
    }
    SetDllDirectoryW(L"");
}

#else

void prepare_windows_process() {}

#endif

} // namespace pmr_app_tintara
