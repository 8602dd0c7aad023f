#include <pmr_0/crash_log.h>

#include <pmr_0/crash_log_p.h>
#include <pmr_0/os_error.h>

#include <QtGlobal>

#include <mutex>
#include <string>
#include <system_error>

namespace pmr_0 {

std::optional<std::filesystem::path> enable_crash_log(const std::filesystem::path &log_directory)
{
    static std::mutex mutex;
    static bool enabled = false;
    const std::lock_guard lock(mutex);
    if (enabled || detail::fatal_handler_present())
        return std::nullopt;

    std::error_code code;
    std::filesystem::create_directories(log_directory, code);
    if (code)
        throw_os_error(code, log_directory);

    const std::filesystem::path file = log_directory / CRASH_LOG_FILE_NAME;
    detail::open_log_file(file);
    detail::install_fatal_handler();
    enabled = true;
    return file;
}

} // namespace pmr_0

#ifndef Q_OS_WIN

// The Linux handler. Everything below that runs in a signal handler is async-signal-safe: it
// writes to the descriptor opened at enable time, uses static buffers only and calls no
// function that may allocate or lock (backtrace() is loaded at enable time, so its first-use
// loading of the unwinder does not happen during a crash).
//
// The failing thread writes the report. It asks every other thread for its stack with a
// real-time signal whose handler captures that thread's own frames into a slot of a static
// table, waits a bounded time for the answers, then writes every thread's section.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace pmr_0::detail {
namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int MAX_FRAMES = 64;
constexpr int MAX_THREADS = 256;
constexpr int ANSWER_WAIT_MS = 1000;
constexpr int CONCURRENT_CRASH_WAIT_MS = 5000;
constexpr char REPORT_SEPARATOR[] =
    "================================ crash report ================================\n";
constexpr char CURRENT_THREAD_MARK[] = " [failing thread]";
constexpr char NO_ANSWER_NOTE[] = "(no stack: the thread did not answer)\n";
constexpr char NO_THREAD_LIST_NOTE[] = "(the other threads could not be listed)\n";

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

enum SlotState : int { SLOT_UNUSED, SLOT_ASKED, SLOT_DONE };

// The stack of one thread. Slot 0 is the failing thread; the others are written by the
// thread itself, in its handler of the stack request.
struct ThreadSlot
{
    std::atomic<pid_t> tid{0};
    std::atomic<int> state{SLOT_UNUSED};
    int frame_count = 0;
    void *frames[MAX_FRAMES];
};

int g_log_fd = -1;
int g_stack_request_signal = 0; // 0: no real-time signal was free
std::atomic<pid_t> g_reporting_tid{0};
std::atomic<int> g_slot_count{0};
ThreadSlot g_slots[MAX_THREADS];
alignas(16) char g_alt_stack[128 * 1024];
alignas(8) char g_dirent_buffer[8192];

void write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= std::size_t(n);
    }
}

// Formats `value` in decimal into `out` (at least 20 bytes), padded with zeros to
// `min_digits`; returns the length.
std::size_t format_decimal(char *out, unsigned long long value, int min_digits = 1)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < min_digits && n < int(sizeof digits))
        digits[n++] = '0';
    for (int i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return std::size_t(n);
}

// A buffered writer to the log descriptor that needs no heap.
class Writer
{
public:
    explicit Writer(int fd)
        : _fd(fd)
    {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer() { flush(); }

    Writer &text(const char *s, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            put(s[i]);
        return *this;
    }
    Writer &text(const char *s) { return text(s, std::strlen(s)); }
    Writer &number(unsigned long long value, int min_digits = 1)
    {
        char digits[20];
        return text(digits, format_decimal(digits, value, min_digits));
    }
    void flush()
    {
        write_all(_fd, _buffer, _used);
        _used = 0;
    }

private:
    void put(char c)
    {
        if (_used == sizeof _buffer)
            flush();
        _buffer[_used++] = c;
    }

    int _fd;
    std::size_t _used = 0;
    char _buffer[512];
};

const char *signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

// Writes the current time as "YYYY-MM-DD hh:mm:ss UTC" (gmtime_r is not async-signal-safe).
void write_utc_time(Writer &out)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = now.tv_sec;
    long long days = seconds / 86400;
    long long second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long day_of_era = z - era * 146097;
    const long long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long mp = (5 * day_of_year + 2) / 153;
    const long long day = day_of_year - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    out.number((unsigned long long)year, 4).text("-").number(month, 2).text("-").number(day, 2);
    out.text(" ").number(second_of_day / 3600, 2).text(":");
    out.number(second_of_day % 3600 / 60, 2).text(":").number(second_of_day % 60, 2);
    out.text(" UTC");
}

// Writes the name of thread `tid` as the kernel keeps it.
void write_thread_name(Writer &out, pid_t tid)
{
    char path[64] = "/proc/self/task/";
    std::size_t used = std::strlen(path);
    used += format_decimal(path + used, (unsigned long long)tid);
    std::memcpy(path + used, "/comm", 6);

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char name[64];
    ssize_t n;
    do {
        n = ::read(fd, name, sizeof name);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\0'))
        --n;
    if (n > 0)
        out.text(name, std::size_t(n));
}

void *interrupted_pc(const void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

// Captures the calling thread's stack from inside a signal handler. The frames of the signal
// handling itself are dropped, so the stack starts at the interrupted instruction.
void capture_stack(ThreadSlot &slot, const void *context)
{
    const int count = ::backtrace(slot.frames, MAX_FRAMES);
    const void *pc = interrupted_pc(context);
    int first = 0;
    for (int i = 0; pc != nullptr && i < count; ++i) {
        if (slot.frames[i] == pc) {
            first = i;
            break;
        }
    }
    for (int i = first; i < count; ++i)
        slot.frames[i - first] = slot.frames[i];
    slot.frame_count = count - first;
}

void sleep_ms(long ms)
{
    timespec delay{0, ms * 1000000L};
    ::nanosleep(&delay, nullptr);
}

// Parses a directory entry name of /proc/self/task; 0 when it is not a thread id.
pid_t parse_tid(const char *name)
{
    if (*name == '\0')
        return 0;
    long long value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || value > 100000000000LL)
            return 0;
        value = value * 10 + (*name - '0');
    }
    return pid_t(value);
}

// Asks every other thread for its stack; returns the number of slots used and sets `omitted`
// to the threads left out for want of slots, or -1 when the threads could not be listed.
int ask_other_threads(pid_t self, int &omitted)
{
    omitted = 0;
    int count = 1;
    if (g_stack_request_signal == 0) {
        omitted = -1;
        return count;
    }
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        omitted = -1;
        return count;
    }
    const pid_t pid = ::getpid();
    for (;;) {
        const long size = ::syscall(SYS_getdents64, dir, g_dirent_buffer, sizeof g_dirent_buffer);
        if (size <= 0)
            break;
        for (long offset = 0; offset < size;) {
            const char *entry = g_dirent_buffer + offset;
            unsigned short record_length;
            std::memcpy(&record_length, entry + offsetof(struct dirent64, d_reclen),
                        sizeof record_length);
            offset += record_length;
            const pid_t tid = parse_tid(entry + offsetof(struct dirent64, d_name));
            if (tid == 0 || tid == self)
                continue;
            if (count == MAX_THREADS) {
                ++omitted;
                continue;
            }
            ThreadSlot &slot = g_slots[count];
            slot.frame_count = 0;
            slot.tid.store(tid, std::memory_order_relaxed);
            slot.state.store(SLOT_ASKED, std::memory_order_relaxed);
            g_slot_count.store(count + 1, std::memory_order_release);
            // A thread that ended meanwhile is left out.
            if (::syscall(SYS_tgkill, pid, tid, g_stack_request_signal) != 0)
                slot.state.store(SLOT_UNUSED, std::memory_order_relaxed);
            ++count;
        }
    }
    ::close(dir);
    return count;
}

void wait_for_answers(int count)
{
    for (int waited = 0; waited < ANSWER_WAIT_MS; ++waited) {
        bool pending = false;
        for (int i = 1; i < count && !pending; ++i)
            pending = g_slots[i].state.load(std::memory_order_acquire) == SLOT_ASKED;
        if (!pending)
            return;
        sleep_ms(1);
    }
}

void write_thread_section(Writer &out, int index)
{
    ThreadSlot &slot = g_slots[index];
    const int state = slot.state.load(std::memory_order_acquire);
    if (index > 0 && state == SLOT_UNUSED)
        return;
    const pid_t tid = slot.tid.load(std::memory_order_relaxed);
    out.text("Thread ").number((unsigned long long)tid).text(" (");
    write_thread_name(out, tid);
    out.text(")");
    if (index == 0)
        out.text(CURRENT_THREAD_MARK);
    out.text("\n");
    if (index == 0 || state == SLOT_DONE) {
        out.flush();
        // Writes straight to the descriptor, without allocating.
        ::backtrace_symbols_fd(slot.frames, slot.frame_count, g_log_fd);
    } else {
        out.text(NO_ANSWER_NOTE);
    }
    out.text("\n");
}

void write_report(int sig, pid_t self, const void *context)
{
    Writer out(g_log_fd);
    out.text(REPORT_SEPARATOR);
    out.text("Signal: ").number((unsigned long long)sig).text(" (").text(signal_name(sig));
    out.text(")\nTime: ");
    write_utc_time(out);
    out.text("\nProcess: ").number((unsigned long long)::getpid()).text("\n\n");
    out.flush();

    ThreadSlot &own = g_slots[0];
    own.tid.store(self, std::memory_order_relaxed);
    capture_stack(own, context);
    own.state.store(SLOT_DONE, std::memory_order_relaxed);

    int omitted = 0;
    const int count = ask_other_threads(self, omitted);
    wait_for_answers(count);
    for (int i = 0; i < count; ++i)
        write_thread_section(out, i);
    if (omitted < 0)
        out.text(NO_THREAD_LIST_NOTE);
    else if (omitted > 0)
        out.text("(").number((unsigned long long)omitted).text(" more threads not shown)\n");
}

void on_stack_request(int, siginfo_t *info, void *context)
{
    const int saved_errno = errno;
    // Only the failing thread of this process asks, and only while it writes a report.
    if (info->si_code == SI_TKILL && info->si_pid == ::getpid() &&
        g_reporting_tid.load(std::memory_order_acquire) != 0) {
        const pid_t self = ::gettid();
        const int count = g_slot_count.load(std::memory_order_acquire);
        for (int i = 1; i < count; ++i) {
            ThreadSlot &slot = g_slots[i];
            if (slot.tid.load(std::memory_order_relaxed) == self &&
                slot.state.load(std::memory_order_relaxed) == SLOT_ASKED) {
                capture_stack(slot, context);
                slot.state.store(SLOT_DONE, std::memory_order_release);
                break;
            }
        }
    }
    errno = saved_errno;
}

void on_fatal_signal(int sig, siginfo_t *, void *context)
{
    const int saved_errno = errno;
    const pid_t self = ::gettid();
    pid_t reporting = 0;
    if (g_reporting_tid.compare_exchange_strong(reporting, self)) {
        write_report(sig, self, context);
    } else if (reporting != self) {
        // Another thread writes the one report of this crash and then ends the process. Wait
        // for it here; this thread still answers its request for the stack meanwhile.
        for (int waited = 0; waited < CONCURRENT_CRASH_WAIT_MS; waited += 50)
            sleep_ms(50);
    }
    // Let the crash take its course: with the default action restored, the signal raised
    // again ends the process as soon as this handler returns, so the exit status is that of
    // the signal.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(sig, &default_action, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

bool has_handler(int sig)
{
    struct sigaction current = {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
           current.sa_handler != SIG_IGN;
}

} // namespace

bool fatal_handler_present()
{
    for (int sig : FATAL_SIGNALS) {
        if (has_handler(sig))
            return true;
    }
    return false;
}

void open_log_file(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw_os_error(errno, path);
    g_log_fd = fd;
}

void install_fatal_handler()
{
    // Load the unwinder now: its first use allocates, which a signal handler must not.
    void *warm_up[4];
    ::backtrace(warm_up, 4);

    // A stack overflow leaves no stack to run the handler on: give this thread (the one that
    // runs the program's start-up and its event loop) a stack of its own for signals.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alternate{};
        alternate.ss_sp = g_alt_stack;
        alternate.ss_size = sizeof g_alt_stack;
        ::sigaltstack(&alternate, nullptr);
    }

    // The stack request uses a real-time signal nobody else handles.
    for (int sig = SIGRTMAX; sig >= SIGRTMIN && g_stack_request_signal == 0; --sig) {
        struct sigaction current_action = {};
        if (::sigaction(sig, nullptr, &current_action) != 0 || current_action.sa_handler != SIG_DFL)
            continue;
        struct sigaction request = {};
        request.sa_sigaction = on_stack_request;
        request.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&request.sa_mask);
        if (::sigaction(sig, &request, nullptr) == 0)
            g_stack_request_signal = sig;
    }

    struct sigaction fatal = {};
    fatal.sa_sigaction = on_fatal_signal;
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (int sig : FATAL_SIGNALS)
        sigaddset(&fatal.sa_mask, sig);
    for (int sig : FATAL_SIGNALS) {
        // A signal the process ignores on purpose stays ignored.
        struct sigaction current_action = {};
        if (::sigaction(sig, nullptr, &current_action) == 0 && current_action.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &fatal, nullptr);
    }
}

} // namespace pmr_0::detail

#endif // !Q_OS_WIN
