// The inspector log widget, bound to real inspectors in the Qt event loop, each on an endpoint in
// the test's own folder, with clients that connect, send requests and close. Reports the
// inspector cannot be made to give (odd events) are emitted on the handle by the test itself.

#include <pmr_dui/python_remoting_qt.h>
#include <pmr_dui/util.h>
#include <pmr_dui/w_python_remoting.h>
#include <pmr_dui/widget_identify.h>

#include <pmr_0/pmr_0.h>

#include "testing/inspector_requests.h"
#include "testing/temp_dir.h"

#include <QApplication>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using pmr_0::RemotingEvent;
using pmr_dui::PythonRemotingHandle;
using pmr_dui::WidgetPythonRemoting;

// Names the environment variable that passes an endpoint's path to the inspector's start. WAIT_MS
// is an upper bound, not a delay, since the waits end as soon as their condition holds.
constexpr char VAR[] = "PMR_TEST_W_PYTHON_REMOTING_SOCKET";
constexpr int WAIT_MS = 30000;

// An inspector on `endpoint`.
PythonRemotingHandle *start(const fs::path &endpoint)
{
    // The variable is set just for the length of the call, so that two inspectors can be started
    // one after the other on different endpoints and nothing stays in the environment for a later
    // test.
    qputenv(VAR, endpoint.c_str());
    PythonRemotingHandle *handle = pmr_dui::start_python_remoting(qApp, VAR, std::nullopt);
    qunsetenv(VAR);
    return handle;
}

// A client of an inspector, admitted by a first line with the token and no code; the test's
// event loop serves it while the test waits.
class Client
{
public:
    // The inspector must already have been started on the endpoint. Members are initialised in the
    // order of their declaration, so the socket connects before the token is read.
    explicit Client(const fs::path &endpoint,
                    std::optional<pmr_0::RemotingTransport> transport = {})
        : _socket(pmr_0::connect_client_socket(endpoint, transport))
        , _token(pmr_0::read_secret_file(endpoint).value())
    {
        // The deadline is an absolute point on the steady clock, so it bounds the whole send.
        _socket.send_all("{\"secret\": \"" + _token + "\"}\n",
                         std::chrono::steady_clock::now() + std::chrono::seconds(30));
    }
    // Takes the answers that have come: a socket closed with unread data resets its
    // connection, which the inspector would log as a failed read.
    ~Client()
    {
        // The loop ends on a missing value, on an empty part or on an IoError. The error is caught
        // here because an exception that leaves a destructor ends the program.
        try {
            while (const std::optional<std::string> part = _socket.receive(65536))
                if (part->empty())
                    break;
        } catch (const pmr_0::IoError &) {
        }
    }
    // One object owns the connection. Deleting the copy operations also leaves the class without a
    // move, so a test that has to close a client before its scope ends holds it by pointer.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Returns once the request is sent and does not read the answer. The tests see the effect in
    // the widget's log, while the answer stays unread until the destructor.
    void send(const char *kind, const std::string &code) const
    {
        _socket.send_all(pmr_testing::request(_token, kind, code),
                         std::chrono::steady_clock::now() + std::chrono::seconds(30));
    }

private:
    pmr_0::Socket _socket;
    std::string _token;
};

// The log's lines, with each time stamp of the form "[HH:mm:ss]" shown as "[T]".
QStringList lines_of(const WidgetPythonRemoting &widget)
{
    // Matches a valid time only, at the start of a line: "[23:59:59]" becomes "[T]", while
    // "[24:00:00]" would stay as it is and fail the comparison. Lines that begin with
    // "[connections]" are left unchanged.
    static const QRegularExpression stamp(
        QStringLiteral("^\\[([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d\\]"));
    const QString text = widget.log->toPlainText();
    // Splitting an empty string gives a list with one empty string, so without this check an empty
    // log would count as one line.
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line.replace(stamp, QStringLiteral("[T]"));
    return lines;
}

// Serves the event loop until the log holds `count` lines.
bool has_lines(const WidgetPythonRemoting &widget, int count)
{
    // The count must match exactly. A log that already holds more lines than `count` fails as
    // well, but only after the full wait.
    return QTest::qWaitFor([&] { return lines_of(widget).size() == count; }, WAIT_MS);
}

TEST(WidgetPythonRemoting, ANewWidgetIsEmptyAndUnbound)
{
    WidgetPythonRemoting widget;
    EXPECT_EQ(widget.objectName(), "WidgetPythonRemoting");
    EXPECT_TRUE(widget.windowTitle().isEmpty());
    // The widget has not been shown, so this is the size it gets when it is constructed.
    EXPECT_EQ(widget.size(), QSize(526, 186));
    EXPECT_TRUE(widget.log->toPlainText().isEmpty());
    EXPECT_EQ(widget.connection_count(), 0);
    EXPECT_FALSE(widget.is_connected());
    EXPECT_FALSE(widget.cb_python_remoting_wrap->isChecked());
    EXPECT_EQ(widget.log->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_TRUE(widget.log->isReadOnly());
    EXPECT_FALSE(widget.log->isUndoRedoEnabled());
    EXPECT_EQ(widget.log->font().family(), pmr_dui::font_fixed_pitch().family());
    EXPECT_EQ(widget.b_python_remoting_clear->text(), "Clear");
    EXPECT_EQ(widget.cb_python_remoting_wrap->text(), "Wrap");
    // The form: the button row above the log, the spacer pushing the row's widgets left.
    EXPECT_EQ(widget.verticalLayout->spacing(), 4);
    EXPECT_EQ(widget.verticalLayout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(widget.verticalLayout->itemAt(0)->layout(), widget.horizontalLayout);
    EXPECT_EQ(widget.verticalLayout->itemAt(1)->widget(), widget.log);
    EXPECT_EQ(widget.horizontalLayout->itemAt(0)->widget(), widget.b_python_remoting_clear);
    EXPECT_EQ(widget.horizontalLayout->itemAt(1)->widget(), widget.cb_python_remoting_wrap);
    EXPECT_EQ(widget.horizontalLayout->itemAt(2)->spacerItem(), widget.horizontalSpacer);
    EXPECT_EQ(widget.horizontalSpacer->sizeHint(), QSize(40, 20));
    EXPECT_EQ(widget.horizontalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(widget.horizontalSpacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    // A missing registration becomes an empty path, which fails the comparison instead of
    // throwing. Comparing the file name alone keeps the check independent of the source tree's
    // location.
    EXPECT_EQ(pmr_dui::detail::registered_widget_source(typeid(WidgetPythonRemoting))
                  .value_or(fs::path())
                  .filename(),
              "w_python_remoting.cpp");

    // A null handle is accepted even when nothing was bound before, and it adds no line and no
    // count.
    widget.set_handle(nullptr);
    EXPECT_TRUE(widget.log->toPlainText().isEmpty());
    EXPECT_EQ(widget.connection_count(), 0);
}

TEST(WidgetPythonRemoting, ShowsTheReportsOfItsHandle)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    PythonRemotingHandle *handle = start(endpoint);
    ASSERT_NE(handle, nullptr);
    // The spy listens to the handle itself, so the test knows that the first client has been
    // reported before the widget is bound.
    const QSignalSpy handle_reports(handle, &PythonRemotingHandle::sig_connection_changed);
    auto first = std::make_unique<Client>(endpoint);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handle_reports.count() == 1; }, WAIT_MS));

    // Bound while a client is connected, twice: no line, and no count until the next report.
    WidgetPythonRemoting widget;
    widget.set_handle(handle);
    // Binding the same handle again must not connect its signals twice, or each report would show
    // up as two lines and the log would differ from the expected list.
    widget.set_handle(handle);
    EXPECT_TRUE(lines_of(widget).isEmpty());
    EXPECT_EQ(widget.connection_count(), 0);
    // At each of the widget's reports: the count, and the last line.
    std::vector<std::pair<int, QString>> reports;
    // Reads the count and the log inside the signal, which proves that the widget has updated both
    // before it emits. Calling last() needs a log that is not empty.
    QObject::connect(&widget, &WidgetPythonRemoting::sig_connection_changed, &widget, [&] {
        reports.emplace_back(widget.connection_count(), lines_of(widget).last());
    });

    // Covers both kinds of request, each once with success and once with an exception. They are
    // sent without waiting in between, and their lines must appear in the order of sending.
    first->send("eval", "1+1");
    first->send("exec", "x = 5");
    first->send("eval", "1/0");
    first->send("exec", "raise KeyError('k')");
    ASSERT_TRUE(has_lines(widget, 4));
    {
        // The widget's count was still 0, yet this client's report makes it 2: the number comes
        // from the report and is not added up by the widget. Leaving the scope closes the client
        // and brings the report of 1.
        const Client second(endpoint);
        ASSERT_TRUE(has_lines(widget, 5));
        EXPECT_TRUE(widget.is_connected());
    }
    ASSERT_TRUE(has_lines(widget, 6));
    first.reset();
    ASSERT_TRUE(has_lines(widget, 7));
    // Events that the inspector does not make: an exec with a result, an empty exception.
    Q_EMIT handle->sig_request_handled(RemotingEvent{false, "pass", "unexpected", {}});
    // The exception is present but empty, and the line still says FAILED: its presence decides,
    // not its text, and the result "r" is not shown. The log is read right after the emits without
    // serving the event loop, so the lines must be written during the emit.
    Q_EMIT handle->sig_request_handled(RemotingEvent{true, "e", "r", ""});

    const QStringList expected = {
        "[T] eval: 2 | 1+1",
        "[T] exec: ok | x = 5",
        "[T] eval FAILED: ZeroDivisionError: division by zero | 1/0",
        "[T] exec FAILED: KeyError: 'k' | raise KeyError('k')",
        "[connections] 2 client(s) connected",
        "[connections] 1 client(s) connected",
        "[connections] 0 client(s) connected",
        "[T] exec: ok | pass",
        "[T] eval FAILED:  | e",
    };
    EXPECT_EQ(lines_of(widget), expected);
    EXPECT_EQ(reports, (std::vector<std::pair<int, QString>>{
                           {2, expected[4]}, {1, expected[5]}, {0, expected[6]}}));
    EXPECT_FALSE(widget.is_connected());
}

// Peers without the token (another user over TCP) are no clients: however many connect, the
// log and the count stay as they are.
TEST(WidgetPythonRemoting, ConnectionsWithoutTheTokenAddNoLine)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.endpoint";
    qputenv(VAR, endpoint.c_str());
    // Started by hand because start() has no parameter for the transport.
    PythonRemotingHandle *handle =
        pmr_dui::start_python_remoting(qApp, VAR, std::nullopt, pmr_0::RemotingTransport::TCP);
    qunsetenv(VAR);
    ASSERT_NE(handle, nullptr);
    WidgetPythonRemoting widget;
    widget.set_handle(handle);
    // Sends the token, so it gives the one line and the count of 1 against which the peers are
    // measured.
    const Client owner(endpoint, pmr_0::RemotingTransport::TCP);
    ASSERT_TRUE(has_lines(widget, 1));
    for (int i = 0; i < 200; ++i) {
        const pmr_0::Socket peer =
            pmr_0::connect_client_socket(endpoint, pmr_0::RemotingTransport::TCP);
        // Of the 200 peers, the 100 even ones send a request without a token and the 100 odd ones
        // close without sending anything.
        if (i % 2 == 0)
            peer.send_all("{\"eval\": \"1\"}\n",
                          std::chrono::steady_clock::now() + std::chrono::seconds(30));
        // Serves the inspector while the peer is still open; the peer closes at the end of each
        // round.
        QTest::qWait(1);
    }
    // The absence of a line cannot be waited for as a condition, so a fixed time is given for late
    // reports to arrive.
    QTest::qWait(200);
    EXPECT_EQ(lines_of(widget), QStringList{"[connections] 1 client(s) connected"});
    EXPECT_EQ(widget.connection_count(), 1);
    // The inspector's own count leaves the peers out too, so the widget is not merely hiding them.
    EXPECT_EQ(handle->server()->connection_count(), 1);
}

TEST(WidgetPythonRemoting, RebindingMovesToTheNewHandlesReports)
{
    const pmr_testing::TempDir temp;
    PythonRemotingHandle *old_handle = start(temp / "old.sock");
    PythonRemotingHandle *new_handle = start(temp / "new.sock");
    ASSERT_NE(old_handle, nullptr);
    ASSERT_NE(new_handle, nullptr);
    WidgetPythonRemoting widget;
    widget.set_handle(old_handle);
    const Client old_client(temp / "old.sock");
    ASSERT_TRUE(has_lines(widget, 1));

    widget.set_handle(new_handle);
    // The old inspector still runs and its client is still connected, but after the rebinding
    // neither the 7 nor the request may reach the widget.
    Q_EMIT old_handle->sig_connection_changed(7);
    Q_EMIT old_handle->sig_request_handled(RemotingEvent{true, "old", "1", {}});
    EXPECT_EQ(lines_of(widget).size(), 1);
    // Rebinding does not reset the count. It stays at 1 until the new handle reports.
    EXPECT_EQ(widget.connection_count(), 1) << "the old handle's last report";
    {
        const Client new_client(temp / "new.sock");
        // The second line is what shows that the new handle is heard, because the count is 1 both
        // before and after its report.
        ASSERT_TRUE(has_lines(widget, 2));
        EXPECT_EQ(widget.connection_count(), 1);
        new_client.send("eval", "'new'");
        ASSERT_TRUE(has_lines(widget, 3));
    }
    ASSERT_TRUE(has_lines(widget, 4));
    // The old client is still connected at this point, so the 0 stands for the new handle's
    // clients alone.
    EXPECT_EQ(widget.connection_count(), 0);

    widget.set_handle(nullptr);
    // After unbinding, a report of 3 changes neither the log nor the count.
    Q_EMIT new_handle->sig_connection_changed(3);
    EXPECT_EQ(lines_of(widget).size(), 4);
    EXPECT_EQ(lines_of(widget).last(), "[connections] 0 client(s) connected");
    EXPECT_EQ(widget.connection_count(), 0);
}

TEST(WidgetPythonRemoting, ClearEmptiesTheLogOnly)
{
    const pmr_testing::TempDir temp;
    PythonRemotingHandle *handle = start(temp / "app.sock");
    ASSERT_NE(handle, nullptr);
    WidgetPythonRemoting widget;
    widget.set_handle(handle);
    const Client client(temp / "app.sock");
    ASSERT_TRUE(has_lines(widget, 1));

    // click() runs the connected slots before it returns, so the log can be checked without
    // waiting.
    widget.b_python_remoting_clear->click();
    EXPECT_TRUE(widget.log->toPlainText().isEmpty());
    EXPECT_EQ(widget.connection_count(), 1);
    client.send("eval", "'after'");
    // The line count starts again from zero. The client stayed connected through the clearing, and
    // its connection line is not written again.
    ASSERT_TRUE(has_lines(widget, 1));
    EXPECT_EQ(lines_of(widget), QStringList{"[T] eval: 'after' | 'after'"});
}

TEST(WidgetPythonRemoting, ANewLineBringsTheViewBackToTheEnd)
{
    WidgetPythonRemoting widget;
    const pmr_testing::TempDir temp;
    PythonRemotingHandle *handle = start(temp / "app.sock");
    ASSERT_NE(handle, nullptr);
    widget.set_handle(handle);
    // The widget is shown so that the log has a laid out viewport and a real scroll range.
    widget.show();
    for (int i = 0; i < 200; ++i)
        Q_EMIT handle->sig_connection_changed(i);
    QScrollBar *bar = widget.log->verticalScrollBar();
    // Without a scroll range, the next check would hold trivially as 0 == 0.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Scrolled up, with a selection.
    bar->setValue(0);
    QTextCursor selection(widget.log->document());
    selection.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor, 3);
    widget.log->setTextCursor(selection);
    // Setting a cursor may scroll the view, so this confirms that the view is still at the top
    // before the new line arrives.
    ASSERT_EQ(bar->value(), 0);
    Q_EMIT handle->sig_connection_changed(0);
    // The new line moves the text cursor to the end and drops the user's selection of the first
    // three lines.
    EXPECT_FALSE(widget.log->textCursor().hasSelection());
    EXPECT_TRUE(widget.log->textCursor().atEnd());
    EXPECT_TRUE(widget.log->viewport()->rect().contains(widget.log->cursorRect()))
        << "the last line is in view";
}

TEST(WidgetPythonRemoting, WrapFollowsClicksOnTheBoxOnly)
{
    WidgetPythonRemoting widget;
    // A single block of 2000 characters without spaces, so the line count of the first block is
    // the number of visual lines in the whole log.
    widget.log->appendPlainText(QString(2000, QLatin1Char('w')));
    widget.show();
    // Pending events are handled first, so that a layout change still in the queue is done before
    // the lines are counted.
    const auto visual_lines = [&] {
        QCoreApplication::processEvents();
        return widget.log->document()->firstBlock().layout()->lineCount();
    };
    EXPECT_EQ(visual_lines(), 1);

    // setChecked() emits toggled but not clicked, so the wrap mode must stay as it was.
    widget.cb_python_remoting_wrap->setChecked(true);
    EXPECT_EQ(widget.log->lineWrapMode(), QPlainTextEdit::NoWrap) << "set by code, not clicked";
    // Unchecks the box again, as the click below would otherwise turn it off instead of on.
    widget.cb_python_remoting_wrap->setChecked(false);

    widget.cb_python_remoting_wrap->click();
    EXPECT_TRUE(widget.cb_python_remoting_wrap->isChecked());
    EXPECT_EQ(widget.log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_GT(visual_lines(), 1);
    widget.cb_python_remoting_wrap->click();
    EXPECT_EQ(widget.log->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(visual_lines(), 1);
}

} // namespace
