#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/stall_watchdog.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/python_package.h>
#include <pmr_0/python_runtime.h>
#include <pmr_0/text_lines.h>

#include <QScopeGuard>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

namespace pmr_0 {

namespace rt = python_runtime;
using rt::PyRef;

namespace stall_watchdog {

namespace {

constexpr char THREAD_NOT_FOUND[] = "(thread not found)";
constexpr char STACKS_NOT_AVAILABLE[] = "stacks not available: the interpreter lock is held";
constexpr char NOT_AVAILABLE[] = "n/a";
constexpr char THREAD_SUFFIX[] = "Watchdog";
// The operating system's limit for a thread's name, without the terminating NUL.
constexpr std::size_t THREAD_NAME_MAX = 15;

std::mutex g_proc_mutex;
std::filesystem::path g_proc_root{detail::PROC};

std::filesystem::path proc_root()
{
    const std::lock_guard lock(g_proc_mutex);
    return g_proc_root;
}

template<class Parts>
std::string join(const Parts &parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

// The kilobytes of the first "VmSwap:" line of a status text, when it has a number.
std::optional<unsigned long long> swap_kb(std::string_view status)
{
    for (const std::string_view line : split_lines(status)) {
        if (!line.starts_with("VmSwap:"))
            continue;
        const std::vector<std::string_view> parts = split_white_space(line);
        unsigned long long kb = 0;
        if (parts.size() < 2)
            return std::nullopt;
        const auto [end, error] =
            std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), kb);
        if (error != std::errc() || end != parts[1].data() + parts[1].size())
            return std::nullopt;
        return kb;
    }
    return std::nullopt;
}

} // namespace

namespace detail {

std::optional<std::string> _read_proc_text(std::string_view relative)
{
    const std::filesystem::path path = proc_root() / std::filesystem::path(relative);
#ifdef Q_OS_WIN
    std::FILE *file = _wfopen(path.c_str(), L"rb");
#else
    std::FILE *file = std::fopen(path.c_str(), "rb");
#endif
    if (!file)
        return std::nullopt;
    // /proc files report no size: read until the end, and treat a failed read (a folder, or a
    // file whose accounting the kernel has switched off) as an unreadable file.
    std::string text;
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, count);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return std::nullopt;
    return text;
}

std::optional<std::string> _pressure_some_avg10(std::string_view resource)
{
    const std::optional<std::string> text = _read_proc_text("pressure/" + std::string(resource));
    if (!text)
        return std::nullopt;
    const std::vector<std::string_view> all = split_lines(*text);
    if (all.empty())
        return std::nullopt;
    for (const std::string_view field : split_white_space(all.front())) {
        if (field.starts_with("avg10=")) {
            const std::string_view value = field.substr(field.find('=') + 1);
            return std::string(value.substr(0, value.find('=')));
        }
    }
    return std::nullopt;
}

ProcRootForTests::ProcRootForTests(std::filesystem::path root)
{
    const std::lock_guard lock(g_proc_mutex);
    _previous = std::exchange(g_proc_root, std::move(root));
}

ProcRootForTests::~ProcRootForTests()
{
    const std::lock_guard lock(g_proc_mutex);
    g_proc_root = std::move(_previous);
}

} // namespace detail

std::string system_pressure_summary()
{
    std::vector<std::string> pieces;
    if (const std::optional<std::string> load = detail::_read_proc_text("loadavg")) {
        std::vector<std::string_view> averages = split_white_space(*load);
        averages.resize(std::min<std::size_t>(averages.size(), 3));
        pieces.push_back("load " + join(averages, "/"));
    }
    for (const std::string_view resource : detail::PRESSURE_RESOURCES) {
        if (const std::optional<std::string> avg10 = detail::_pressure_some_avg10(resource))
            pieces.push_back("PSI " + std::string(resource) + " avg10=" + *avg10);
    }
    if (const std::optional<unsigned long long> kb =
            swap_kb(detail::_read_proc_text("self/status").value_or(std::string())))
        pieces.push_back("process swap " + std::to_string(*kb / 1024) + " MB");
    return join(pieces, ", ");
}

} // namespace stall_watchdog

namespace {

namespace sw = stall_watchdog;

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string fixed_one_decimal(double value)
{
    char buffer[400]; // the longest fixed form of a double
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

// The general form with six significant digits, as "%g" writes it: 5.0 gives "5".
std::string general_six_digits(double value)
{
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

// How long a warning waits for the stacks: longer means that a thread holds the interpreter's
// lock without giving it up, and the warning goes out without them.
constexpr double STACKS_WAIT_S = 0.5;
// The longest single wait of the check thread and of stop(): a longer or infinite check
// interval must not overflow the clock's arithmetic (a wait that ends at once, and a thread that
// spins).
constexpr double LONGEST_WAIT_S = 1e6;

std::chrono::duration<double> wait_of(double seconds)
{
    return std::chrono::duration<double>(!(seconds < LONGEST_WAIT_S) ? LONGEST_WAIT_S
                                         : seconds > 0.0             ? seconds
                                                                     : 0.0);
}

// `name` cut to the operating system's limit at a whole UTF-8 sequence.
std::string os_thread_name(std::string name)
{
    if (name.size() > sw::THREAD_NAME_MAX) {
        std::size_t size = sw::THREAD_NAME_MAX;
        while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80)
            --size;
        name.resize(size);
    }
    return name;
}

struct ThreadStack
{
    unsigned long ident;
    std::optional<std::string> name; // none for a thread the registry does not know
    std::string stack;
};

// The stack of every thread that runs interpreter code, in the interpreter's order; none while
// the interpreter does not run.
std::vector<ThreadStack> thread_stacks()
{
    if (!rt::started())
        return {};
    const rt::GilLock lock;
    const PyRef function = rt::check(
        PyObject_GetAttrString(python_package::module("pmr_0.log").get(), "_thread_stacks"));
    const PyRef list = rt::check(PyObject_CallNoArgs(function.get()));
    const PyRef items = rt::check(PySequence_Fast(list.get(), "_thread_stacks gives a list"));
    std::vector<ThreadStack> stacks;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject *ident = nullptr;
        PyObject *name = nullptr;
        PyObject *stack = nullptr;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "OOU", &ident, &name,
                              &stack))
            throw rt::fetch_error();
        const unsigned long number = PyLong_AsUnsignedLong(ident);
        if (PyErr_Occurred())
            throw rt::fetch_error();
        stacks.push_back({number,
                          name == Py_None ? std::nullopt
                                          : std::optional<std::string>(rt::readable_utf8_of(name)),
                          rt::readable_utf8_of(stack)});
    }
    return stacks;
}

// Whether the thread has ended, for the watchdogs that watch it: set when its thread-local
// objects are destroyed. The interpreter's identifier of an ended thread goes to later threads.
struct ThreadLife
{
    const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    ~ThreadLife() { ended->store(true); }
};
thread_local ThreadLife t_life;

struct StackTexts
{
    std::string watched;
    std::string others;
};

// The watched thread's stack (THREAD_NOT_FOUND when it has ended or runs no interpreter code)
// and the blocks of the other threads but the calling one, as the calling thread sees them.
StackTexts stack_texts(unsigned long watched_thread_id, bool watched_ended)
{
    const unsigned long own = PyThread_get_thread_ident();
    StackTexts texts{sw::THREAD_NOT_FOUND, {}};
    for (ThreadStack &thread : thread_stacks()) {
        if (thread.ident == watched_thread_id && !watched_ended) {
            texts.watched = std::move(thread.stack);
            continue;
        }
        if (thread.ident == own)
            continue;
        if (!texts.others.empty())
            texts.others += '\n';
        texts.others += "Thread " + thread.name.value_or("?") + " (" +
                        std::to_string(thread.ident) + "):\n" + thread.stack;
    }
    return texts;
}

// Stack texts that a thread of their own gathers for a warning.
struct StackRequest
{
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    StackTexts texts;
    std::exception_ptr error;
};

} // namespace

struct StallWatchdog::State
{
    const std::string subject;
    const double threshold_s;
    const logging::Logger logger;
    const double check_interval_s;
    const std::function<double()> clock;

    mutable std::mutex lock; // not reentrant
    double last_heartbeat_monotonic;
    std::deque<Stall> stalls;
    double largest_gap_s = 0.0;

    // Written by checks only; read without the lock by longest_stall_s().
    std::atomic<bool> is_hung{false};
    // Written and read by checks only.
    double last_stall_age_s = 0.0;

    const unsigned long watched_thread_id = PyThread_get_thread_ident();
    const std::shared_ptr<const std::atomic<bool>> watched_ended = t_life.ended;
    // The latest gathering of stacks for a warning; written and read by checks only.
    std::shared_ptr<StackRequest> gathering;
    // The stop event, whether the check thread has ended, and whether a check is logging now
    // (stop() waits for that one, so that nothing is logged once it has returned).
    std::mutex event_mutex;
    std::condition_variable event_changed;
    bool stop_set = false;
    bool thread_ended = false;
    bool speaking = false;

    State(std::string subject_, logging::Logger logger_, double threshold_s_,
          double check_interval_s_, std::function<double()> clock_)
        : subject(std::move(subject_))
        , threshold_s(threshold_s_)
        , logger(logger_)
        , check_interval_s(check_interval_s_)
        , clock(std::move(clock_))
        , last_heartbeat_monotonic(clock())
    {}

    double age_s() const
    {
        const std::lock_guard guard(lock);
        return clock() - last_heartbeat_monotonic;
    }

    std::string watched_stack() const
    {
        return stack_texts(watched_thread_id, *watched_ended).watched;
    }

    std::string other_stacks() const
    {
        return stack_texts(watched_thread_id, *watched_ended).others;
    }

    // The stack texts for a warning, waited for at most STACKS_WAIT_S. A thread of their own
    // gathers them, since it may wait for the interpreter's lock for as long as another thread
    // holds it; none when they did not come in time, or while the last gathering still waits.
    std::optional<StackTexts> stacks_for_warning()
    {
        if (!rt::started())
            return stack_texts(watched_thread_id, *watched_ended);
        if (gathering) {
            const std::lock_guard guard(gathering->mutex);
            if (!gathering->done)
                return std::nullopt;
        }
        auto request = std::make_shared<StackRequest>();
        std::thread([request, id = watched_thread_id, ended = watched_ended] {
            StackTexts texts;
            std::exception_ptr error;
            try {
                texts = stack_texts(id, *ended);
            } catch (...) {
                error = std::current_exception();
            }
            const std::lock_guard guard(request->mutex);
            request->texts = std::move(texts);
            request->error = error;
            request->done = true;
            request->changed.notify_all();
        }).detach();
        gathering = request;
        std::unique_lock guard(request->mutex);
        if (!request->changed.wait_for(guard, wait_of(STACKS_WAIT_S),
                                       [&] { return request->done; }))
            return std::nullopt;
        if (request->error)
            std::rethrow_exception(request->error);
        return std::move(request->texts);
    }

    // The warning of a stall whose age a check saw; the age shown is the one when the text is
    // done, unless a heartbeat came meanwhile.
    std::string warning_text(double age)
    {
        const std::string summary = sw::system_pressure_summary();
        const std::optional<StackTexts> stacks = stacks_for_warning();
        const std::string watched = stacks ? stacks->watched : sw::STACKS_NOT_AVAILABLE;
        const std::string others = stacks ? stacks->others : sw::STACKS_NOT_AVAILABLE;
        return subject + " appears hung - no heartbeat for " +
               fixed_one_decimal(std::max(age, age_s())) + "s (threshold " +
               general_six_digits(threshold_s) +
               "s). System: " + (summary.empty() ? sw::NOT_AVAILABLE : summary) +
               ". Stack of the blocked thread:\n" + watched + "\nStacks of all other threads:\n" +
               others;
    }

    // Logs `text` unless stop() has been called.
    void say(int level, const std::string &text)
    {
        {
            const std::lock_guard event(event_mutex);
            if (stop_set)
                return;
            speaking = true;
        }
        const auto done = qScopeGuard([this] {
            {
                const std::lock_guard event(event_mutex);
                speaking = false;
            }
            event_changed.notify_all();
        });
        logger.log(level, QString::fromStdString(text));
    }

    void check()
    {
        const double age = age_s();
        const bool stalled = age > threshold_s;
        if (stalled && !is_hung) {
            say(logging::WARNING, warning_text(age));
        } else if (!stalled && is_hung) {
            double duration = 0.0;
            {
                const std::lock_guard guard(lock);
                duration = std::max(last_stall_age_s, largest_gap_s);
            }
            say(logging::INFO,
                subject + " recovered from a hang of " + fixed_one_decimal(duration) + "s.");
            const std::lock_guard guard(lock);
            const double now = clock();
            stalls.push_back({now, duration});
            while (!stalls.empty() &&
                   now - stalls.front().ended_monotonic > sw::STALL_HISTORY_WINDOW_S)
                stalls.pop_front();
        }
        if (stalled) {
            last_stall_age_s = age;
        } else {
            const std::lock_guard guard(lock);
            largest_gap_s = 0.0;
        }
        is_hung = stalled;
    }

    // The check thread's body. A failing check ends it, reported on stderr as the interpreter
    // reports an error that ends a thread. The end is announced on every way out, cancellation
    // of the thread too.
    void run(const std::string &thread_name)
    {
        const auto ended = qScopeGuard([this] {
            {
                const std::lock_guard event(event_mutex);
                thread_ended = true;
            }
            event_changed.notify_all();
        });
        const auto report = GuardReport::custom([&thread_name](const std::exception *error) {
            if (const auto *python = dynamic_cast<const rt::PythonError *>(error))
                std::fprintf(stderr, "Exception in thread %s:\n%s", thread_name.c_str(),
                             python->traceback_text().c_str());
            else
                std::fprintf(stderr, "Exception in thread %s:\n%s\n", thread_name.c_str(),
                             describe_caught_error().report.c_str());
        });
        guarded(report, [this] {
            const auto interval = wait_of(check_interval_s);
            std::unique_lock event(event_mutex);
            while (!event_changed.wait_for(event, interval, [this] { return stop_set; })) {
                event.unlock();
                check();
                event.lock();
            }
        });
    }
};

StallWatchdog::StallWatchdog(std::string subject, logging::Logger logger, double threshold_s,
                             double check_interval_s)
    : StallWatchdog(std::move(subject), logger, threshold_s, check_interval_s, &steady_seconds)
{}

StallWatchdog::StallWatchdog(std::string subject, logging::Logger logger, double threshold_s,
                             double check_interval_s, std::function<double()> clock)
    : _state(std::make_shared<State>(std::move(subject), logger, threshold_s, check_interval_s,
                                     std::move(clock)))
{}

StallWatchdog::~StallWatchdog()
{
    stop();
}

const std::string &StallWatchdog::subject() const noexcept
{
    return _state->subject;
}

double StallWatchdog::threshold_s() const noexcept
{
    return _state->threshold_s;
}

bool StallWatchdog::is_hung() const noexcept
{
    return _state->is_hung;
}

void StallWatchdog::heartbeat()
{
    State &state = *_state;
    const std::lock_guard guard(state.lock);
    const double now = state.clock();
    state.largest_gap_s = std::max(state.largest_gap_s, now - state.last_heartbeat_monotonic);
    state.last_heartbeat_monotonic = now;
}

double StallWatchdog::age_s() const
{
    return _state->age_s();
}

std::string StallWatchdog::watched_stack() const
{
    return _state->watched_stack();
}

std::string StallWatchdog::other_stacks() const
{
    return _state->other_stacks();
}

double StallWatchdog::longest_stall_s(double window_s) const
{
    const State &state = *_state;
    const double now = state.clock();
    double longest = 0.0;
    {
        const std::lock_guard guard(state.lock);
        for (const Stall &stall : state.stalls)
            if (now - stall.ended_monotonic <= window_s)
                longest = std::max(longest, stall.duration_s);
    }
    return std::max(longest, state.is_hung ? state.age_s() : 0.0);
}

void StallWatchdog::start()
{
    const std::lock_guard guard(_thread_mutex);
    if (_thread_set)
        return;
    _thread_set = true;
    const std::string name = _state->subject + sw::THREAD_SUFFIX;
    _thread = std::thread([state = _state, name] { state->run(name); });
#ifdef Q_OS_LINUX
    // Named from here, so that the name is set when start() returns.
    pthread_setname_np(_thread.native_handle(), os_thread_name(name).c_str());
#endif
}

void StallWatchdog::stop()
{
    State &state = *_state;
    {
        const std::lock_guard event(state.event_mutex);
        state.stop_set = true;
    }
    state.event_changed.notify_all();
    const std::lock_guard guard(_thread_mutex);
    if (!_thread.joinable())
        return;
    // A check may wait for the interpreter's lock: never hold it while waiting here.
    std::optional<rt::GilRelease> release;
    if (rt::started() && PyGILState_Check())
        release.emplace();
    const auto timeout = wait_of(2 * state.check_interval_s + 1.0);
    std::unique_lock event(state.event_mutex);
    const bool ended =
        state.event_changed.wait_for(event, timeout, [&] { return state.thread_ended; });
    if (ended) {
        event.unlock();
        _thread.join();
        return;
    }
    // A check still runs: it logs nothing from now on, once a message it is logging at this
    // moment is out.
    state.event_changed.wait_for(event, timeout, [&] { return !state.speaking; });
    event.unlock();
    _thread.detach(); // it keeps the state it shares
}

namespace stall_watchdog::detail {

std::unique_ptr<StallWatchdog> Testing::make(std::string subject, logging::Logger logger,
                                             double threshold_s, double check_interval_s,
                                             std::function<double()> clock)
{
    return std::unique_ptr<StallWatchdog>(new StallWatchdog(std::move(subject), logger, threshold_s,
                                                            check_interval_s, std::move(clock)));
}

void Testing::check(StallWatchdog &watchdog)
{
    watchdog._state->check();
}

std::vector<Stall> Testing::stalls(const StallWatchdog &watchdog)
{
    const std::lock_guard guard(watchdog._state->lock);
    return {watchdog._state->stalls.begin(), watchdog._state->stalls.end()};
}

} // namespace stall_watchdog::detail

} // namespace pmr_0
