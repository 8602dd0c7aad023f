#pragma once

// The program's logging facility, on Qt's categorized logging, with what Qt lacks: loggers in a
// tree of dotted names under one root, named numeric levels, records, %-style formatters and
// handlers. The handlers write lines. Every message goes through a QLoggingCategory and Qt's
// message output, and Qt's filter rules (QT_LOGGING_RULES, QLoggingCategory::setFilterRules, any
// installed category filter) decide what is enabled.
//
// - A Logger is a handle on a category: a module's own category (Q_LOGGING_CATEGORY) is one,
//   get_logger() makes and owns the others, and the root logger is Qt's default category (the
//   one of qDebug() and friends), whose records are named "root".
// - The registry is every category that exists at the moment it is asked for, Qt's own too,
//   with a placeholder for each dotted prefix that has no category of its own.
// - Levels run from DEBUG (10) to CRITICAL (50); a level is enabled when its Qt message type
//   is enabled in the category (below 20 debug, below 30 info, below 40 warning, else critical).
// - Nothing here installs a handler or changes what is enabled. A host that wants lines adds
//   handlers; from then on every message of the process (the facility's and Qt's own macros')
//   reaches them as a record, with its exact level for the facility's messages.

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pmr_0::logging {

inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL" for the five levels, else "Level <n>".
std::string level_name(int level);
// The level named `name` ("WARNING" gives 30); none for other names.
std::optional<int> level_number(std::string_view name);

// The Qt message type whose flag decides `level`: below 20 debug, below 30 info, below 40
// warning, else critical.
constexpr QtMsgType msg_type_of(int level) noexcept
{
    return level < INFO      ? QtDebugMsg
           : level < WARNING ? QtInfoMsg
           : level < ERROR   ? QtWarningMsg
                             : QtCriticalMsg;
}
// The level of a Qt message type: debug 10, info 20, warning 30, critical 40 (it reads ERROR),
// fatal 50.
int level_of(QtMsgType type) noexcept;

// A copyable handle on a category. It does not own the category, which must outlive it: module
// categories and those of get_logger() live for the process (a FreshRegistry's until it ends).
// Any thread.
class Logger
{
public:
    explicit Logger(const QLoggingCategory &category) noexcept
        : _category(&category)
    {}

    const QLoggingCategory &category() const noexcept { return *_category; }
    bool is_root() const noexcept;
    // The category's name; "root" for the root logger.
    std::string name() const;

    bool is_enabled_for(int level) const noexcept
    {
        switch (msg_type_of(level)) {
        case QtDebugMsg:
            return _category->isDebugEnabled();
        case QtInfoMsg:
            return _category->isInfoEnabled();
        case QtWarningMsg:
            return _category->isWarningEnabled();
        default:
            return _category->isCriticalEnabled();
        }
    }

    // Writes `text`, a finished message (a "%" in it stays), at `level` when the level is
    // enabled: through Qt's message output, as the macros of the category would.
    void log(int level, const QString &text) const
    {
        if (is_enabled_for(level))
            _write(level, text);
    }
    void debug(const QString &text) const { log(DEBUG, text); }
    void info(const QString &text) const { log(INFO, text); }
    void warning(const QString &text) const { log(WARNING, text); }
    void error(const QString &text) const { log(ERROR, text); }
    void critical(const QString &text) const { log(CRITICAL, text); }

private:
    void _write(int level, const QString &text) const;

    const QLoggingCategory *_category;
};

// The root logger: Qt's default category.
Logger root_logger();

// The logger named `name`, made on first use and owned by the registry for the rest of the
// process (an empty name gives the root logger). A name that a module's category carries too
// gets a category of its own here, which Qt's rules treat alike. Any thread.
Logger get_logger(std::string_view name);

// One registered name: its logger, or none for a placeholder (a dotted prefix of registered
// names that has no category of its own).
struct RegistryEntry
{
    std::string name;
    std::optional<Logger> logger;
};

// The registry at one moment: every category that exists then, but the root, and the
// placeholders of their prefixes, one entry per name in ascending order. Where several
// categories carry one name, the entry's logger is the one get_logger() made, if any.
//
// Taking it runs a recording category filter over every category for a moment and then puts
// back the filter that was installed, which Qt runs over every category again: the rules and
// filters of the host stay in force. A category that another thread makes during that moment
// has Qt's default flags until the installed filter runs again a moment later; a filter that
// another thread installs during it is lost. Any thread, not from inside a category filter.
class RegistrySnapshot
{
public:
    RegistrySnapshot();

    const std::vector<RegistryEntry> &entries() const noexcept { return _entries; }
    // The entry of `name`, or null when it is not registered.
    const RegistryEntry *find(std::string_view name) const;
    // `logger`'s parent: its nearest registered ancestor that is a logger, else the root
    // logger; none for the root logger.
    std::optional<Logger> parent(const Logger &logger) const;

private:
    std::vector<RegistryEntry> _entries;
};

// The part of `name` before its last "." that is not the final character of `name`, which
// is the name of its parent entry; empty when there is no such "." (the parent is the root).
std::string_view parent_prefix(std::string_view name);

// An argument of a record's message, merged into it by %-formatting.
using LogArgument = std::variant<std::string, long long, double>;

// One message on its way to the handlers. Texts are UTF-8.
struct LogRecord
{
    std::string name;      // the logger's name
    int levelno = INFO;    // the level
    std::string levelname; // its name, level_name(levelno)
    std::string msg;       // the message, with %-fields when `args` is not empty
    std::vector<LogArgument> args;
    std::chrono::system_clock::time_point created;
    std::string exc_text;   // formatted exception, empty when the record has none
    std::string stack_info; // formatted stack, empty when the record has none
};

// Turns a record into a line by a %-style format: fields "%(key)" followed by flags ("-", "0",
// "+", " ", "#"), a width and a precision (both counted in code points) and the type s, d or f,
// and "%%" for a "%". The keys are name, levelname, levelno, message, asctime, created (seconds
// since the epoch) and msecs (the milliseconds of `created`). asctime is the creation time in
// local time, written by strftime with the date format; without one it is
// "%Y-%m-%d %H:%M:%S" followed by "," and the milliseconds in three digits. The message merges
// the record's arguments by %-formatting only when there are any. The exception and the stack
// text follow the line, each after a line break. Immutable; any thread.
class Formatter
{
public:
    // Throws ValueError for a format that is not made of the fields above. Without `fmt` the
    // format is "%(message)s".
    explicit Formatter(std::optional<std::string> fmt = std::nullopt,
                       std::optional<std::string> datefmt = std::nullopt);
    virtual ~Formatter();

    // The line for `record`. Throws ValueError when the message and its arguments do not fit
    // together.
    virtual std::string format(const LogRecord &record) const;

    const std::string &fmt() const noexcept { return _fmt; }
    const std::optional<std::string> &datefmt() const noexcept { return _datefmt; }

private:
    struct Field;
    std::string _fmt;
    std::optional<std::string> _datefmt;
    std::vector<Field> _fields;
    bool _uses_time = false;
};

// Writes the lines of records; each handler serialises its own output. The formatter is
// Formatter() unless one is set. Any thread.
class Handler
{
public:
    Handler();
    virtual ~Handler();
    Handler(const Handler &) = delete;
    Handler &operator=(const Handler &) = delete;

    void set_formatter(std::shared_ptr<const Formatter> formatter);
    // Formats `record` and writes the line under the handler's lock. A record that cannot be
    // formatted is reported on stderr; nothing is thrown.
    void handle(const LogRecord &record);

protected:
    // Writes one line, with the handler's lock held.
    virtual void emit(const LogRecord &record, const std::string &line) = 0;

private:
    std::mutex _mutex;
    std::shared_ptr<const Formatter> _formatter;
};

// Writes each line and a line break to a stream that the caller keeps open (stderr unless
// told otherwise), and flushes it.
class StreamHandler : public Handler
{
public:
    explicit StreamHandler(std::FILE *stream = stderr);

protected:
    void emit(const LogRecord &record, const std::string &line) override;

private:
    std::FILE *_stream;
};

// Adds a handler: from the first one on, Qt's message handler of the process hands every
// message to the handlers, in the order they were added, in the thread that logs it (the
// message handler installed before is put back when the last one is removed). Adding a handler
// twice adds it once.
void add_handler(std::shared_ptr<Handler> handler);
void remove_handler(const std::shared_ptr<Handler> &handler);

namespace detail {

// For tests: while it lives, the registry shows only the categories made after it, and
// get_logger() makes new categories for it; at its end they are destroyed (loggers on them must
// not be used any more) and the registry is what it was before. Nestable; made and destroyed in
// one thread.
class FreshRegistry
{
public:
    FreshRegistry();
    ~FreshRegistry();
    FreshRegistry(const FreshRegistry &) = delete;
    FreshRegistry &operator=(const FreshRegistry &) = delete;
};

} // namespace detail

} // namespace pmr_0::logging
