#include <pmr_0/logging.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/text_lines.h>
#include <pmr_0/utf8_file.h>

#include <QMessageLogContext>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <utility>

namespace pmr_0::logging {

namespace {

constexpr char ROOT_NAME[] = "root";
// The name Qt gives its default category and the messages without one.
constexpr char QT_DEFAULT_CATEGORY_NAME[] = "default";
constexpr char DEFAULT_FORMAT[] = "%(message)s";
constexpr char DEFAULT_TIME_FORMAT[] = "%Y-%m-%d %H:%M:%S";

struct NamedLevel
{
    int level;
    const char *name;
};
constexpr NamedLevel LEVEL_NAMES[] = {
    {DEBUG, "DEBUG"}, {INFO, "INFO"},         {WARNING, "WARNING"},
    {ERROR, "ERROR"}, {CRITICAL, "CRITICAL"},
};

// --- The registry ------------------------------------------------------------------------------

// A category that get_logger() made; it keeps the text its name points into.
struct OwnedCategory
{
    explicit OwnedCategory(std::string category_name)
        : name(std::move(category_name))
        , category(name.c_str(), QtWarningMsg)
    {}

    const std::string name;
    QLoggingCategory category;
};

struct LiveCategory
{
    const QLoggingCategory *category;
    std::string name;
};

// What the registry shows: the categories of get_logger() and the live ones that are not hidden.
// The registry has one layer, and one more for each FreshRegistry.
struct Layer
{
    std::map<std::string, std::unique_ptr<OwnedCategory>, std::less<>> owned;
    std::set<std::pair<const QLoggingCategory *, std::string>> hidden;
};

struct Registry
{
    std::mutex mutex; // guards the layers; never held while a category is made or destroyed
    std::vector<std::unique_ptr<Layer>> layers;
};

// Never destroyed: loggers of get_logger() may be used until the process ends.
Registry &registry()
{
    static Registry *const instance = [] {
        auto *made = new Registry;
        made->layers.push_back(std::make_unique<Layer>());
        return made;
    }();
    return *instance;
}

// Where collect_filter() records, while a snapshot is taken. Qt runs the filter with its
// registry lock held, which orders these accesses.
std::atomic<std::vector<LiveCategory> *> g_collecting{nullptr};
std::mutex g_snapshot_mutex; // one snapshot at a time

// Runs with Qt's registry lock held: it copies and makes no category.
void collect_filter(QLoggingCategory *category)
{
    if (std::vector<LiveCategory> *live = g_collecting.load(std::memory_order_relaxed))
        live->push_back({category, category->categoryName()});
}

// Every category that exists now, but the root. Qt runs a newly installed filter over every
// category: the recording one first, then the one that was installed, which so decides again.
std::vector<LiveCategory> live_categories()
{
    // Made, when it is not yet, before Qt's lock is taken below.
    const QLoggingCategory *const root = QLoggingCategory::defaultCategory();
    std::vector<LiveCategory> live;
    {
        const std::lock_guard one_at_a_time(g_snapshot_mutex);
        g_collecting.store(&live, std::memory_order_relaxed);
        const QLoggingCategory::CategoryFilter installed =
            QLoggingCategory::installFilter(&collect_filter);
        QLoggingCategory::installFilter(installed);
        g_collecting.store(nullptr, std::memory_order_relaxed);
    }
    std::erase_if(live, [root](const LiveCategory &c) { return c.category == root; });
    return live;
}

// --- Records of the facility's messages -----------------------------------------------------

// The exact level of the message that Logger::_write hands to Qt in this thread.
struct Pending
{
    const char *category;
    int level;
};
thread_local const Pending *t_pending = nullptr;

std::mutex g_handlers_mutex;
std::vector<std::shared_ptr<Handler>> g_handlers;
QtMessageHandler g_handler_before = nullptr;

// Whether a message of the category named `category` is one of the root logger: Qt names its
// default category and the messages without a category "default", but a category of
// get_logger("default") is a logger of its own.
bool is_root_category(const char *category)
{
    if (!category)
        return true;
    if (std::strcmp(category, QT_DEFAULT_CATEGORY_NAME) != 0)
        return false;
    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    return std::none_of(r.layers.begin(), r.layers.end(), [category](const auto &layer) {
        const auto found = layer->owned.find(QT_DEFAULT_CATEGORY_NAME);
        return found != layer->owned.end() && found->second->name.c_str() == category;
    });
}

// A category's name as UTF-8 text: each byte that is no part of UTF-8 shown as U+FFFD, so that
// lines stay UTF-8 and a name column keeps its width.
std::string readable(const char *name)
{
    return readable_utf8(name);
}

// Qt's message handler. Nothing may leave Qt's message output: a message that cannot be handed
// on (no memory) is lost.
void dispatch(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Qt's message output is called from destructors (QDebug's), which an unwind may not leave.
    const CancellationHeldOff held_off;
    guarded(GuardReport::silent(), [&] {
        std::vector<std::shared_ptr<Handler>> handlers;
        {
            const std::lock_guard lock(g_handlers_mutex);
            handlers = g_handlers;
        }
        if (handlers.empty())
            return;
        LogRecord record;
        record.created = std::chrono::system_clock::now();
        const char *category = context.category;
        record.name = is_root_category(category) ? std::string(ROOT_NAME) : readable(category);
        record.levelno = level_of(type);
        if (t_pending && t_pending->category == category) {
            record.levelno = t_pending->level;
            t_pending = nullptr; // a message that a handler logs has a level of its own
        }
        record.levelname = level_name(record.levelno);
        record.msg = message.toStdString();
        for (const std::shared_ptr<Handler> &handler : handlers)
            handler->handle(record);
    });
}

std::shared_ptr<const Formatter> default_formatter()
{
    static const auto formatter = std::make_shared<const Formatter>();
    return formatter;
}

// --- %-formatting ------------------------------------------------------------------------------

// A value while it is formatted.
using Value = std::variant<std::string_view, long long, double>;

struct Spec
{
    bool left = false;  // "-"
    bool zero = false;  // "0"
    bool plus = false;  // "+"
    bool space = false; // " "
    bool alt = false;   // "#"
    int width = -1;
    int precision = -1;
    char type = 's';
};

int digits_at(std::string_view text, std::size_t &i)
{
    int number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        number = std::min(number * 10 + (text[i] - '0'), 1 << 20);
        ++i;
    }
    return number;
}

// The flags, width, precision and type of a field, from `i` on (after "%" or the key); moves
// `i` past them.
Spec spec_at(std::string_view text, std::size_t &i)
{
    Spec spec;
    for (; i < text.size(); ++i) {
        const char flag = text[i];
        if (flag == '-')
            spec.left = true;
        else if (flag == '0')
            spec.zero = true;
        else if (flag == '+')
            spec.plus = true;
        else if (flag == ' ')
            spec.space = true;
        else if (flag == '#')
            spec.alt = true;
        else
            break;
    }
    if (i < text.size() && text[i] >= '1' && text[i] <= '9')
        spec.width = digits_at(text, i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        spec.precision = digits_at(text, i);
    }
    if (i >= text.size())
        throw ValueError("incomplete format");
    const char type = text[i];
    if (type != 's' && type != 'd' && type != 'f') {
        char code[8];
        std::snprintf(code, sizeof code, "%#x", static_cast<unsigned char>(type));
        throw ValueError("unsupported format character '" + std::string(1, type) + "' (" + code +
                         ") at index " + std::to_string(i));
    }
    spec.type = type;
    ++i;
    return spec;
}

// The text str() gives for a float: the shortest that reads back, positional for decimal
// exponents from -4 to 15 (with ".0" when it has no fraction), else with an exponent.
std::string float_text(double x)
{
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto scientific =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(scientific.ptr - buffer));
    int exponent = 0;
    const std::size_t e = text.find('e');
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exponent);
    if (exponent < -4 || exponent >= 16)
        return std::string(text);
    const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
    std::string positional(buffer, fixed.ptr);
    if (positional.find('.') == std::string::npos)
        positional += ".0";
    return positional;
}

// Appends `sign` and `digits` padded to the width: blanks before or after, or zeros between.
void append_number(std::string &out, std::string_view sign, std::string_view digits,
                   const Spec &spec, bool zero_allowed)
{
    const std::size_t length = sign.size() + digits.size();
    const std::size_t pad =
        spec.width > 0 && static_cast<std::size_t>(spec.width) > length ? spec.width - length : 0;
    if (spec.left) {
        out.append(sign).append(digits).append(pad, ' ');
    } else if (spec.zero && zero_allowed) {
        out.append(sign).append(pad, '0').append(digits);
    } else {
        out.append(pad, ' ').append(sign).append(digits);
    }
}

std::string_view sign_of(bool negative, const Spec &spec)
{
    return negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
}

[[noreturn]] void throw_not_a_number(const Spec &spec)
{
    throw ValueError(spec.type == 'd' ? "%d format: a real number is required, not str"
                                      : "must be real number, not str");
}

void append_value(std::string &out, const Value &value, const Spec &spec)
{
    if (spec.type == 's') {
        std::string number;
        std::string_view text;
        if (const auto *s = std::get_if<std::string_view>(&value))
            text = *s;
        else if (const auto *n = std::get_if<long long>(&value))
            text = number = std::to_string(*n);
        else
            text = number = float_text(std::get<double>(value));
        if (spec.precision >= 0)
            text = first_code_points(text, static_cast<std::size_t>(spec.precision));
        const std::size_t length = code_point_count(text);
        const std::size_t pad = spec.width > 0 && static_cast<std::size_t>(spec.width) > length
                                    ? spec.width - length
                                    : 0;
        if (spec.left)
            out.append(text).append(pad, ' ');
        else
            out.append(pad, ' ').append(text);
        return;
    }
    if (std::holds_alternative<std::string_view>(value))
        throw_not_a_number(spec);
    char buffer[400];
    if (spec.type == 'd') {
        std::string digits;
        bool negative = false;
        if (const auto *n = std::get_if<long long>(&value)) {
            negative = *n < 0;
            // Through unsigned: the magnitude of the smallest value has no signed form.
            const unsigned long long magnitude =
                negative ? 0ull - static_cast<unsigned long long>(*n) : *n;
            digits = std::to_string(magnitude);
        } else {
            const double x = std::get<double>(value);
            if (!std::isfinite(x))
                throw ValueError(std::isnan(x) ? "cannot convert float NaN to integer"
                                               : "cannot convert float infinity to integer");
            const double whole = std::trunc(x);
            negative = whole < 0;
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(whole),
                                           std::chars_format::fixed, 0);
            digits.assign(buffer, end.ptr);
        }
        if (spec.precision > 0 && static_cast<std::size_t>(spec.precision) > digits.size())
            digits.insert(0, spec.precision - digits.size(), '0');
        append_number(out, sign_of(negative, spec), digits, spec, true);
        return;
    }
    const double x = std::holds_alternative<long long>(value)
                         ? static_cast<double>(std::get<long long>(value))
                         : std::get<double>(value);
    const int precision = spec.precision >= 0 ? std::min(spec.precision, 60) : 6;
    std::string digits;
    if (std::isnan(x)) {
        digits = "nan";
    } else if (std::isinf(x)) {
        digits = "inf";
    } else {
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x),
                                       std::chars_format::fixed, precision);
        digits.assign(buffer, end.ptr);
        if (spec.alt && precision == 0)
            digits += '.';
    }
    append_number(out, sign_of(std::signbit(x) && !std::isnan(x), spec), digits, spec,
                  std::isfinite(x));
}

Value value_of(const LogArgument &argument)
{
    return std::visit([](const auto &v) -> Value { return v; }, argument);
}

// Walks the %-format `text`: `literal` gets each piece of plain text ("%%" as "%"), `field` each
// field, with its key when it has one.
template<class Literal, class Field>
void scan_format(std::string_view text, Literal &&literal, Field &&field)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t percent = text.find('%', i);
        literal(text.substr(i, percent - i));
        if (percent == std::string_view::npos)
            break;
        i = percent + 1;
        if (i < text.size() && text[i] == '%') {
            literal("%");
            ++i;
            continue;
        }
        std::optional<std::string_view> key;
        if (i < text.size() && text[i] == '(') {
            const std::size_t close = text.find(')', i);
            if (close == std::string_view::npos)
                throw ValueError("incomplete format key");
            key = text.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        const Spec spec = spec_at(text, i);
        field(key, spec);
    }
}

// `message` % `arguments`: each field takes the next argument.
std::string merge_arguments(std::string_view message, const std::vector<LogArgument> &arguments)
{
    std::string out;
    std::size_t next = 0;
    scan_format(
        message, [&](std::string_view text) { out.append(text); },
        [&](const std::optional<std::string_view> &key, const Spec &spec) {
            if (key)
                throw ValueError("format requires a mapping");
            if (next >= arguments.size())
                throw ValueError("not enough arguments for format string");
            append_value(out, value_of(arguments[next++]), spec);
        });
    if (next < arguments.size())
        throw ValueError("not all arguments converted during string formatting");
    return out;
}

std::string strftime_text(const std::string &format, const std::tm &time)
{
    // strftime gives 0 both for an empty result and for one that does not fit.
    for (std::size_t size = 1024;; size *= 2) {
        std::string out(size, '\0');
        const std::size_t length = std::strftime(out.data(), size, format.c_str(), &time);
        if (length > 0 || size >= 256 * format.size()) {
            out.resize(length);
            return out;
        }
    }
}

} // namespace

// --- Levels --------------------------------------------------------------------------------------

std::string level_name(int level)
{
    for (const NamedLevel &named : LEVEL_NAMES)
        if (named.level == level)
            return named.name;
    return "Level " + std::to_string(level);
}

std::optional<int> level_number(std::string_view name)
{
    for (const NamedLevel &named : LEVEL_NAMES)
        if (name == named.name)
            return named.level;
    return std::nullopt;
}

int level_of(QtMsgType type) noexcept
{
    switch (type) {
    case QtDebugMsg:
        return DEBUG;
    case QtInfoMsg:
        return INFO;
    case QtWarningMsg:
        return WARNING;
    case QtCriticalMsg:
        return ERROR;
    case QtFatalMsg:
        break;
    }
    return CRITICAL;
}

// --- Loggers -------------------------------------------------------------------------------------

bool Logger::is_root() const noexcept
{
    return _category == QLoggingCategory::defaultCategory();
}

std::string Logger::name() const
{
    return is_root() ? ROOT_NAME : _category->categoryName();
}

void Logger::_write(int level, const QString &text) const
{
    const char *category = _category->categoryName();
    const Pending pending{category, level};
    const auto restore =
        qScopeGuard([outer = std::exchange(t_pending, &pending)] { t_pending = outer; });
    qt_message_output(msg_type_of(level), QMessageLogContext(nullptr, 0, nullptr, category), text);
}

Logger root_logger()
{
    return Logger(*QLoggingCategory::defaultCategory());
}

Logger get_logger(std::string_view name)
{
    if (name.empty())
        return root_logger();
    Registry &r = registry();
    {
        const std::lock_guard lock(r.mutex);
        const auto &owned = r.layers.back()->owned;
        if (const auto found = owned.find(name); found != owned.end())
            return Logger(found->second->category);
    }
    // Made without the registry's lock: Qt runs the installed category filters over it.
    auto made = std::make_unique<OwnedCategory>(std::string(name));
    std::unique_ptr<OwnedCategory> unused; // another thread's came first; destroyed after the lock
    const std::lock_guard lock(r.mutex);
    const auto [entry, inserted] = r.layers.back()->owned.try_emplace(std::string(name));
    if (inserted)
        entry->second = std::move(made);
    else
        unused = std::move(made);
    return Logger(entry->second->category);
}

// --- The registry's views ------------------------------------------------------------------------

std::string_view parent_prefix(std::string_view name)
{
    if (name.size() < 2)
        return {};
    const std::size_t dot = name.rfind('.', name.size() - 2);
    return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

RegistrySnapshot::RegistrySnapshot()
{
    const std::vector<LiveCategory> live = live_categories();
    std::map<std::string, std::optional<Logger>, std::less<>> entries;
    {
        Registry &r = registry();
        const std::lock_guard lock(r.mutex);
        const Layer &layer = *r.layers.back();
        for (const LiveCategory &c : live)
            if (!layer.hidden.contains({c.category, c.name}))
                entries.try_emplace(c.name, Logger(*c.category));
        for (const auto &[name, owned] : layer.owned)
            entries.insert_or_assign(name, Logger(owned->category));
    }
    std::vector<std::string> placeholders;
    for (const auto &entry : entries)
        for (std::string_view prefix = parent_prefix(entry.first); !prefix.empty();
             prefix = parent_prefix(prefix))
            if (!entries.contains(prefix))
                placeholders.emplace_back(prefix);
    for (std::string &name : placeholders)
        entries.try_emplace(std::move(name), std::nullopt);

    _entries.reserve(entries.size());
    for (auto &[name, logger] : entries)
        _entries.push_back({name, logger});
}

const RegistryEntry *RegistrySnapshot::find(std::string_view name) const
{
    const auto found = std::lower_bound(
        _entries.begin(), _entries.end(), name,
        [](const RegistryEntry &entry, std::string_view key) { return entry.name < key; });
    return found != _entries.end() && found->name == name ? &*found : nullptr;
}

std::optional<Logger> RegistrySnapshot::parent(const Logger &logger) const
{
    if (logger.is_root())
        return std::nullopt;
    const std::string name = logger.name();
    for (std::string_view prefix = parent_prefix(name); !prefix.empty();
         prefix = parent_prefix(prefix))
        if (const RegistryEntry *entry = find(prefix); entry && entry->logger)
            return entry->logger;
    return root_logger();
}

namespace detail {

FreshRegistry::FreshRegistry()
{
    auto layer = std::make_unique<Layer>();
    for (LiveCategory &c : live_categories())
        layer->hidden.emplace(c.category, std::move(c.name));
    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    r.layers.push_back(std::move(layer));
}

FreshRegistry::~FreshRegistry()
{
    std::unique_ptr<Layer> ended; // its categories go after the lock
    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    ended = std::move(r.layers.back());
    r.layers.pop_back();
}

} // namespace detail

// --- Formatter -----------------------------------------------------------------------------------

namespace {
enum class Key { NAME, LEVELNAME, LEVELNO, MESSAGE, ASCTIME, CREATED, MSECS };
} // namespace

// Literal text, then a field unless it is the end of the format.
struct Formatter::Field
{
    std::string literal;
    std::optional<Key> key;
    Spec spec;
};

namespace {

struct NamedKey
{
    std::string_view name;
    Key key;
};
constexpr NamedKey KEYS[] = {
    {"name", Key::NAME},       {"levelname", Key::LEVELNAME}, {"levelno", Key::LEVELNO},
    {"message", Key::MESSAGE}, {"asctime", Key::ASCTIME},     {"created", Key::CREATED},
    {"msecs", Key::MSECS},
};

} // namespace

Formatter::Formatter(std::optional<std::string> fmt, std::optional<std::string> datefmt)
    : _fmt(fmt ? std::move(*fmt) : std::string(DEFAULT_FORMAT))
    , _datefmt(std::move(datefmt))
{
    std::string literal;
    scan_format(
        _fmt, [&](std::string_view text) { literal.append(text); },
        [&](const std::optional<std::string_view> &name, const Spec &spec) {
            if (!name)
                throw ValueError("format requires a mapping");
            const auto known = std::find_if(std::begin(KEYS), std::end(KEYS),
                                            [&](const NamedKey &k) { return k.name == *name; });
            if (known == std::end(KEYS))
                throw ValueError("Formatting field not found in record: '" + std::string(*name) +
                                 "'");
            _uses_time = _uses_time || known->key == Key::ASCTIME;
            _fields.push_back({std::move(literal), known->key, spec});
            literal.clear();
        });
    _fields.push_back({std::move(literal), std::nullopt, {}});
}

Formatter::~Formatter() = default;

std::string Formatter::format(const LogRecord &record) const
{
    const std::string merged =
        record.args.empty() ? std::string() : merge_arguments(record.msg, record.args);
    const std::string_view message = record.args.empty() ? std::string_view(record.msg) : merged;

    const auto since_epoch = record.created.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto msecs = std::chrono::floor<std::chrono::milliseconds>(since_epoch - seconds).count();
    std::string asctime;
    if (_uses_time) {
        const std::time_t time = seconds.count();
        std::tm local{};
#ifdef Q_OS_WIN
        localtime_s(&local, &time);
#else
        localtime_r(&time, &local);
#endif
        const bool has_datefmt = _datefmt && !_datefmt->empty();
        asctime = strftime_text(has_datefmt ? *_datefmt : DEFAULT_TIME_FORMAT, local);
        if (!has_datefmt) {
            char fraction[8];
            std::snprintf(fraction, sizeof fraction, ",%03d", static_cast<int>(msecs));
            asctime += fraction;
        }
    }

    std::string line;
    std::string readable_name;
    line.reserve(_fmt.size() + record.name.size() + message.size() + 32);
    for (const Field &field : _fields) {
        line += field.literal;
        if (!field.key)
            continue;
        Value value;
        switch (*field.key) {
        case Key::NAME:
            // A record made elsewhere than by the facility may carry any bytes.
            if (invalid_utf8_at(record.name) != std::string_view::npos) {
                readable_name = readable_utf8(record.name);
                value = std::string_view(readable_name);
            } else {
                value = std::string_view(record.name);
            }
            break;
        case Key::LEVELNAME:
            value = std::string_view(record.levelname);
            break;
        case Key::LEVELNO:
            value = static_cast<long long>(record.levelno);
            break;
        case Key::MESSAGE:
            value = message;
            break;
        case Key::ASCTIME:
            value = std::string_view(asctime);
            break;
        case Key::CREATED:
            value = std::chrono::duration<double>(since_epoch).count();
            break;
        case Key::MSECS:
            value = static_cast<double>(msecs);
            break;
        }
        append_value(line, value, field.spec);
    }
    for (const std::string *extra : {&record.exc_text, &record.stack_info}) {
        if (extra->empty())
            continue;
        if (line.empty() || line.back() != '\n')
            line += '\n';
        line += *extra;
    }
    return line;
}

// --- Handlers ------------------------------------------------------------------------------------

Handler::Handler()
    : _formatter(default_formatter())
{}

Handler::~Handler() = default;

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter)
{
    const std::lock_guard lock(_mutex);
    _formatter = formatter ? std::move(formatter) : default_formatter();
}

void Handler::handle(const LogRecord &record)
{
    const std::lock_guard lock(_mutex);
    try {
        emit(record, _formatter->format(record));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: %s\n", e.what(),
                     record.msg.c_str());
    }
}

StreamHandler::StreamHandler(std::FILE *stream)
    : _stream(stream)
{}

void StreamHandler::emit(const LogRecord &, const std::string &line)
{
    // One write per line: the stream's own lock keeps it whole among other writers too.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).append(1, '\n');
    std::fwrite(text.data(), 1, text.size(), _stream);
    std::fflush(_stream);
}

void add_handler(std::shared_ptr<Handler> handler)
{
    const std::lock_guard lock(g_handlers_mutex);
    if (!handler || std::find(g_handlers.begin(), g_handlers.end(), handler) != g_handlers.end())
        return;
    g_handlers.push_back(std::move(handler));
    if (g_handlers.size() == 1)
        g_handler_before = qInstallMessageHandler(&dispatch);
}

void remove_handler(const std::shared_ptr<Handler> &handler)
{
    const std::lock_guard lock(g_handlers_mutex);
    const auto found = std::find(g_handlers.begin(), g_handlers.end(), handler);
    if (found == g_handlers.end())
        return;
    g_handlers.erase(found);
    if (g_handlers.empty())
        qInstallMessageHandler(std::exchange(g_handler_before, nullptr));
}

} // namespace pmr_0::logging
