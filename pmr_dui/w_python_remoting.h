#pragma once

// A log of what the inspector of this process does, for a host's window (a dock, a tab, a dialog):
// one line each time the number of its connected clients changes and one per finished request. A
// request is an eval or exec; the lines stand under a row with "Clear" and "Wrap". The widget only
// observes the handle it is given: it never starts, stops or talks to the inspector. GUI thread
// only.

#include <pmr_dui/ui_python_remoting.h>

#include <QPointer>
#include <QString>
#include <QWidget>

namespace pmr_0 {
struct RemotingEvent;
}

namespace pmr_dui {

class PythonRemotingHandle;

// The form's members (b_python_remoting_clear, cb_python_remoting_wrap, log and the layouts)
// are the widget's own. The log has no undo history and no limit on its lines; it starts
// without wrapping, as the unchecked Wrap box says, and each new line scrolls it to its end.
class WidgetPythonRemoting
    : public QWidget
    , public Ui_PythonRemoting
{
    Q_OBJECT

public:
    explicit WidgetPythonRemoting(QWidget *parent = nullptr);

    // Moves the widget to the reports of `handle`; null unbinds it. Binding adds no line and
    // leaves the count as it is until the handle reports its next change; binding the same
    // handle again still gives one line per report.
    void set_handle(PythonRemotingHandle *handle);
    // Whether at least one client was connected at the last report.
    bool is_connected() const;
    // The number of clients at the last report of a bound handle; 0 before the first.
    int connection_count() const;

Q_SIGNALS:
    // After each connection report, with the count and the line already updated.
    void sig_connection_changed();

private:
    void _ui_connect();
    void _on_connection_changed(int count);
    void _on_request_handled(const pmr_0::RemotingEvent &event);
    void _append(const QString &text);
    void _on_cb_python_remoting_wrap_clicked();
    void _on_b_python_remoting_clear_clicked();

    int _connection_count = 0;
    QPointer<PythonRemotingHandle> _handle;
};

} // namespace pmr_dui
