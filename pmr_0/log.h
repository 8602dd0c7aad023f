#pragma once

// The base library's log line layouts, logger views, thread stacks and call tracing, on the
// logging facility (pmr_0/logging.h). It holds:
// - format texts, date formats and three shared formatters of LogFormatterElided, whose lines
//   start with fixed-width columns (time with milliseconds, the logger name in exactly N
//   characters, one letter for the level) separated by " · "; a host attaches them to the
//   handlers it installs, the library installs none;
// - views of the logger tree: the whole tree, the sorted names, whether a name is registered,
//   the children of a logger and its chain of ancestors;
// - log_thread_stacks, which writes the stack of every thread of the embedded interpreter to
//   the logger "pmr_0.log" at debug level, and LogWrapCall, which traces the calls of
//   interpreter functions. Both run in the built-in Python module pmr_0.log (see
//   pmr_0/python_package.h), where interpreter code reaches them directly.

#include <pmr_0/logging.h>
#include <pmr_0/python_runtime.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmr_0 {

// A formatter whose lines keep long logger names readable in a column: a name longer than
// SIZE_NAME_MAX code points keeps its first and last characters around E, SIZE_NAME_MAX in all,
// and the level name is reduced to its first character ("?" when it is empty). It formats a
// copy: the record stays as it is for other handlers. Immutable; any thread.
class LogFormatterElided : public logging::Formatter
{
public:
    static constexpr std::size_t SIZE_NAME_MAX = 23;
    static constexpr char E[] = "~";
    static constexpr std::size_t L = sizeof E - 1; // code points that E takes

    explicit LogFormatterElided(std::optional<std::string> fmt = std::nullopt,
                                std::optional<std::string> datefmt = std::nullopt);

    std::string format(const logging::LogRecord &record) const override;
};

inline constexpr std::size_t N = LogFormatterElided::SIZE_NAME_MAX;

// "%(asctime)s.%(msecs)03d · %(name)-23.23s · %(levelname).1s · %(message)s": the name column
// is always N wide.
inline const std::string FMT_DEFAULT = "%(asctime)s.%(msecs)03d \u00b7 %(name)-" +
                                       std::to_string(N) + "." + std::to_string(N) +
                                       "s \u00b7 %(levelname).1s \u00b7 %(message)s";
inline const std::string DATEFMT_DEFAULT = "%Y-%m-%d %H:%M:%S";
inline const std::string FMT_FILE = FMT_DEFAULT;
inline const std::string DATEFMT_FILE = DATEFMT_DEFAULT;
inline const std::string FMT_BRIEF = "%(levelname).1s \u00b7 %(message)s";
inline const std::string DATEFMT_BRIEF = DATEFMT_DEFAULT;

inline const std::shared_ptr<const LogFormatterElided> LOG_FORMATTER_DEFAULT =
    std::make_shared<const LogFormatterElided>(FMT_DEFAULT, DATEFMT_DEFAULT);
inline const std::shared_ptr<const LogFormatterElided> LOG_FORMATTER_FILE =
    std::make_shared<const LogFormatterElided>(FMT_FILE, DATEFMT_FILE);
inline const std::shared_ptr<const LogFormatterElided> LOG_FORMATTER_BRIEF =
    std::make_shared<const LogFormatterElided>(FMT_BRIEF, DATEFMT_BRIEF);

// A node of the logger tree: its registered name ("" for the root node), its logger (the root
// logger for the root node, none for a placeholder) and its children in ascending order of
// their names.
struct LoggerNode
{
    std::string name;
    std::optional<logging::Logger> logger;
    std::vector<LoggerNode> children;
};

// The views read one snapshot of the registry (logging::RegistrySnapshot); any thread.

// The root node of the tree of every registered name. Each name hangs under the node of its
// parent prefix (logging::parent_prefix); a name without one, ".a" too, under the root node.
LoggerNode logger_tree();
// Every registered name, in ascending order.
std::vector<std::string> logger_names();
// Whether `loggerName` is registered, as a logger or a placeholder.
bool logger_exists(std::string_view loggerName);
// The loggers one level below `logger` (the names without "." below the root), in ascending
// order of their names, each as get_logger() gives it: a placeholder among them gets a logger
// of its own. Empty for none.
std::vector<logging::Logger> logger_children(const std::optional<logging::Logger> &logger);
// The loggers from the root logger down to `logger`, following the parents; empty for none.
std::vector<logging::Logger> logger_trace(const std::optional<logging::Logger> &logger);

// Writes the stack of every thread that runs interpreter code to the logger "pmr_0.log" at debug
// level, one message per item. The items are an empty one, "Thread stacks:" and an empty one; then
// for each thread an empty one, its identifier, an empty one and its stack; and a last empty one. A
// stack lists its outermost call first; the calling thread's ends in the frame of
// log_thread_stacks. Nothing when the logger is not enabled for debug. Any thread; takes the
// interpreter's lock. Throws PythonError when the interpreter fails.
void log_thread_stacks();

// How LogWrapCall writes its lines; the defaults are those of the interpreter's LogWrapCall.
struct LogWrapCallOptions
{
    bool show_time = true;               // the duration on the return line
    bool show_thread = true;             // the thread's name on the outermost call line
    std::vector<long long> exc_args;     // positions of positional arguments shown as "_"
    bool exc_args_all = false;           // every positional argument shown as "_"
    std::vector<std::string> exc_kwargs; // names of keyword arguments shown as "_"
    bool exc_kwargs_all = false;         // every keyword argument shown as "_"
    bool exc_return = false;             // the result shown as "_"
};

// Traces the calls of interpreter functions on `logger` at `level`: the wrapper of a function
// behaves like it and writes a call line with its arguments and a return line with its result,
// prefixed by a tree of the traced calls running in the thread or task. Copyable, immutable.
class LogWrapCall
{
public:
    LogWrapCall(logging::Logger logger, int level, LogWrapCallOptions options = {});

    // The traced wrapper of `function` (a coroutine function gives a coroutine function). Needs
    // the interpreter's lock; throws PythonError.
    python_runtime::PyRef operator()(const python_runtime::PyRef &function) const;

private:
    logging::Logger _logger;
    int _level;
    LogWrapCallOptions _options;
};

} // namespace pmr_0
