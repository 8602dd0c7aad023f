#pragma once

// A line debugger for functions of the embedded Python interpreter that knows nothing of Qt: a
// debug session runs one function under a line tracer in a worker thread. With them come the
// debugger's records, the map between executed and shown lines and the rules of the variables
// display.
//
// Texts are UTF-8. Interpreter values are PyRefs; whatever touches one needs the interpreter's
// lock (python_runtime.h) unless it says otherwise. The records are made in the thread that runs
// the debugged function and read in the owner's thread: once made, nothing changes them.

#include <pmr_dui/debug_value_text.h>

#include <pmr_0/python_runtime.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct _ts; // PyThreadState

namespace pmr_dui {

// What the owner tells a paused run to do.
enum class Command {
    STEP,     // "step": stop at the next line that runs, also inside a called function
    NEXT,     // "next": stop at the next line of the current frame
    RETURN,   // "return": run until the current frame returns
    CONTINUE, // "continue": run on until a breakpoint is reached
    STOP,     // "stop": end the run
};

// Why a run is paused.
enum class StopReason {
    START,      // "start": the first stop of a run that was asked to stop at its start
    STEP,       // "step": a stop that a step command asked for
    BREAKPOINT, // "breakpoint": the stopped line has a breakpoint
};

// How a run ended.
enum class Outcome {
    COMPLETED, // "completed": the function returned
    STOPPED,   // "stopped": the run ended because STOP was sent
    FAILED,    // "failed": the function ended with an exception
};

// The lower-case text of each member, as the debugger widget shows it.
std::string_view to_text(Command command);
std::string_view to_text(StopReason reason);
std::string_view to_text(Outcome outcome);

// The default time-out of DebugSession::join, in seconds.
inline constexpr double JOIN_TIMEOUT_S = 5.0;

// One frame of the debuggee's stack. Line numbers are 1-based.
struct FrameInfo
{
    FrameInfo(std::string function_name, int executed_line, std::optional<int> shown_line)
        : function_name(std::move(function_name))
        , executed_line(executed_line)
        , shown_line(shown_line)
    {}

    std::string function_name;     // the name of the frame's code
    int executed_line;             // the frame's current line in the executed code
    std::optional<int> shown_line; // the shown line it maps to; empty when it has none

    bool operator==(const FrameInfo &) const = default;
};

// One row of the variables display.
struct VariableRow
{
    VariableRow(std::string name, std::string type_name, std::string value_text)
        : name(std::move(name))
        , type_name(std::move(type_name))
        , value_text(std::move(value_text))
    {}

    std::string name;       // the shown name (after the filter's rename)
    std::string type_name;  // the plain name of the value's class ("int", "float64")
    std::string value_text; // the value's text by detail::value_text

    bool operator==(const VariableRow &) const = default;
};

// What the owner learns at each stop.
struct StopState
{
    StopState(StopReason reason, std::vector<FrameInfo> frames)
        : reason(reason)
        , frames(std::move(frames))
    {}

    StopReason reason;
    std::vector<FrameInfo> frames; // the debuggee's frames, innermost (the stopped one) first

    bool operator==(const StopState &) const = default;
};

// What the owner learns when a run has ended. It keeps `result` and `error` alive; it may be
// copied and destroyed in any thread, with or without the lock, since it takes the lock itself
// for `result` (Qt destroys the copies of queued signals in the receiving thread).
struct FinishState
{
    FinishState(Outcome outcome, pmr_0::python_runtime::PyRef result,
                std::optional<pmr_0::python_runtime::PythonError> error,
                std::optional<FrameInfo> error_frame,
                std::optional<std::string> tracing_error = std::nullopt, int threads_left = 0);
    FinishState(const FinishState &other);
    FinishState(FinishState &&other) noexcept = default;
    FinishState &operator=(const FinishState &other);
    FinishState &operator=(FinishState &&other);
    ~FinishState();

    Outcome outcome;
    // What the function returned; None when it did not return.
    pmr_0::python_runtime::PyRef result;
    // The exception that ended a failed run.
    std::optional<pmr_0::python_runtime::PythonError> error;
    // A frame of the executed code through which that exception passed, with the line at which
    // it passed; empty when the run did not fail or no traceback of the error reaches the
    // executed code.
    std::optional<FrameInfo> error_frame;
    // The class name of an error that ended tracing before the run's end (RecursionError of the
    // tracer's own code near the recursion limit): breakpoints were off for the rest of the run.
    std::optional<std::string> tracing_error;
    // How many threads that started while the run went on were still running at its end: the
    // debuggee's own, which a stop does not end, and any that other code started meanwhile.
    int threads_left;

    // Equal fields; `result` and `error` compare by the identity of their Python objects.
    bool operator==(const FinishState &other) const;
};

// Executed lines to shown lines, n:1, as (executed, shown) pairs.
using LineMapping = std::vector<std::pair<int, int>>;

// The lines of a shown text that need not be the code that runs: several executed lines may come
// from one shown line and some from none. Without a mapping both texts are the same and every
// line maps to itself; an empty mapping maps no line at all. Never changed after construction,
// so any thread may read it at the same time without a lock; it holds no interpreter value.
class SourceMap
{
public:
    // Keeps a copy of `executed_to_shown` in the order of its pairs, which is the order of every
    // list of executed lines. Lines are kept as given, without validation; a later pair for the
    // same executed line replaces the earlier one in its place.
    SourceMap(std::string executed_filename, std::string shown_text,
              std::optional<LineMapping> executed_to_shown = std::nullopt);

    // For code that runs unchanged from a file: a map of the class `Cls` with `path` (UTF-8, as
    // given) as the executed file name, the whole file as the shown text, and no mapping. The
    // file must be UTF-8 (a byte-order mark stays as U+FEFF); CR LF and a lone CR become LF.
    // Throws IoError when the file cannot be read and ValueError when it is not UTF-8.
    template<class Cls = SourceMap>
    static Cls identity_of_file(const std::string &path)
    {
        return Cls(path, _text_of_file(path));
    }

    // The shown line of an executed line, or empty when it has none.
    std::optional<int> executed_to_shown(int executed_line) const;
    // The executed lines of a shown line, in the mapping's order (empty when it has none).
    std::vector<int> shown_to_executed(int shown_line) const;

    const std::string executed_filename; // the file name the executed code was compiled under
    const std::string shown_text;

private:
    static std::string _text_of_file(const std::string &path);

    std::optional<LineMapping> _executed_to_shown;
    // Where each executed line stands in _executed_to_shown, for the lookup by line.
    std::unordered_map<int, std::size_t> _position;
};

// Which variables of a stopped frame the variables display shows, and under which name. Before
// both, `derive` maps the frame's local variables (a Python mapping of names to values) to the
// variables to be shown. Never changed after construction. The callbacks run with the lock held
// in the thread that calls rows, derived or value (a DebugSession calls rows in its worker, at
// each stop, and value in the owner's thread); whatever they raise passes on.
class VariableFilter
{
public:
    using Hide = std::function<bool(const std::string &name)>;
    using Rename = std::function<std::string(const std::string &name)>;
    using Derive =
        std::function<pmr_0::python_runtime::PyRef(const pmr_0::python_runtime::PyRef &variables)>;

    // An empty callback takes its default: hide nothing, keep the name, keep the mapping.
    explicit VariableFilter(Hide hide = {}, Rename rename = {}, Derive derive = {});

    // A filter of the class `Cls` that hides every name starting and ending with "__" (the two
    // tests may overlap: "__" and "___" count); rename and derive keep their defaults.
    template<class Cls = VariableFilter>
    static Cls without_dunder()
    {
        return Cls(&_is_dunder);
    }
    // A filter of the class `Cls` that hides every name starting with "_".
    template<class Cls = VariableFilter>
    static Cls without_underscore_prefix()
    {
        return Cls(&_has_underscore_prefix);
    }

    // Callbacks that call a Python callable: hide_of asks for the truth of callable(name),
    // rename_of for callable(name), which must be a str, derive_of for callable(variables). A
    // null callable gives an empty callback, that is the default. The callbacks may be copied
    // and destroyed without the lock.
    static Hide hide_of(pmr_0::python_runtime::PyRef callable);
    static Rename rename_of(pmr_0::python_runtime::PyRef callable);
    static Derive derive_of(pmr_0::python_runtime::PyRef callable);

    // The rows of the variables display for the local variables `locals` of a frame (a
    // mapping). derive runs once on a fresh dict copied from `locals`. Then, in the order of the
    // derived mapping, hide runs once per name and rename once per name that is not hidden. Each
    // such name makes a row with its value's class name and detail::value_text. A name that is
    // not a str is taken as its str(), except by the named constructors' filters, whose tests
    // fail on it with TypeError.
    std::vector<VariableRow> rows(const pmr_0::python_runtime::PyRef &locals) const;
    // derive of a fresh dict copied from `locals`.
    pmr_0::python_runtime::PyRef derived(const pmr_0::python_runtime::PyRef &locals) const;
    // The value of the derived name `name` (before renaming) in derived(locals); null when the
    // derived mapping has no such name. hide and rename play no part.
    pmr_0::python_runtime::PyRef value(const pmr_0::python_runtime::PyRef &locals,
                                       const std::string &name) const;

    const Hide hide;
    const Rename rename;
    const Derive derive;

private:
    static bool _is_dunder(const std::string &name);
    static bool _has_underscore_prefix(const std::string &name);
};

// What a domain package hands the debugger for one run, without depending on the toolkit. Every
// member needs the lock; nothing checks a target before it is used.
class DebugTarget
{
public:
    virtual ~DebugTarget() = default;

    // The run: a Python callable of one argument, begin_trace, a callable without arguments.
    // The run goes untraced until it calls begin_trace; from then on the debugger follows the
    // frame that called it and every frame called from it. Its value is the run's result.
    virtual pmr_0::python_runtime::PyRef function() const = 0;
    // The file name the executed code was compiled under: frames of code with this file name
    // are the debuggee's.
    virtual std::string executed_filename() const = 0;
    // The text the debugger shows; breakpoints and stops are its lines.
    virtual std::string shown_text() const = 0;
    // Executed line to shown line (SourceMap).
    virtual LineMapping executed_to_shown() const = 0;
    // A frame's local variables (a mapping) to the variables the display shows (a mapping): the
    // filter's derive.
    virtual pmr_0::python_runtime::PyRef
    variables(const pmr_0::python_runtime::PyRef &locals) const = 0;
};

// A target read from a Python object with the five members as attributes (`function`,
// `executed_filename`, `shown_text`, `executed_to_shown` a mapping of int to int, `variables` a
// callable). Each attribute is read when its member is used: a missing or ill-typed one fails
// then, as the PythonError of the attribute, the conversion or the call. May be copied and
// destroyed without the lock.
class PythonDebugTarget final : public DebugTarget
{
public:
    explicit PythonDebugTarget(pmr_0::python_runtime::PyRef object);

    pmr_0::python_runtime::PyRef function() const override;
    std::string executed_filename() const override;
    std::string shown_text() const override;
    LineMapping executed_to_shown() const override;
    pmr_0::python_runtime::PyRef
    variables(const pmr_0::python_runtime::PyRef &locals) const override;

private:
    pmr_0::python_runtime::PyRef _attribute(const char *name) const;

    std::shared_ptr<_object> _target;
};

// How a DebugSession runs its callable, with designated fields:
// `{.args = {n}, .stop_at_start = false}`. With `deferred_trace` the callable is called with the
// one argument begin_trace instead of `args`. It runs untraced until it calls it; a call in
// another thread, or after the run, does nothing. Without a filter,
// VariableFilter::without_dunder(). With `stop_at_start` the run's first handled line stops
// with the reason START. `on_listed` tells that the rows of a stopped frame that
// request_variables asked for are made. An empty callback ignores its record.
struct DebugSessionOptions
{
    std::vector<pmr_0::python_runtime::PyRef> args{};
    std::optional<VariableFilter> variable_filter{};
    bool stop_at_start = true;
    bool deferred_trace = false;
    std::function<void(std::shared_ptr<const StopState> state)> on_stopped{};
    std::function<void(std::shared_ptr<const FinishState> state)> on_finished{};
    std::function<void(int frame_index)> on_listed{};
};

// Runs one function of the interpreter under the line tracer in a worker thread of its own,
// once. Breakpoints are set, and stops reported, as lines of the source map's shown text. At each
// stop the worker hands a StopState to `on_stopped` and waits, without the interpreter's lock,
// until the owner resumes it with a command. Meanwhile it lists the frames that the owner asks
// for and tells `on_listed`. At the end it hands a FinishState to `on_finished`. The callbacks
// run in the worker thread without the lock. An error of `on_stopped` or `on_listed` enters the
// debuggee at the stopped line; one of `on_finished` is written to standard error.
//
// Every operation is called in the owner's thread and takes the locks it needs itself: paused,
// finished, start, join and resume never take the interpreter's lock; the others take it. The
// worker is detached and shares the session's state. A session destroyed while its run goes on
// or waits stops it and leaves the worker what it needs to end. A run that catches the quit
// signal and never ends does not keep the process from exiting.
class DebugSession
{
public:
    using OnStopped = std::function<void(std::shared_ptr<const StopState> state)>;
    using OnFinished = std::function<void(std::shared_ptr<const FinishState> state)>;
    using OnListed = std::function<void(int frame_index)>;

    using Options = DebugSessionOptions;

    // `func` is the callable to run as `options` say. Runs nothing; takes the interpreter's lock
    // itself (move the PyRefs in). A null `func` or argument throws ValueError. While the run
    // goes on, breakpoint() in it stops as a breakpoint would.
    DebugSession(pmr_0::python_runtime::PyRef func, SourceMap source_map, Options options = {});
    // A run that goes on or waits at a stop is stopped (request_stop); nothing waits for it.
    ~DebugSession();
    DebugSession(const DebugSession &) = delete;
    DebugSession &operator=(const DebugSession &) = delete;

    // The worker waits at a stop: from just before on_stopped is called until the worker takes
    // the command that resume handed over.
    bool paused() const;
    // The worker has ended, after on_finished returned; false before start.
    bool finished() const;

    // Starts the worker. Throws RuntimeError "DebugSession läuft bereits" when it was started
    // before, also after the run has ended.
    void start();
    // Waits up to `timeout_s` seconds for the worker to end; true when it has ended. Throws
    // RuntimeError "cannot join thread before it is started" before start. Call it without the
    // interpreter's lock: the worker needs it to end.
    bool join(double timeout_s = JOIN_TIMEOUT_S);

    // Sets breakpoints on the executed lines of a shown line; false, changing nothing, when it
    // has none. Setting is not counted: one clear_breakpoint undoes any number of sets. Both may
    // be called at any time; the tracer sees each change at once. A breakpoint set while the
    // run goes on stops it when its line is next reached, also in frames that run untraced
    // (after CONTINUE on an empty table); lines are followed only in frames whose code holds a
    // breakpoint, and while stepping.
    bool set_breakpoint(int shown_line);
    void clear_breakpoint(int shown_line);

    // Hands `command` to the waiting worker; a second resume before the worker has taken the
    // first replaces it. Throws RuntimeError "Debuggee ist nicht angehalten" when not paused.
    void resume(Command command);
    // Ends the run whether it waits or goes on: a paused run takes STOP; in a run that goes on
    // the tracer's quit signal is raised in the worker at its next Python instruction (a
    // blocking call returns first), and the run ends STOPPED. A run that catches the signal goes
    // on, untraced, without further stops; another request raises it again. Nothing before
    // start and after the end. Takes the interpreter's lock.
    void request_stop();

    // Of the stopped frame at `frame_index`: the rows of the variables display; a new dict copied
    // from its local variables, neither derived nor filtered; the value of the derived name
    // `name` (before renaming), null when there is none. Index 0 is the innermost debuggee
    // frame, and indexes count outward over the debuggee's frames; negative ones count from the
    // outermost, as a Python list does.
    //
    // The rows are made by the worker, so that no repr code of the debuggee runs in the owner's
    // thread; what making them raised is thrown here. Those of frame 0 are made before the stop
    // is announced. Those of another frame are made when they are first asked for: variables
    // then waits for the worker, without the interpreter's lock. frame_locals and value copy the
    // locals anew, and value runs the filter's derive in the calling thread.
    //
    // While not paused: no rows, an empty dict, null. An index outside the stop's frames throws
    // IndexError "list index out of range". The PyRefs they return need the lock, as every PyRef
    // does.
    std::vector<VariableRow> variables(int frame_index = 0) const;
    pmr_0::python_runtime::PyRef frame_locals(int frame_index = 0) const;
    pmr_0::python_runtime::PyRef value(const std::string &name, int frame_index = 0) const;
    // For an owner that must not wait: true when variables(frame_index) returns at once (its
    // rows are made, or the run is not paused). Else the worker is asked to make them and calls
    // on_listed(frame_index) once it has; a stop left meanwhile drops the request. Throws
    // IndexError as variables does.
    bool request_variables(int frame_index);

private:
    class State;
    std::shared_ptr<State> _state;
};

namespace detail {

// What the line tracer reads of its owner and hands lines to: the debug session. The tracer
// calls the owner in the thread it traces, with the lock held.
class TracerOwner
{
public:
    virtual ~TracerOwner() = default;

    // A line of a debuggee frame at which the stepping request or a breakpoint says to stop.
    // The owner makes the next request (set_step ... set_quit) before it returns; it may release
    // the lock (GilRelease) while it waits. What it throws enters the traced code at that line
    // as a Python error, and the interpreter then drops the thread's trace function.
    virtual void _on_line(const pmr_0::python_runtime::PyRef &frame) = 0;

    // The canonical form (Bdb::canonic) of the debuggee's file name: breakpoints are read under
    // it, and the frames of code with this file are the debuggee's. Set before following
    // starts; the tracer reads it when runcall, run_deferred or set_trace begins.
    std::string _file;
};

// The line tracer: a Python subclass of the interpreter's bdb.Bdb that follows only the frames
// of the debuggee, code whose file is the owner's _file. It keeps breakpoints as plain line
// numbers, in a table of canonical file names to lists of lines that starts empty (bdb's shared
// registry of breakpoints is not copied in). Every other decision is bdb's, with two additions:
// - When a step goes on past a return (a request whose stop line is not -1), the caller is
//   followed from then on, unless it is the bottom frame, also when it was entered unfollowed.
// - The StopIteration or GeneratorExit that ends a resumable frame (generator, coroutine) stops
//   where pdb stops at it, as a line stop at the current line of the debuggee frame that meets
//   it: while a step may stop anywhere, and in the frame that consumed or awaited the resumable
//   frame that a NEXT or RETURN waits in.
//
// Everything needs the lock. runcall, set_trace and the requests act on the trace hook of the
// calling thread: call them in the thread that runs the traced code. The table may be changed
// from any thread: each add_break or clear_break is one change, atomic for the tracer's reads.
class Bdb
{
public:
    explicit Bdb(TracerOwner &owner);
    // Takes the lock itself. Afterwards the Python tracer no longer calls the owner.
    ~Bdb();
    Bdb(const Bdb &) = delete;
    Bdb &operator=(const Bdb &) = delete;

    // A name in angle brackets unchanged, any other made absolute and case-normalised by the
    // platform's rules; remembered per name.
    std::string canonic(std::string_view filename) const;
    // Whether `frame` runs code whose file is the owner's _file (false before following starts);
    // remembered per file name of the code.
    bool is_debuggee(const pmr_0::python_runtime::PyRef &frame) const;

    // Appends `line` to the list under `file`, made when absent, unless the list holds it.
    void add_break(std::string_view file, int line);
    // Removes `line` from the list under `file`, and the entry when the list is then empty;
    // nothing when the line is not there.
    void clear_break(std::string_view file, int line);
    // The table as it is now, in its order.
    std::vector<std::pair<std::string, std::vector<int>>> breaks() const;
    // Whether `frame` is the debuggee's and its current line is in the list under the owner's
    // _file.
    bool break_here(const pmr_0::python_runtime::PyRef &frame) const;

    // Calls `function` with `args` under tracing from its first event and returns its value, or
    // None when a requested quit signal ended it; the trace hook is removed in any case. Other
    // errors pass on as PythonError.
    pmr_0::python_runtime::PyRef runcall(const pmr_0::python_runtime::PyRef &function,
                                         const std::vector<pmr_0::python_runtime::PyRef> &args);
    // Calls function(begin_trace) untraced from a frame of the tracer's own code, so that a
    // set_trace inside it finds that frame as the bottom frame, never a debuggee frame. Returns
    // its value, or None when the quit signal ended it; other errors pass on as PythonError.
    pmr_0::python_runtime::PyRef run_deferred(const pmr_0::python_runtime::PyRef &function,
                                              const pmr_0::python_runtime::PyRef &begin_trace);
    // Starts following a run that is going on: `frame` and every frame that called it are
    // followed, the outermost is the bottom frame, and the next debuggee line stops.
    void set_trace(const pmr_0::python_runtime::PyRef &frame);

    // The requests of the commands STEP, NEXT, RETURN, CONTINUE and STOP. After set_continue
    // the thread has a trace function only while a followed frame runs; with breakpoints, a
    // call of code that can reach one installs it again, until that frame returns.
    void set_step();
    void set_next(const pmr_0::python_runtime::PyRef &frame);
    void set_return(const pmr_0::python_runtime::PyRef &frame);
    void set_continue();
    void set_quit();

    // For another thread than the traced one, while the run goes on: the run is to end, and
    // the tracer follows nothing any more; the quit signal that then escapes the traced code
    // counts as asked for.
    void stop_following();
    // For another thread than `thread`, the traced one, while its run goes on untraced or in
    // frames entered unfollowed: the next event of `thread` hands it back to the tracer, which
    // then follows every frame on its stack that can reach a breakpoint.
    void rearm(_ts *thread);
    // In the traced thread: follows `frame` and every caller out to the bottom frame, keeping
    // the request, and hands later calls to the tracer again.
    void follow_stack(const pmr_0::python_runtime::PyRef &frame);

    // Whether `error` is the tracer's quit signal, bdb.BdbQuit, which escapes the traced code
    // after set_quit. Without a request (set_quit, stop_following) it passes out of runcall and
    // run_deferred as any other error.
    static bool is_quit(const pmr_0::python_runtime::PythonError &error);
    // The class of that signal.
    static pmr_0::python_runtime::PyRef quit_class();
    // The class name of an error that ended tracing in the traced thread (not the quit signal),
    // since following last began; empty without one.
    std::optional<std::string> tracing_error() const;

private:
    void _call(const char *method, const pmr_0::python_runtime::PyRef &argument = {}) const;
    void _table_changed() const;
    void _hand_over_file() const;

    TracerOwner &_owner;
    // What the Python side calls the owner through; emptied when the tracer goes.
    std::shared_ptr<TracerOwner *> _owner_slot;
    pmr_0::python_runtime::PyRef _tracer;
};

} // namespace detail

} // namespace pmr_dui
