/*
 * Turns the reports of a bound handle into lines of a plain-text log. Two signals drive it: a
 * connection report updates the stored count, adds a line and is then passed on as the widget's
 * own signal, while a request report only adds a line. Both end in the same append step, which
 * keeps the newest line in view. The Clear and Wrap controls act on the log alone, so clearing it
 * leaves the count as it was.
 */
#include <pmr_dui/w_python_remoting.h>

#include <pmr_dui/python_remoting_qt.h>
#include <pmr_dui/util.h>
#include <pmr_dui/widget_identify.h>

#include <QDateTime>
#include <QTextCursor>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(WidgetPythonRemoting);

namespace {

constexpr char OBJECT_NAME[] = "WidgetPythonRemoting";
constexpr char CONNECTIONS_LINE[] = "[connections] %1 client(s) connected";
constexpr char HANDLED_LINE[] = "[%1] %2: %3 | %4";
constexpr char FAILED_LINE[] = "[%1] %2 FAILED: %3 | %4";
constexpr char TIME_FORMAT[] = "HH:mm:ss";

QString text_of(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}

} // namespace

WidgetPythonRemoting::WidgetPythonRemoting(QWidget *parent)
    : QWidget(parent)
{
    // Creates the child widgets, so it has to come before every line here that uses the log or the
    // buttons.
    setupUi(this);
    setObjectName(QString::fromLatin1(OBJECT_NAME));
    log->setFont(font_fixed_pitch());
    log->setLineWrapMode(QPlainTextEdit::NoWrap);
    _ui_connect();
}

void WidgetPythonRemoting::set_handle(PythonRemotingHandle *handle)
{
    // The old connections go first, so binding the same handle twice does not double its lines.
    // The pointer is null once a handle has been destroyed, and Qt has then dropped the
    // connections itself.
    if (_handle) {
        disconnect(_handle, &PythonRemotingHandle::sig_connection_changed, this,
                   &WidgetPythonRemoting::_on_connection_changed);
        disconnect(_handle, &PythonRemotingHandle::sig_request_handled, this,
                   &WidgetPythonRemoting::_on_request_handled);
    }
    _handle = handle;
    // Unbinding keeps the last count, so is_connected() can still return true afterwards.
    if (!handle)
        return;
    connect(handle, &PythonRemotingHandle::sig_connection_changed, this,
            &WidgetPythonRemoting::_on_connection_changed);
    connect(handle, &PythonRemotingHandle::sig_request_handled, this,
            &WidgetPythonRemoting::_on_request_handled);
}

bool WidgetPythonRemoting::is_connected() const
{
    return _connection_count > 0;
}

int WidgetPythonRemoting::connection_count() const
{
    return _connection_count;
}

void WidgetPythonRemoting::_ui_connect()
{
    connect(b_python_remoting_clear, &QToolButton::clicked, this,
            &WidgetPythonRemoting::_on_b_python_remoting_clear_clicked);
    connect(cb_python_remoting_wrap, &QCheckBox::clicked, this,
            &WidgetPythonRemoting::_on_cb_python_remoting_wrap_clicked);
}

void WidgetPythonRemoting::_on_connection_changed(int count)
{
    _connection_count = count;
    _append(QString::fromLatin1(CONNECTIONS_LINE).arg(count));
    Q_EMIT sig_connection_changed();
}

void WidgetPythonRemoting::_on_request_handled(const pmr_0::RemotingEvent &event)
{
    const QString kind = event.is_eval ? QStringLiteral("eval") : QStringLiteral("exec");
    const QString stamp = QDateTime::currentDateTime().toString(QString::fromLatin1(TIME_FORMAT));
    if (event.exception) {
        // The four-argument arg() fills all places in one pass, so a "%1" inside the request's
        // code stays as typed; chained arg() calls would replace it.
        _append(QString::fromLatin1(FAILED_LINE)
                    .arg(stamp, kind, text_of(*event.exception), text_of(event.code)));
        return;
    }
    // An exec has no value to show and logs "ok"; an eval without a result logs an empty outcome.
    const QString outcome =
        event.is_eval ? text_of(event.result.value_or(std::string())) : QStringLiteral("ok");
    _append(QString::fromLatin1(HANDLED_LINE).arg(stamp, kind, outcome, text_of(event.code)));
}

void WidgetPythonRemoting::_append(const QString &text)
{
    log->appendPlainText(text);
    // appendPlainText() follows new text only if the view was already at the bottom; moving the
    // cursor also brings back a reader who had scrolled up.
    log->moveCursor(QTextCursor::End); // also drops a selection
    log->ensureCursorVisible();
}

void WidgetPythonRemoting::_on_cb_python_remoting_wrap_clicked()
{
    // Runs on clicked, which a setChecked() call from code does not emit, so such a call leaves
    // the wrapping unchanged.
    log->setLineWrapMode(cb_python_remoting_wrap->isChecked() ? QPlainTextEdit::WidgetWidth
                                                              : QPlainTextEdit::NoWrap);
}

void WidgetPythonRemoting::_on_b_python_remoting_clear_clicked()
{
    log->clear();
}

} // namespace pmr_dui
