/*
 * Keeps a zoom percent in a small JSON file and hands it to Qt through an environment variable,
 * which Qt reads while the application object is made, so a new choice can only show in the next
 * process. At start-up the stored percent becomes a factor text that goes into the environment and
 * is also remembered. The menu later compares the two to tell its own value from the user's, and
 * greys out its entries when the user's rules. Reading falls back to a default where saving
 * throws, and the menu's slot turns such a throw into a log line and a message box.
 */
#include <pmr_dui/interface_zoom.h>

#include <pmr_dui/util_p.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>

#include <QAction>
#include <QActionGroup>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/stat.h>
#endif

namespace pmr_dui {
namespace interface_zoom {
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.interface_zoom")
}

namespace {

constexpr char _SETTINGS_FILE_NAME[] = "interface.json";
constexpr char _ZOOM_KEY[] = "zoom_percent";
constexpr int _DEFAULT_PERCENT = 100;
constexpr char MENU_TITLE[] = "Interface zoom";
constexpr char NOTE_OVERRIDDEN[] = "QT_SCALE_FACTOR is set and wins";
constexpr char NOTE_RESTART[] = "Takes effect after a restart";

// The text this module put into QT_SCALE_FACTOR in this process.
std::optional<QByteArray> _applied_scale_factor;

QString _settings_file(const QString &config_dir)
{
    return QDir(config_dir).filePath(QString::fromLatin1(_SETTINGS_FILE_NAME));
}

// Reads the settings file's percent member into `member`; false with the reason in `error`
// when the file cannot be read or parsed, or lacks the member.
bool read_zoom_member(const QString &path, nlohmann::json &member, QString &error)
{
    QFile file(path);
    if (QFileInfo(path).isDir()) {
        error = QStringLiteral("%1 is a folder").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    // readAll returns whatever it got and signals no failure itself, so a read that broke off
    // shows only in error().
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = file.errorString();
        return false;
    }
    // The JSON parser would skip a byte-order mark; the file format has none.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        error = QStringLiteral("the file starts with a byte-order mark");
        return false;
    }
    // Strict: invalid UTF-8, trailing text, comments, NaN and the like are parse errors.
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const nlohmann::json::exception &parse_error) {
        error = QString::fromUtf8(parse_error.what());
        return false;
    }
    if (!document.is_object()) {
        error = QStringLiteral("the top-level value is not an object");
        return false;
    }
    const auto found = document.find(_ZOOM_KEY);
    if (found == document.end()) {
        error = QStringLiteral("no member \"%1\"").arg(QString::fromLatin1(_ZOOM_KEY));
        return false;
    }
    // Any JSON type passes here; the caller checks type and range. On every false return `member`
    // is left untouched.
    member = *found;
    return true;
}

// True when the variable holds something other than what apply_interface_zoom() wrote. With "1.25"
// applied and still in place this is false; with "1.25" exported beforehand nothing was
// remembered, so it is true although the text is the same.
bool _set_by_user()
{
    if (!qEnvironmentVariableIsSet(INTERFACE_ZOOM_ENV_VAR))
        return false;
    return !_applied_scale_factor || qgetenv(INTERFACE_ZOOM_ENV_VAR) != *_applied_scale_factor;
}

// The percent as a factor without trailing zeros: 125 -> "1.25", 130 -> "1.3", 200 -> "2".
QByteArray factor_text(int percent)
{
    QByteArray text = QByteArray::number(percent / 100);
    int hundredths = percent % 100;
    if (hundredths == 0)
        return text;
    text += '.';
    // The tens digit is written even when it is 0, as the place value needs it: 105 gives "1.05".
    // Only a zero in the last place is dropped.
    text += char('0' + hundredths / 10);
    if (hundredths % 10 != 0)
        text += char('0' + hundredths % 10);
    return text;
}

// Whether the settings file is simply not there, the normal first start. A plain file in the
// way of the folder or of one of its parents is not that: reading then fails and is reported.
bool _file_missing(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st
    {};
    // Only ENOENT counts as missing. A plain file used as a folder in the path gives ENOTDIR, so
    // the result is false and the later open reports the problem.
    return ::stat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT;
#else
    if (QFileInfo::exists(path))
        return false;
    // The nearest ancestor that exists must be a folder.
    QString dir = QFileInfo(path).absolutePath();
    while (!QFileInfo::exists(dir)) {
        const QString parent = QFileInfo(dir).absolutePath();
        // The root is its own parent; without this test the loop would not end when no ancestor
        // exists, as with an absent drive.
        if (parent == dir)
            return true;
        dir = parent;
    }
    return QFileInfo(dir).isDir();
#endif
}

QMenu *_view_menu(QMainWindow *window)
{
    QMenuBar *bar = window->menuBar();
    if (QMenu *view = detail::find_bar_menu(bar, QLatin1String("View")))
        return view;
    // The bar is made the parent because adding a menu to a bar does not transfer ownership.
    auto *menu = new QMenu(QStringLiteral("&View"), bar);
    const QList<QAction *> actions = bar->actions();
    auto help = std::find_if(actions.begin(), actions.end(), [](QAction *action) {
        return detail::has_menu_title(action, QLatin1String("Help"));
    });
    if (help != actions.end())
        bar->insertMenu(*help, menu);
    else
        bar->addMenu(menu);
    return menu;
}

void _on_zoom_chosen(QMainWindow *window, const QString &config_dir, int percent)
{
    // The slot is the boundary: tell the user instead of letting the error leave it.
    std::optional<QString> failure;
    // The handler gets a null pointer for something thrown that is no std::exception. `failure`
    // stays empty on success, which is what the code below tests.
    pmr_0::guarded(pmr_0::GuardReport::custom([&failure](const std::exception *error) {
                       failure = error ? QString::fromUtf8(error->what())
                                       : QStringLiteral("unknown exception");
                   }),
                   [&] { save_interface_zoom_percent(config_dir, percent); });
    if (failure) {
        qCWarning(interface_zoom::LOGGER).noquote()
            << "cannot save the interface zoom:" << *failure;
        QMessageBox::warning(window, QString::fromLatin1(MENU_TITLE),
                             QStringLiteral("Cannot save the interface zoom: %1").arg(*failure));
        return;
    }
    QMessageBox::information(
        window, QString::fromLatin1(MENU_TITLE),
        QStringLiteral("Interface zoom %1 % takes effect after a restart.").arg(percent));
}

} // namespace

int load_interface_zoom_percent(const QString &config_dir)
{
    const QString path = _settings_file(config_dir);
    if (_file_missing(path))
        return _DEFAULT_PERCENT;
    nlohmann::json value;
    QString error;
    if (!read_zoom_member(path, value, error)) {
        qCWarning(interface_zoom::LOGGER).noquote()
            << QStringLiteral("interface zoom setting in %1 unreadable, using %2\n%3")
                   .arg(config_dir, QString::number(_DEFAULT_PERCENT), error);
        return _DEFAULT_PERCENT;
    }
    const int low = INTERFACE_ZOOM_PERCENTS.front();
    const int high = INTERFACE_ZOOM_PERCENTS.back();
    // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
    // branches. Each compares in 64 bits before narrowing to int: 4294967396 would otherwise wrap
    // to 100 and pass as valid.
    if (value.is_number_unsigned()) {
        const auto percent = value.get<std::uint64_t>();
        return percent >= std::uint64_t(low) && percent <= std::uint64_t(high) ? int(percent)
                                                                               : _DEFAULT_PERCENT;
    }
    if (value.is_number_integer()) {
        const auto percent = value.get<std::int64_t>();
        return percent >= low && percent <= high ? int(percent) : _DEFAULT_PERCENT;
    }
    // Text, booleans and fractions end here without a warning; even 125.0 is a floating-point
    // value to the parser and gives 100.
    return _DEFAULT_PERCENT;
}

void save_interface_zoom_percent(const QString &config_dir, int percent)
{
    // Checked before the folder is created, so a refused percent leaves the disk untouched.
    // Loading is more lenient: a hand-written 137 is accepted and applied as "1.37", but cannot be
    // saved from here.
    if (std::find(INTERFACE_ZOOM_PERCENTS.begin(), INTERFACE_ZOOM_PERCENTS.end(), percent) ==
        INTERFACE_ZOOM_PERCENTS.end())
        throw pmr_0::ValueError("zoom must be one of (100, 125, 150, 175, 200), got " +
                                std::to_string(percent));
    if (!QDir().mkpath(config_dir))
        throw pmr_0::IoError("cannot create the folder " + config_dir.toStdString());
    const QString path = _settings_file(config_dir);
    const QByteArray text =
        "{\"" + QByteArray(_ZOOM_KEY) + "\": " + QByteArray::number(percent) + "}";
    // The text goes to a temporary file that commit() renames over the old one. If any step fails,
    // the chain stops and the previous settings stay in place. A failed write returns -1, which
    // differs from the size too.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw pmr_0::IoError("cannot write " + path.toStdString() + ": " +
                             file.errorString().toStdString());
}

std::optional<int> apply_interface_zoom(const QString &config_dir)
{
    if (qEnvironmentVariableIsSet(INTERFACE_ZOOM_ENV_VAR))
        return std::nullopt;
    const int percent = load_interface_zoom_percent(config_dir);
    if (percent == _DEFAULT_PERCENT)
        return std::nullopt;
    // Remembered before it is exported, so that _set_by_user() can recognise the value as this
    // module's own.
    _applied_scale_factor = factor_text(percent);
    qputenv(INTERFACE_ZOOM_ENV_VAR, *_applied_scale_factor);
    return percent;
}

QMenu *add_interface_zoom_menu(QMainWindow *window, const QString &config_dir, QMenu *parent_menu)
{
    // An explicit parent menu wins over the window, which may then be null.
    QMenu *target = parent_menu ? parent_menu : (window ? _view_menu(window) : nullptr);
    if (!target) {
        qCWarning(interface_zoom::LOGGER) << "add_interface_zoom_menu needs a window or a menu";
        return nullptr;
    }
    QMenu *submenu = target->addMenu(QString::fromLatin1(MENU_TITLE));
    // An action group is exclusive by default, so checking one entry unchecks the others.
    auto *group = new QActionGroup(submenu);
    const bool overridden = _set_by_user();
    // This is the stored percent, not the one in force: after a choice the two differ until the
    // restart. A stored value between the steps, such as 137, leaves every entry unchecked.
    const int current = load_interface_zoom_percent(config_dir);
    // With a parent menu from elsewhere the submenu can outlive the window. The weak pointer then
    // turns null and the message boxes simply have no parent.
    const QPointer<QMainWindow> owner(window);
    for (int percent : INTERFACE_ZOOM_PERCENTS) {
        QAction *entry = submenu->addAction(QStringLiteral("%1 %").arg(percent));
        group->addAction(entry);
        entry->setCheckable(true);
        entry->setChecked(percent == current);
        entry->setEnabled(!overridden);
        // triggered fires on a user's choice but not on setChecked(), so marking the current entry
        // saves nothing. The submenu as context ends the connection when it is destroyed.
        QObject::connect(entry, &QAction::triggered, submenu, [owner, config_dir, percent] {
            _on_zoom_chosen(owner, config_dir, percent);
        });
    }
    submenu->addSeparator();
    QAction *note =
        submenu->addAction(QString::fromLatin1(overridden ? NOTE_OVERRIDDEN : NOTE_RESTART));
    // A disabled action serves as a plain line of text in the menu.
    note->setEnabled(false);
    return submenu;
}

} // namespace pmr_dui
