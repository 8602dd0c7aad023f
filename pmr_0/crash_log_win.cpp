// The Windows handler of the crash log: an unhandled-exception filter that writes the report in
// the failing thread, walking its own stack from the exception context and every other thread's
// stack from a snapshot of the process's threads, each suspended while its frames are taken.
// It returns EXCEPTION_CONTINUE_SEARCH, so the crash then takes its normal course.

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <pmr_0/crash_log_p.h>
#include <pmr_0/os_error.h>

#include <windows.h>

#include <dbghelp.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace pmr_0::detail {
namespace {

constexpr int MAX_FRAMES = 64;
constexpr char REPORT_SEPARATOR[] =
    "================================ crash report ================================\n";

HANDLE g_log_file = INVALID_HANDLE_VALUE;
std::atomic<bool> g_reporting{false};

void write_format(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n <= 0)
        return;
    DWORD written = 0;
    WriteFile(g_log_file, line, DWORD(n < int(sizeof line) ? n : int(sizeof line) - 1), &written,
              nullptr);
}

const char *exception_name(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
        return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return "integer division by zero";
    case EXCEPTION_IN_PAGE_ERROR:
        return "in-page error";
    default:
        return "exception";
    }
}

// "Thread <id> (<description>)"; the description API exists from Windows 10 1607 on.
void write_thread_header(DWORD id, HANDLE thread, bool failing)
{
    using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    static const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    char name[256] = "";
    PWSTR description = nullptr;
    if (get_description != nullptr && SUCCEEDED(get_description(thread, &description))) {
        WideCharToMultiByte(CP_UTF8, 0, description, -1, name, sizeof name, nullptr, nullptr);
        LocalFree(description);
    }
    write_format("Thread %lu (%s)%s\n", id, name, failing ? " [failing thread]" : "");
}

int walk_stack(HANDLE thread, CONTEXT context, DWORD64 *frames)
{
    STACKFRAME64 frame{};
#if defined(_M_X64)
    const DWORD machine = IMAGE_FILE_MACHINE_AMD64;
    frame.AddrPC.Offset = context.Rip;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrStack.Offset = context.Rsp;
#elif defined(_M_ARM64)
    const DWORD machine = IMAGE_FILE_MACHINE_ARM64;
    frame.AddrPC.Offset = context.Pc;
    frame.AddrFrame.Offset = context.Fp;
    frame.AddrStack.Offset = context.Sp;
#else
#error "crash log: unsupported Windows architecture"
#endif
    frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;
    int count = 0;
    while (count < MAX_FRAMES &&
           StackWalk64(machine, GetCurrentProcess(), thread, &frame, &context, nullptr,
                       SymFunctionTableAccess64, SymGetModuleBase64, nullptr) &&
           frame.AddrPC.Offset != 0)
        frames[count++] = frame.AddrPC.Offset;
    return count;
}

// One line per frame, "<module>(<symbol>+0x<offset>)[0x<address>]", or the offset in the module
// where no symbol is known.
void write_frames(const DWORD64 *frames, int count)
{
    for (int i = 0; i < count; ++i) {
        const DWORD64 address = frames[i];
        HMODULE module = nullptr;
        char module_path[MAX_PATH] = "?";
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCSTR>(address), &module))
            GetModuleFileNameA(module, module_path, MAX_PATH);
        alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
        auto *symbol = reinterpret_cast<SYMBOL_INFO *>(buffer);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = 256;
        DWORD64 displacement = 0;
        if (SymFromAddr(GetCurrentProcess(), address, &displacement, symbol))
            write_format("%s(%s+0x%llx)[0x%llx]\n", module_path, symbol->Name, displacement,
                         address);
        else
            write_format("%s(+0x%llx)[0x%llx]\n", module_path,
                         address - reinterpret_cast<DWORD64>(module), address);
    }
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS *info)
{
    if (g_reporting.exchange(true))
        return EXCEPTION_CONTINUE_SEARCH;

    SYSTEMTIME now{};
    GetSystemTime(&now);
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    write_format("%sException: 0x%08lX (%s)\nTime: %04u-%02u-%02u %02u:%02u:%02u UTC\n"
                 "Process: %lu\n\n",
                 REPORT_SEPARATOR, code, exception_name(code), now.wYear, now.wMonth, now.wDay,
                 now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId());

    DWORD64 frames[MAX_FRAMES];
    const DWORD self = GetCurrentThreadId();
    write_thread_header(self, GetCurrentThread(), true);
    write_frames(frames, walk_stack(GetCurrentThread(), *info->ContextRecord, frames));
    write_format("\n");

    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot != INVALID_HANDLE_VALUE && Thread32First(snapshot, &entry); more;
         more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == self)
            continue;
        const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                             THREAD_QUERY_LIMITED_INFORMATION,
                                         FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        write_thread_header(entry.th32ThreadID, thread, false);
        // Only the frame addresses are taken while the thread is suspended; symbols are looked
        // up after it runs again, so a lock it holds cannot stop the report.
        int count = -1;
        if (SuspendThread(thread) != DWORD(-1)) {
            CONTEXT context{};
            context.ContextFlags = CONTEXT_FULL;
            if (GetThreadContext(thread, &context))
                count = walk_stack(thread, context, frames);
            ResumeThread(thread);
        }
        if (count < 0)
            write_format("(no stack: the thread could not be stopped)\n");
        else
            write_frames(frames, count);
        write_format("\n");
        CloseHandle(thread);
    }
    if (snapshot != INVALID_HANDLE_VALUE)
        CloseHandle(snapshot);
    else
        write_format("(the other threads could not be listed)\n");
    FlushFileBuffers(g_log_file);
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

bool fatal_handler_present()
{
    // The C runtime's start-up code installs an unhandled-exception filter of its own in every
    // program, so a filter found in place says nothing about a host's stack dump; only an
    // earlier call of ours counts here (kept by enable_crash_log itself).
    return false;
}

void open_log_file(const std::filesystem::path &path)
{
    // The file inherits the access rules of the per-user folder it is created in.
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw_os_error(std::error_code(int(GetLastError()), std::system_category()), path);
    g_log_file = file;
}

void install_fatal_handler()
{
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    SymInitialize(GetCurrentProcess(), nullptr, TRUE);
    // Room for the filter when this thread overflows its stack.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
    SetUnhandledExceptionFilter(on_unhandled_exception);
}

} // namespace pmr_0::detail

#endif // Q_OS_WIN
