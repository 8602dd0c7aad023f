/*
 * Shapes log records for a fixed-width layout, answers questions about the logger tree, and
 * reaches stack dumps and call tracing that are written in Python. The formatter changes a copy of
 * the record and leaves the layout itself to its base class. Each tree view takes a registry
 * snapshot of its own, so two calls in a row may see different registries. The interpreter half
 * looks its functions up by name in the module pmr_0.log, which in turn logs through the category
 * defined here.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/log.h>

#include <pmr_0/log_category.h>
#include <pmr_0/log_p.h>
#include <pmr_0/python_package.h>
#include <pmr_0/text_lines.h>
#include <pmr_0/utf8_file.h>

#include <QLoggingCategory>

#include <algorithm>
#include <functional>
#include <map>

namespace pmr_0 {

namespace rt = python_runtime;
using logging::Logger;
using rt::PyRef;

namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_0.log")

constexpr char MASK_ALL[] = "*"; // exc_args or exc_kwargs: every one

} // namespace

// --- Log formats ---------------------------------------------------------------------------------

LogFormatterElided::LogFormatterElided(std::optional<std::string> fmt,
                                       std::optional<std::string> datefmt)
    : Formatter(std::move(fmt), std::move(datefmt))
{}

std::string LogFormatterElided::format(const logging::LogRecord &record) const
{
    logging::LogRecord copy = record;
    // Elided as it is shown: bytes that are no UTF-8 as replacement characters.
    if (invalid_utf8_at(copy.name) != std::string_view::npos)
        copy.name = readable_utf8(copy.name);
    // Counted after the replacement above, so the limit applies to the characters that are shown.
    // A name of exactly 23 code points stays whole.
    if (code_point_count(copy.name) > SIZE_NAME_MAX) {
        // With a limit of 23 and L = 1, S1 is (23 - 1) / 2 = 11 and S2 is 23 - 1 - 11 = 11, so 11
        // + 1 + 11 fills the column exactly. S2 is the remainder, so an odd split still adds up to
        // the limit.
        constexpr std::size_t S1 = (SIZE_NAME_MAX - L) / 2;
        constexpr std::size_t S2 = SIZE_NAME_MAX - L - S1;
        std::string elided(first_code_points(copy.name, S1));
        elided.append(E).append(last_code_points(copy.name, S2));
        copy.name = std::move(elided);
    }
    // Cut by code point, not by byte, so a multi-byte first character stays whole. "INFO" gives
    // "I", and a level without a name, such as "Level 15", gives "L".
    copy.levelname = copy.levelname.empty() ? std::string("?")
                                            : std::string(first_code_points(copy.levelname, 1));
    return Formatter::format(copy);
}

// --- Logger tree ---------------------------------------------------------------------------------

LoggerNode logger_tree()
{
    const logging::RegistrySnapshot snapshot;
    const std::vector<logging::RegistryEntry> &entries = snapshot.entries();
    // The children of each entry by position, the root's last. The entries are sorted, and a
    // parent prefix, registered with every name below it, sorts before them.
    std::vector<std::vector<std::size_t>> children(entries.size() + 1);
    // The keys are views into the names held by the snapshot, which therefore has to outlive this
    // map.
    std::map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        position.emplace(entries[i].name, i);
        const std::string_view prefix = logging::parent_prefix(entries[i].name);
        // The slot past the last entry stands for the root. For the entries "a", "a.b" and "c",
        // children[0] is {1} and children[3] is {0, 2}. Position.at() relies on the parent having
        // been added in an earlier round; it throws if the order is broken.
        children[prefix.empty() ? entries.size() : position.at(prefix)].push_back(i);
    }
    // A std::function because the lambda calls itself by name. Children are visited in the order
    // they were pushed, which keeps them sorted by name.
    const std::function<LoggerNode(std::size_t)> node = [&](std::size_t i) {
        LoggerNode made = i == entries.size() ? LoggerNode{"", logging::root_logger(), {}}
                                              : LoggerNode{entries[i].name, entries[i].logger, {}};
        made.children.reserve(children[i].size());
        for (const std::size_t child : children[i])
            made.children.push_back(node(child));
        return made;
    };
    return node(entries.size());
}

std::vector<std::string> logger_names()
{
    const logging::RegistrySnapshot snapshot;
    std::vector<std::string> names;
    names.reserve(snapshot.entries().size());
    for (const logging::RegistryEntry &entry : snapshot.entries())
        names.push_back(entry.name);
    return names;
}

bool logger_exists(std::string_view loggerName)
{
    // Builds a whole snapshot for one lookup; for many names, one shared snapshot is cheaper. The
    // root logger has no entry, so it is not found through its own category.
    return logging::RegistrySnapshot().find(loggerName) != nullptr;
}

// Works in two passes: matching names are gathered from a snapshot, then turned into loggers. The
// second pass can add to the registry, since get_logger() makes a category for a name it does not
// own yet.
std::vector<Logger> logger_children(const std::optional<Logger> &logger)
{
    if (!logger)
        return {};
    const auto dots = [](std::string_view name) {
        return std::count(name.begin(), name.end(), '.');
    };
    std::vector<std::string> names;
    {
        const logging::RegistrySnapshot snapshot;
        const std::string parent = logger->is_root() ? std::string() : logger->name() + ".";
        // The trailing dot is part of the count. For "a.b" the prefix "a.b." has 2 dots, as has
        // the child "a.b.c", while "a.b.c.d" has 3 and is left out. The dot also keeps "a.bc" from
        // matching. Under the root, ".a" has one dot and is not listed, although logger_tree()
        // hangs it there.
        const auto depth = logger->is_root() ? 0 : dots(parent);
        for (const logging::RegistryEntry &entry : snapshot.entries())
            if (std::string_view(entry.name).starts_with(parent) && dots(entry.name) == depth)
                names.push_back(entry.name);
    }
    std::vector<Logger> loggers;
    loggers.reserve(names.size());
    for (const std::string &name : names)
        loggers.push_back(logging::get_logger(name));
    return loggers;
}

std::vector<Logger> logger_trace(const std::optional<Logger> &logger)
{
    if (!logger)
        return {};
    const logging::RegistrySnapshot snapshot;
    std::vector<Logger> chain{*logger};
    // Placeholders are skipped by parent(), and the walk ends after the root logger, which has no
    // parent. If "a.b" is a placeholder and "a" a logger, "a.b.c" yields "a.b.c", "a", root, which
    // is then reversed.
    for (std::optional<Logger> parent = snapshot.parent(*logger); parent;
         parent = snapshot.parent(*parent))
        chain.push_back(*parent);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// --- The interpreter's side ----------------------------------------------------------------------

void log_thread_stacks()
{
    // Declared first so that it is released last: the Python references below are dropped while
    // the lock is still held.
    const rt::GilLock lock;
    const PyRef function = rt::check(
        PyObject_GetAttrString(python_package::module("pmr_0.log").get(), "log_thread_stacks"));
    rt::check(PyObject_CallNoArgs(function.get()));
}

LogWrapCall::LogWrapCall(Logger logger, int level, LogWrapCallOptions options)
    : _logger(logger)
    , _level(level)
    , _options(std::move(options))
{}

PyRef LogWrapCall::operator()(const PyRef &function) const
{
    const auto flag = [](bool value) { return PyRef::borrow(value ? Py_True : Py_False); };
    // Gives either the text "*" or a list of the items; when `all` is set, the items are ignored.
    // PyList_Append takes a reference of its own, so the temporary from item_of may be released
    // right after it.
    const auto masked = [](bool all, const auto &items, const auto &item_of) {
        if (all)
            return rt::str_from_utf8(MASK_ALL);
        PyRef list = rt::check(PyList_New(0));
        for (const auto &item : items)
            rt::check_status(PyList_Append(list.get(), item_of(item).get()));
        return list;
    };
    const PyRef type =
        rt::check(PyObject_GetAttrString(python_package::module("pmr_0.log").get(), "LogWrapCall"));
    const PyRef logger = python_package::python_logger(_logger);
    const PyRef level = rt::check(PyLong_FromLong(_level));
    const PyRef args = rt::check(PyTuple_Pack(2, logger.get(), level.get()));
    const PyRef kwargs = rt::check(PyDict_New());
    // The keys are passed as keyword arguments, so they must match the parameter names of the
    // Python LogWrapCall.
    const std::pair<const char *, PyRef> options[] = {
        {"show_time", flag(_options.show_time)},
        {"show_thread", flag(_options.show_thread)},
        {"exc_args", masked(_options.exc_args_all, _options.exc_args,
                            [](long long i) { return rt::check(PyLong_FromLongLong(i)); })},
        {"exc_kwargs", masked(_options.exc_kwargs_all, _options.exc_kwargs,
                              [](const std::string &name) { return rt::str_from_utf8(name); })},
        {"exc_return", flag(_options.exc_return)},
    };
    for (const auto &[key, value] : options)
        rt::check_status(PyDict_SetItemString(kwargs.get(), key, value.get()));
    // Two steps, as with a Python decorator that takes arguments: the first call makes the tracer
    // from the settings, the second applies it to the function. A new tracer is made for each
    // wrapped function.
    const PyRef tracer = rt::check(PyObject_Call(type.get(), args.get(), kwargs.get()));
    return rt::check(PyObject_CallOneArg(tracer.get(), function.get()));
}

namespace detail {

rt::ModuleNames log_python_names()
{
    return {{"_LOGGER", python_package::python_logger(Logger(LOGGER()))}};
}

} // namespace detail

} // namespace pmr_0
