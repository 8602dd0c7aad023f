#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/w_debugger.h>

#include <pmr_dui/icon_font.h>
#include <pmr_dui/sort_table_item.h>
#include <pmr_dui/splitter_sizing.h>
#include <pmr_dui/util.h>
#include <pmr_dui/w_code_text.h>
#include <pmr_dui/w_debugger_p.h>
#include <pmr_dui/widget_identify.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScopeGuard>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStringList>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

PMR_DUI_WIDGET_SOURCE(pmr_dui::WidgetDebugger);

namespace pmr_dui {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

namespace {

// The module's logger; it only ever logs warnings.
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.w_debugger")

constexpr char ALREADY_RUNNING[] = "Debugger läuft bereits";
constexpr char STATUS_IDLE[] = "Idle";
constexpr char STATUS_RUNNING[] = "Running";
// %1: the stop reason's text.
constexpr char STATUS_PAUSED[] = "Paused (%1)";
// The stack's Line cell of a frame without a shown line.
constexpr char NO_SHOWN_LINE[] = "-";
// %1, %2, %3: the name, the type name and the value text of a variables row.
constexpr char VALUE_HINT[] = "%1: %2 = %3";
// A stop was asked for, but the run has not ended: the debuggee caught the quit signal, or a
// call that blocks has not returned yet.
constexpr char STATUS_STOP_IGNORED[] = "Stop requested, the debuggee is still running";
// Appended to the outcome when an error of the tracer ended tracing early; %1 its class name.
constexpr char STATUS_TRACING_ENDED[] = " (breakpoints off for the rest of the run after %1 in the "
                                        "tracer)";
// Appended to the outcome when threads that started while the run went on still run at its
// end. They may be the debuggee's own or other code's: the text does not say whose.
constexpr char STATUS_THREAD_LEFT[] =
    " (1 thread that started while the run went on is still running)";
// %1: their number, above 1.
constexpr char STATUS_THREADS_LEFT[] =
    " (%1 threads that started while the run went on are still running)";
// How long a stopped run may take to end before the status says that it goes on.
constexpr int STOP_GRACE_MS = 500;

QString qstring_of(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Where no error may pass on (a slot, an event handler): an error of `operation` becomes one
// warning, and what the operation had not done yet stays undone.
pmr_0::GuardReport failed_report(const char *operation)
{
    return pmr_0::GuardReport::warning(LOGGER,
                                       QString::fromLatin1(operation) + QStringLiteral(" failed"),
                                       QStringLiteral("unknown exception"));
}

// The outcome's text with its first letter in upper case and the others in lower case.
QString outcome_text(Outcome outcome)
{
    const QString text = qstring_of(to_text(outcome));
    return text.left(1).toUpper() + text.mid(1).toLower();
}

} // namespace

// --- the relay -----------------------------------------------------------------------------------

namespace detail {

RelayPtr make_relay()
{
    qRegisterMetaType<std::shared_ptr<const StopState>>();
    qRegisterMetaType<std::shared_ptr<const FinishState>>();
    qRegisterMetaType<std::shared_ptr<const FrameLocals>>();
    return RelayPtr(new DebuggerRelay, [](DebuggerRelay *relay) {
        if (QThread::currentThread() == relay->thread())
            delete relay;
        else
            relay->deleteLater();
    });
}

std::optional<double> _variable_sort_value(const VariableRow &variable, int column)
{
    const auto &[name, type_name, value_text] = variable;
    if (column != VALUE_COLUMN || std::find(NUMERIC_TYPE_NAMES.begin(), NUMERIC_TYPE_NAMES.end(),
                                            type_name) == NUMERIC_TYPE_NAMES.end())
        return std::nullopt;
    const rt::GilLock lock;
    const PyRef number = PyRef::steal(PyFloat_FromString(rt::str_from_utf8(value_text).get()));
    if (!number) {
        PyErr_Clear();
        return std::nullopt;
    }
    return PyFloat_AS_DOUBLE(number.get());
}

} // namespace detail

FrameLocals::~FrameLocals()
{
    if (_locals) {
        const rt::GilLock lock;
        _locals = PyRef();
    }
}

// --- construction and layout ---------------------------------------------------------------------

WidgetDebugger::WidgetDebugger(QWidget *parent)
    : QWidget(parent)
    , _relay(detail::make_relay())
{
    _ui_build();
    _ui_set_paused(false);
    // Records of an earlier run, which come after a new one has started, are dropped.
    connect(_relay.get(), &detail::DebuggerRelay::_thread_stopped, this,
            [this](const std::shared_ptr<const StopState> &state, quint64 run) {
                if (run == _run)
                    _on_stopped(state);
            });
    connect(_relay.get(), &detail::DebuggerRelay::_thread_finished, this,
            [this](const std::shared_ptr<const FinishState> &state, quint64 run) {
                if (run == _run)
                    _on_finished(state);
            });
    // The rows of a frame that was shown before the worker had made them.
    connect(_relay.get(), &detail::DebuggerRelay::_thread_listed, this,
            [this](int frame_index, quint64 run) {
                if (run == _run && paused() && _stack->currentRow() == frame_index)
                    _show_frame(frame_index);
            });
}

// The children go after the fields: nothing they signal while they go may reach the handlers.
// A run that goes on or waits is stopped as the session goes; nothing waits for it.
WidgetDebugger::~WidgetDebugger()
{
    disconnect(_code, nullptr, this, nullptr);
    disconnect(_stack, nullptr, this, nullptr);
    disconnect(_relay.get(), nullptr, this, nullptr);
}

void WidgetDebugger::_ui_build()
{
    auto *layout = new QVBoxLayout(this);
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    // Made inside the splitter, which is its parent in the end: without a parent the editor
    // would show as a window of its own first.
    _code = new WidgetCode(splitter);
    _code->setReadOnly(true);
    connect(_code, &QTextEdit::textChanged, this, &WidgetDebugger::_on_code_text_changed);
    connect(_code, &WidgetCode::save_requested, this, &WidgetDebugger::save_requested);
    _code->read_only_reason = QString::fromUtf8(READ_ONLY_REASON);
    connect(_code, &WidgetCode::breakpoints_changed, this, [this] {
        pmr_0::guarded(failed_report("_on_breakpoints_changed"),
                       [this] { _on_breakpoints_changed(); });
    });
    _splitter = splitter;
    _splitter->addWidget(_code);

    auto *tables = new QSplitter(Qt::Vertical);
    std::unique_ptr<QTableWidget> stack = _ui_table(STACK_HEADERS);
    connect(stack.get(), &QTableWidget::currentCellChanged, this,
            [this](int row, int, int, int) { _show_frame(row); });
    std::unique_ptr<QTableWidget> variables = _ui_table(VARIABLE_HEADERS);
    variables->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    _stack = stack.release();
    tables->addWidget(_stack);
    _variables = variables.release();
    tables->addWidget(_variables);

    auto *side = new QWidget;
    auto *side_layout = new QVBoxLayout(side);
    side_layout->setContentsMargins(0, 0, 0, 0);
    _command_row = _ui_buttons();
    side_layout->addLayout(_command_row);
    side_layout->addWidget(tables);
    _splitter->addWidget(side);
    _splitter->setStretchFactor(0, 3);
    _splitter->setStretchFactor(SIDE_PART_INDEX, 2);
    // The splitter takes the height the status line does not need.
    layout->addWidget(_splitter, 1);

    _status = new QLabel(QString::fromLatin1(STATUS_IDLE));
    layout->addWidget(_status);
}

QHBoxLayout *WidgetDebugger::_ui_buttons()
{
    auto *row = new QHBoxLayout;
    _buttons.clear();
    for (const detail::CommandButton &each : detail::COMMAND_BUTTONS) {
        auto *button = new QPushButton;
        button->setIcon(icon_font::icon(each.code_point, ICON_COLOR));
        button->setIconSize(ICON_SIZE);
        const QString shortcut = QString::fromLatin1(each.shortcut);
        button->setToolTip(
            QStringLiteral("%1 (%2)").arg(QString::fromUtf8(each.tooltip), shortcut));
        button->setShortcut(QKeySequence(shortcut));
        connect(button, &QPushButton::clicked, this, [this, command = each.command] {
            pmr_0::guarded(failed_report("command"), [this, command] { this->command(command); });
        });
        row->addWidget(button);
        _buttons.emplace(each.command, button);
    }
    row->addStretch(1);
    return row;
}

std::unique_ptr<QTableWidget> WidgetDebugger::_ui_table(std::span<const TableColumn> headers)
{
    auto table = std::make_unique<QTableWidget>(0, int(headers.size()));
    QStringList labels;
    for (const TableColumn &column : headers)
        labels.append(QString::fromUtf8(column.label));
    table->setHorizontalHeaderLabels(labels);
    for (int column = 0; column < int(headers.size()); ++column)
        table->horizontalHeaderItem(column)->setToolTip(QString::fromUtf8(headers[column].tooltip));
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    return table;
}

void WidgetDebugger::_set_status(const QString &text)
{
    _status->setText(text);
    Q_EMIT status_changed(text);
}

void WidgetDebugger::_ui_set_paused(bool paused)
{
    for (const auto &[command, button] : _buttons)
        button->setEnabled(paused);
}

void WidgetDebugger::_ui_set_stoppable()
{
    _buttons.at(Command::STOP)->setEnabled(true);
}

void WidgetDebugger::insert_command_widget(int index, QWidget *widget)
{
    _command_row->insertWidget(index, widget);
}

// --- text, source and breakpoints ----------------------------------------------------------------

WidgetDebugger::ContextMenuExtension WidgetDebugger::context_menu_extension() const
{
    return _code->context_menu_extension;
}

void WidgetDebugger::set_context_menu_extension(ContextMenuExtension extension)
{
    _code->context_menu_extension = std::move(extension);
}

QString WidgetDebugger::code_text() const
{
    return _code->toPlainText();
}

void WidgetDebugger::set_editable(bool editable)
{
    _code->setReadOnly(!editable || running());
}

void WidgetDebugger::_set_code_text(const QString &text)
{
    {
        _loading = true;
        const auto loaded = qScopeGuard([this] { _loading = false; });
        _code->setPlainText(text);
    }
    _code->set_current_line(std::nullopt);
    _code->set_error_line(std::nullopt);
}

void WidgetDebugger::_on_code_text_changed()
{
    if (!_loading && !_code->isReadOnly())
        Q_EMIT text_edited();
}

void WidgetDebugger::replace_text(const QString &text)
{
    if (text == code_text())
        return;
    QTextCursor cursor = _code->textCursor();
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    pmr_dui::w_code_text::insert_text(cursor, text);
    cursor.endEditBlock();
}

void WidgetDebugger::show_text(const QString &text)
{
    _source_map.reset();
    _set_code_text(text);
    _code->set_breakpoints({});
}

void WidgetDebugger::show_source(const SourceMap &source_map)
{
    _source_map.emplace(source_map);
    // Loading the text removes the current-line and error-line marks.
    _set_code_text(QString::fromStdString(_source_map->shown_text));
    _on_breakpoints_changed();
}

void WidgetDebugger::show_error_line(std::optional<int> line)
{
    _code->set_error_line(line);
}

void WidgetDebugger::set_suggestions(const QList<Suggestion> &suggestions)
{
    _code->set_suggestions(suggestions);
}

void WidgetDebugger::set_snippets(const QList<Snippet> &snippets)
{
    _code->set_snippets(snippets);
}

void WidgetDebugger::set_scope_provider(ScopeProvider provider)
{
    _code->scope_provider = std::move(provider);
}

void WidgetDebugger::toggle_breakpoint(int shown_line)
{
    std::set<int> lines = _code->breakpoints();
    if (!lines.erase(shown_line))
        lines.insert(shown_line);
    _code->set_breakpoints(QList<int>(lines.begin(), lines.end()));
}

// Runs once more, nested, when it reduces the editor's breakpoints: the editor reports the
// reduction at once, and the nested run finds nothing left to reduce.
void WidgetDebugger::_on_breakpoints_changed()
{
    if (!_source_map)
        return;
    const std::set<int> current = _code->breakpoints();
    std::set<int> wanted;
    for (const int line : current)
        if (!_source_map->shown_to_executed(line).empty())
            wanted.insert(wanted.end(), line);
    if (wanted != current) {
        _code->set_breakpoints(QList<int>(wanted.begin(), wanted.end()));
        return;
    }
    if (_session) {
        for (const int line : wanted)
            if (!_session_breakpoints.count(line))
                _session->set_breakpoint(line);
        for (const int line : _session_breakpoints)
            if (!wanted.count(line))
                _session->clear_breakpoint(line);
    }
    _session_breakpoints = std::move(wanted);
}

std::set<int> WidgetDebugger::breakpoints() const
{
    return _code->breakpoints();
}

// --- runs, stops and frames ----------------------------------------------------------------------

QString WidgetDebugger::status_text() const
{
    return _status->text();
}

bool WidgetDebugger::paused() const
{
    return _session && _session->paused();
}

bool WidgetDebugger::running() const
{
    return _session && !_session->finished();
}

PyRef WidgetDebugger::paused_value(const QString &name) const
{
    if (!_session)
        return {};
    return _session->value(name.toStdString());
}

void WidgetDebugger::set_status_visible(bool visible)
{
    _status->setVisible(visible);
}

void WidgetDebugger::start(PyRef func, const SourceMap &source_map, std::vector<PyRef> args,
                           std::optional<VariableFilter> variable_filter, bool stop_at_start,
                           bool deferred_trace)
{
    // Whatever happens, the values are dropped here, with the lock.
    const auto release = qScopeGuard([&func, &args] {
        if (func || !args.empty()) {
            const rt::GilLock lock;
            func = PyRef();
            args.clear();
        }
    });
    if (running())
        throw pmr_0::RuntimeError(ALREADY_RUNNING);
    _code->setReadOnly(true);
    show_source(source_map);
    const quint64 run = _run + 1;
    auto session = std::make_unique<DebugSession>(
        std::move(func), source_map,
        DebugSession::Options{.args = std::move(args),
                              .variable_filter = std::move(variable_filter),
                              .stop_at_start = stop_at_start,
                              .deferred_trace = deferred_trace,
                              .on_stopped =
                                  [relay = _relay, run](std::shared_ptr<const StopState> state) {
                                      Q_EMIT relay->_thread_stopped(state, run);
                                  },
                              .on_finished =
                                  [relay = _relay, run](std::shared_ptr<const FinishState> state) {
                                      Q_EMIT relay->_thread_finished(state, run);
                                  },
                              .on_listed =
                                  [relay = _relay, run](int frame_index) {
                                      Q_EMIT relay->_thread_listed(frame_index, run);
                                  }});
    _run = run;
    _session = std::move(session);
    _session_breakpoints.clear();
    _on_breakpoints_changed();
    _set_status(QString::fromLatin1(STATUS_RUNNING));
    _session->start();
    _ui_set_stoppable();
}

void WidgetDebugger::start_target(std::shared_ptr<const DebugTarget> target, bool stop_at_start)
{
    PyRef function;
    // Dropped under the lock whatever start does.
    const auto release = qScopeGuard([&function] {
        const rt::GilLock lock;
        function = PyRef();
    });
    std::optional<SourceMap> source_map;
    {
        const rt::GilLock lock;
        function = target->function();
        source_map.emplace(target->executed_filename(), target->shown_text(),
                           target->executed_to_shown());
    }
    VariableFilter filter({}, {},
                          [target](const PyRef &locals) { return target->variables(locals); });
    start(std::move(function), *source_map, {}, std::move(filter), stop_at_start, true);
}

void WidgetDebugger::command(Command command)
{
    if (command == Command::STOP && running() && !_session->paused()) {
        _request_stop();
        return;
    }
    if (!_session || !_session->paused())
        return;
    _ui_set_paused(false);
    _ui_set_stoppable();
    _set_status(QString::fromLatin1(STATUS_RUNNING));
    if (command == Command::STOP) {
        _request_stop();
        return;
    }
    try {
        _session->resume(command);
    } catch (const pmr_0::RuntimeError &) {
        // A command sent before has just been taken: the run goes on as that one says.
    }
}

void WidgetDebugger::_request_stop()
{
    _session->request_stop();
    // A run that catches the quit signal goes on: the status then says so.
    QTimer::singleShot(STOP_GRACE_MS, this, [this, run = _run] {
        if (run == _run && running() && !_session->paused())
            _set_status(QString::fromLatin1(STATUS_STOP_IGNORED));
    });
}

void WidgetDebugger::_on_stopped(const std::shared_ptr<const StopState> &state)
{
    pmr_0::guarded(failed_report("_on_stopped"), [this, &state] {
        _frames = state->frames;
        {
            // Filled without showing frames row by row; one is shown afterwards.
            const QSignalBlocker blocked(_stack);
            _stack->setRowCount(int(_frames.size()));
            for (int row = 0; row < int(_frames.size()); ++row) {
                const FrameInfo &frame = _frames[std::size_t(row)];
                _stack->setItem(row, 0,
                                new QTableWidgetItem(QString::fromStdString(frame.function_name)));
                _stack->setItem(row, 1,
                                new QTableWidgetItem(frame.shown_line
                                                         ? QString::number(*frame.shown_line)
                                                         : QString::fromLatin1(NO_SHOWN_LINE)));
            }
        }
        // The selection change shows frame 0 when it changes the current row; else it is
        // shown here, once either way.
        const quint64 shown = _frames_shown;
        _stack->selectRow(0);
        if (_frames_shown == shown)
            _show_frame(0);
        _ui_set_paused(true);
        _set_status(QString::fromLatin1(STATUS_PAUSED).arg(qstring_of(to_text(state->reason))));
        Q_EMIT stopped(state);
    });
}

void WidgetDebugger::_show_frame(int row)
{
    if (row < 0 || row >= int(_frames.size()) || !_session)
        return;
    ++_frames_shown;
    // The frame's line is marked whatever its listing gives.
    _code->set_current_line(_frames[std::size_t(row)].shown_line);
    const bool listed = pmr_0::guarded(failed_report("_show_frame"), [&] {
        try {
            // Everything that can fail comes first, so that a failure shows no values at all.
            std::vector<VariableRow> rows;
            std::shared_ptr<const FrameLocals> locals;
            std::vector<QVariant> sort_values;
            {
                const rt::GilLock lock;
                // Not listed yet: the worker lists it, and the frame is shown again then.
                if (!_session->request_variables(row)) {
                    _clear_variables();
                    return;
                }
                rows = _session->variables(row);
                locals = std::make_shared<const FrameLocals>(_session->frame_locals(row));
                sort_values.reserve(rows.size());
                for (const VariableRow &variable : rows) {
                    const std::optional<double> value =
                        detail::_variable_sort_value(variable, VALUE_COLUMN);
                    sort_values.push_back(value ? QVariant(*value) : QVariant());
                }
            }
            Q_EMIT frame_shown(locals);
            QHash<QString, QString> hints;
            hints.reserve(qsizetype(rows.size()));
            for (const VariableRow &variable : rows) {
                const QString name = QString::fromStdString(variable.name);
                hints.insert(name, QString::fromLatin1(VALUE_HINT)
                                       .arg(name, QString::fromStdString(variable.type_name),
                                            QString::fromStdString(variable.value_text)));
            }
            _variables->setSortingEnabled(false);
            _code->value_hint = [hints](const QString &name) -> std::optional<QString> {
                const auto found = hints.constFind(name);
                if (found == hints.cend())
                    return std::nullopt;
                return *found;
            };
            _variables->setRowCount(int(rows.size()));
            for (int i = 0; i < int(rows.size()); ++i) {
                const VariableRow &variable = rows[std::size_t(i)];
                const std::string *texts[] = {&variable.name, &variable.type_name,
                                              &variable.value_text};
                for (int column = 0; column < int(std::size(texts)); ++column) {
                    const QVariant sort_value =
                        column == VALUE_COLUMN ? sort_values[std::size_t(i)] : QVariant();
                    _variables->setItem(
                        i, column,
                        sort_table_item(QString::fromStdString(*texts[column]), sort_value)
                            .release());
                }
            }
            _variables->setSortingEnabled(true);
        } catch (const pmr_0::IndexError &) {
            // A row of a stop that the widget has not shown yet: showing that stop fills it anew.
            _clear_variables();
        }
    });
    if (!listed)
        _clear_variables();
}

void WidgetDebugger::_clear_variables()
{
    _variables->setRowCount(0);
    _code->value_hint = nullptr;
}

void WidgetDebugger::_on_finished(const std::shared_ptr<const FinishState> &state)
{
    pmr_0::guarded(failed_report("_on_finished"), [this, &state] {
        _ui_set_paused(false);
        _frames.clear();
        _stack->setRowCount(0);
        _variables->setRowCount(0);
        _code->value_hint = nullptr;
        const std::optional<int> error_line =
            state->error_frame ? state->error_frame->shown_line : std::nullopt;
        _code->set_current_line(std::nullopt);
        _code->set_error_line(error_line);
        if (error_line) {
            // The error line is brought into view.
            const QTextBlock block = _code->document()->findBlockByNumber(*error_line - 1);
            if (block.isValid()) {
                _code->setTextCursor(QTextCursor(block));
                _code->ensureCursorVisible();
            }
        }
        QString text = outcome_text(state->outcome);
        if (state->outcome == Outcome::FAILED && state->error)
            text += QStringLiteral(": %1: %2")
                        .arg(QString::fromStdString(state->error->class_name()),
                             QString::fromStdString(state->error->python_message()));
        if (state->threads_left == 1)
            text += QString::fromLatin1(STATUS_THREAD_LEFT);
        else if (state->threads_left > 1)
            text += QString::fromLatin1(STATUS_THREADS_LEFT).arg(state->threads_left);
        if (state->tracing_error)
            text += QString::fromLatin1(STATUS_TRACING_ENDED)
                        .arg(QString::fromStdString(*state->tracing_error));
        _set_status(text);
        Q_EMIT finished(state);
    });
}

void WidgetDebugger::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_side_collapsed_initially)
        return;
    _side_collapsed_initially = true;
    collapse_parts(_splitter, {SIDE_PART_INDEX});
}

void WidgetDebugger::show_side()
{
    const QList<int> sizes = _splitter->sizes();
    const int total = std::accumulate(sizes.cbegin(), sizes.cend(), 0);
    if (sizes.value(SIDE_PART_INDEX) != 0 || total <= 0)
        return;
    const int side = total * SIDE_SHARE_PERCENT / 100;
    _splitter->setSizes({total - side, side});
}

// Nothing waits here: the run ends by itself, its worker holding what it needs until then.
void WidgetDebugger::closeEvent(QCloseEvent *event)
{
    pmr_0::guarded(failed_report("closeEvent"), [this] {
        if (running())
            command(Command::STOP);
    });
    QWidget::closeEvent(event);
}

} // namespace pmr_dui
