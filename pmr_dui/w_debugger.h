#pragma once

// The debugger widget, which runs a function of the embedded Python interpreter under a
// DebugSession. It shows the text and its breakpoints in the code editor, the stack and the
// variables of each stop, the five commands and a status line. GUI thread only.

#include <pmr_dui/debug_session.h>
#include <pmr_dui/w_code.h>

#include <pmr_0/python_runtime.h>

#include <QMetaType>
#include <QSize>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QSplitter;
class QTableWidget;

namespace pmr_dui {

namespace detail {
class DebuggerRelay;
struct WidgetDebuggerTesting;
} // namespace detail

// The colour and the size of the command buttons' glyphs.
inline constexpr char ICON_COLOR[] = "#6666BB";
inline constexpr QSize ICON_SIZE{24, 24};
// The share of the main splitter's width that show_side gives the side part.
inline constexpr int SIDE_SHARE_PERCENT = 40;
// The side part's index in the main splitter: the stack, the variables and the commands.
inline constexpr int SIDE_PART_INDEX = 1;
// The variables table's "Value" column, which sorts numbers by value.
inline constexpr int VALUE_COLUMN = 2;
// The editor's read-only reason, the tooltip of its disabled Insert menu.
inline constexpr char READ_ONLY_REASON[] =
    "Read-only while no text is loaded or the debug session runs";
// Variables of these type names sort by value in the "Value" column.
inline constexpr std::array<std::string_view, 6> NUMERIC_TYPE_NAMES{"float64", "float", "float32",
                                                                    "int64",   "int32", "int"};

// A column of a table: its header label and the header's tooltip.
struct TableColumn
{
    const char *label;
    const char *tooltip;
};
inline constexpr std::array<TableColumn, 2> STACK_HEADERS{{
    {"Function", "Stack frame, innermost first.\nThe order is the call order, not sortable."},
    {"Line", "Line of the text where the frame stands,\n- without a line in the text."},
}};
inline constexpr std::array<TableColumn, 3> VARIABLE_HEADERS{{
    {"Name", "Name of the variable in the shown text."},
    {"Type", "Python type of the value."},
    {"Value", "Current value in the selected frame."},
}};

// The local variables of a shown frame: a dict of name to raw value, copied from the frame at
// its stop. Never changed; the pointers to it travel without the interpreter's lock, the dict
// itself needs the lock, and the record drops it under the lock in whichever thread releases the
// record last.
class FrameLocals
{
public:
    explicit FrameLocals(pmr_0::python_runtime::PyRef locals)
        : _locals(std::move(locals))
    {}
    ~FrameLocals();
    FrameLocals(const FrameLocals &) = delete;
    FrameLocals &operator=(const FrameLocals &) = delete;

    const pmr_0::python_runtime::PyRef &locals() const { return _locals; }

private:
    pmr_0::python_runtime::PyRef _locals;
};

// The widget a host embeds to run a function under the debugger and watch it. Left the code
// editor with the shown text; right, in a side part that the first show collapses, the command
// row (Step, Next, Return, Continue, Stop, then the host's widgets), the stack table and the
// variables table; below both the status line. Every child belongs to the widget; it owns no
// thread. Each run has a DebugSession of its own, kept after the run has ended. Its stops, the
// rows of frames that the worker lists on request, and its end reach the widget as queued
// signals; a run that the widget outlives is stopped.
//
// Calls that touch interpreter values (start, start_target, paused_value, a shown frame) take
// the interpreter's lock themselves; the PyRefs they hand out need it, as every PyRef does.
class WidgetDebugger : public QWidget
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_debugger")

public:
    using ContextMenuExtension = std::function<void(QMenu *menu)>;
    using ScopeProvider = std::function<std::optional<QString>(const QString &text, int block)>;

    explicit WidgetDebugger(QWidget *parent = nullptr);
    ~WidgetDebugger() override;

    // The editor's breakpoints: 1-based lines of the shown text.
    std::set<int> breakpoints() const;
    QString status_text() const;
    // A session exists and waits at a stop.
    bool paused() const;
    // The raw value of the shown variable `name` (a derived name, before renaming) in the
    // innermost frame of the paused run; null without a session, while the run goes on, after
    // it, and when there is no such variable.
    pmr_0::python_runtime::PyRef paused_value(const QString &name) const;
    void set_status_visible(bool visible);
    // A session exists whose worker has not ended yet.
    bool running() const;

    // The editor's context menu extension, read and written through.
    ContextMenuExtension context_menu_extension() const;
    void set_context_menu_extension(ContextMenuExtension extension);
    // The editor's plain text.
    QString code_text() const;
    // The editor takes input only when `editable` is true and no run is going on.
    void set_editable(bool editable);
    // Shows a plain text without source map and removes every breakpoint.
    void show_text(const QString &text);
    // Replaces the whole text as one undoable edit, reported as an edit while the editor is
    // editable; nothing happens when the text is unchanged. Marks, map and breakpoints stay.
    void replace_text(const QString &text);
    // Marks a shown line as the error line; none removes the mark.
    void show_error_line(std::optional<int> line);
    // Shows the map's shown text and keeps the breakpoints that have executed lines in it.
    void show_source(const SourceMap &source_map);
    // The names and the fragments the editor offers (completion, hover text, Insert menu).
    void set_suggestions(const QList<Suggestion> &suggestions);
    void set_snippets(const QList<Snippet> &snippets);
    // The editor's scope callback (the whole text, the 0-based line of the text cursor).
    void set_scope_provider(ScopeProvider provider);

    // Starts a run of `func` with the positional arguments `args` under a new session, showing
    // the map's text read-only with the editor's breakpoints that have executed lines. Without a
    // filter the session's default one applies. Throws RuntimeError "Debugger läuft bereits"
    // while a run is going on, and passes on what the session's construction throws (ValueError
    // for a null function or argument). Move the values in: they are dropped here, with the
    // lock, whatever happens.
    void start(pmr_0::python_runtime::PyRef func, const SourceMap &source_map,
               std::vector<pmr_0::python_runtime::PyRef> args = {},
               std::optional<VariableFilter> variable_filter = std::nullopt,
               bool stop_at_start = true, bool deferred_trace = false);
    // Starts the run that `target` describes, traced from its call of begin_trace, with the
    // variables of its own mapping. The run's filter keeps the target until the session goes,
    // in whichever thread that is, with or without the lock.
    void start_target(std::shared_ptr<const DebugTarget> target, bool stop_at_start = false);
    // Lets the paused run go on as `command` says; nothing without a paused run. STOP also ends
    // a run that goes on (DebugSession::request_stop); when it has not ended shortly after, the
    // status says that the debuggee is still running.
    void command(Command command);

    // Adds the breakpoint of a shown line, or removes it when the line has one.
    void toggle_breakpoint(int shown_line);

    // Opens a collapsed side part to SIDE_SHARE_PERCENT of the splitter; an open one stays.
    void show_side();

    // Inserts a host widget into the command row at `index` (the row's items count: at first
    // the five buttons, then the stretch; negative appends after the stretch). The widget
    // becomes a child of the side part and keeps its own enabled state.
    void insert_command_widget(int index, QWidget *widget);

Q_SIGNALS:
    // After the widget has shown a stop.
    void stopped(const std::shared_ptr<const pmr_dui::StopState> &state);
    // After the widget has shown the end of a run.
    void finished(const std::shared_ptr<const pmr_dui::FinishState> &state);
    // Each time a stack row is shown with its variables: the frame's local variables.
    void frame_shown(const std::shared_ptr<const pmr_dui::FrameLocals> &locals);
    void status_changed(const QString &text);
    // A change of the text that the widget did not load itself, while the editor is editable.
    void text_edited();
    // The user pressed Ctrl+S in the editor.
    void save_requested();

protected:
    // Asks a run that waits or goes on to stop, as the Stop command does, and returns at once:
    // the run ends by itself (a blocking call of the debuggee returns first), and its end still
    // reaches the widget while the widget lives.
    void closeEvent(QCloseEvent *event) override;
    // The first show collapses the side part.
    void showEvent(QShowEvent *event) override;

private:
    friend struct detail::WidgetDebuggerTesting;

    void _set_code_text(const QString &text);
    void _on_code_text_changed();
    void _on_breakpoints_changed();
    void _ui_build();
    QHBoxLayout *_ui_buttons();
    static std::unique_ptr<QTableWidget> _ui_table(std::span<const TableColumn> headers);
    void _set_status(const QString &text);
    void _ui_set_paused(bool paused);
    // Enables the Stop button alone, while a run goes on.
    void _ui_set_stoppable();
    void _request_stop();
    // Empties the variables table and the value hint.
    void _clear_variables();
    void _on_stopped(const std::shared_ptr<const StopState> &state);
    void _on_finished(const std::shared_ptr<const FinishState> &state);
    // Shows the frame of stack row `row`; -1 (no current row) and rows beyond the frames do
    // nothing. Its line is marked at once; its variables are shown when the worker has listed
    // them (frame 0 at the stop, another when it is first shown).
    void _show_frame(int row);

    std::optional<SourceMap> _source_map;
    bool _loading = false;
    std::unique_ptr<DebugSession> _session;
    std::set<int> _session_breakpoints;
    std::vector<FrameInfo> _frames;
    bool _side_collapsed_initially = false;
    WidgetCode *_code = nullptr;
    QSplitter *_splitter = nullptr;
    QTableWidget *_stack = nullptr;
    QTableWidget *_variables = nullptr;
    std::map<Command, QPushButton *> _buttons;
    QHBoxLayout *_command_row = nullptr;
    QLabel *_status = nullptr;
    // Held by the callbacks of every session started here as well.
    std::shared_ptr<detail::DebuggerRelay> _relay;
    // The number of the current run, which tags its stops and its end; 0 before the first.
    quint64 _run = 0;
    // How many times a frame has been shown.
    quint64 _frames_shown = 0;
};

namespace detail {

// One command button: its command, the icon font's glyph (name and code point), its shortcut as
// key-sequence text and its tooltip; in the order of the buttons from left to right.
struct CommandButton
{
    Command command;
    const char *glyph_name;
    char32_t code_point;
    const char *shortcut;
    const char *tooltip;
};
inline constexpr std::array<CommandButton, 5> COMMAND_BUTTONS{{
    {Command::STEP, "debug-step-into", U'\U000F01B9', "F11",
     "Step: run to the next line, entering calls"},
    {Command::NEXT, "debug-step-over", U'\U000F01B7', "F10",
     "Next: run to the next line in this frame"},
    {Command::RETURN, "debug-step-out", U'\U000F01B8', "Shift+F11",
     "Return: run until this frame returns"},
    {Command::CONTINUE, "play", U'\U000F040A', "F5", "Continue: run to the next breakpoint"},
    {Command::STOP, "stop", U'\U000F04DB', "Shift+F5", "Stop: abort the debuggee"},
}};

// How the "Value" cell of a variables row sorts: for column VALUE_COLUMN and a type name of
// NUMERIC_TYPE_NAMES (exactly), the value text read as Python's float() reads it (" 12 ", "1_0",
// "nan"); none for every other cell and for a text float() refuses. Takes the interpreter's lock.
std::optional<double> _variable_sort_value(const VariableRow &variable, int column);

} // namespace detail

} // namespace pmr_dui

Q_DECLARE_METATYPE(std::shared_ptr<const pmr_dui::StopState>)
Q_DECLARE_METATYPE(std::shared_ptr<const pmr_dui::FinishState>)
Q_DECLARE_METATYPE(std::shared_ptr<const pmr_dui::FrameLocals>)
