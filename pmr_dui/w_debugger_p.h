#pragma once

// The debugger widget's way from a session's worker thread into the GUI thread. Private to the
// toolkit.

#include <pmr_dui/w_debugger.h>

#include <QObject>
#include <QPointer>

#include <map>
#include <memory>

class QPushButton;
class QSplitter;
class QTableWidget;

namespace pmr_dui::detail {

// Carries a run's stops, the rows of frames listed on request, and its end from the worker
// thread, where the session's callbacks emit its signals, to the widget in the GUI thread, which
// receives them queued. It lives in the GUI
// thread, has no parent and is owned by the RelayPtr handles of the widget and of the callbacks
// of every session the widget started; so a run that outlives the widget emits into a live
// object that nobody receives any more.
class DebuggerRelay : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    // `run`: the widget's number of the run the record belongs to.
    void _thread_stopped(const std::shared_ptr<const pmr_dui::StopState> &state, quint64 run);
    void _thread_finished(const std::shared_ptr<const pmr_dui::FinishState> &state, quint64 run);
    // The rows of the stopped frame at `frame_index` are made (DebugSession::request_variables).
    void _thread_listed(int frame_index, quint64 run);
};

// Whoever releases the last handle, the relay is destroyed in its own thread: directly there,
// else through deleteLater().
using RelayPtr = std::shared_ptr<DebuggerRelay>;

// A new relay in the calling thread (the GUI thread); registers the meta-types of its signals.
RelayPtr make_relay();

// For tests and benchmarks: the widget's parts and its private handlers.
struct WidgetDebuggerTesting
{
    static WidgetCode *code(const WidgetDebugger &widget) { return widget._code; }
    static QSplitter *splitter(const WidgetDebugger &widget) { return widget._splitter; }
    static QTableWidget *stack(const WidgetDebugger &widget) { return widget._stack; }
    static QTableWidget *variables(const WidgetDebugger &widget) { return widget._variables; }
    static const std::map<Command, QPushButton *> &buttons(const WidgetDebugger &widget)
    {
        return widget._buttons;
    }
    static DebugSession *session(const WidgetDebugger &widget) { return widget._session.get(); }
    static QPointer<DebuggerRelay> relay(const WidgetDebugger &widget)
    {
        return widget._relay.get();
    }
    static void set_status(WidgetDebugger &widget, const QString &text)
    {
        widget._set_status(text);
    }
    static void on_stopped(WidgetDebugger &widget, const std::shared_ptr<const StopState> &state)
    {
        widget._on_stopped(state);
    }
    static void show_frame(WidgetDebugger &widget, int row) { widget._show_frame(row); }
};

} // namespace pmr_dui::detail
