#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/python_remoting_qt.h>

#include <pmr_dui/python_qt_objects.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>
#include <pmr_0/utf8_paths.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace pmr_dui {

namespace {

namespace rt = pmr_0::python_runtime;

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.python_remoting_qt")

constexpr char CANNOT_LISTEN[] = "python_remoting_qt: cannot listen on %1, disabled";
constexpr char LISTENING[] = "python_remoting_qt: listening on %1";
constexpr char ACCEPT_FAILED[] = "python_remoting_qt: accept failed: %1; accepting again in %2 ms";
constexpr char TOO_MANY_CONNECTIONS[] =
    "python_remoting_qt: %1 connections open, refusing more until one closes";
constexpr char TOO_MANY_UNADMITTED[] = "python_remoting_qt: %1 connections without the token open, "
                                       "closing the one that has sent the least for each new one";
constexpr char NOT_ADMITTED_IN_TIME[] =
    "python_remoting_qt: closing a connection that sent no line with the token within %1 ms";
constexpr char READ_FAILED[] = "python_remoting_qt: read failed, closing connection";
constexpr char WRITE_FAILED[] = "python_remoting_qt: write failed, closing connection";
constexpr char WRITE_TIMED_OUT[] =
    "python_remoting_qt: write failed, closing connection: the answer was not taken within %1 ms";
constexpr char REQUEST_FAILED[] = "python_remoting_qt: request failed, closing connection: %1";
constexpr char NOT_A_REQUEST[] =
    "python_remoting_qt: closing a connection whose first line is no request";

// The most bytes taken from a client socket per read.
constexpr std::size_t READ_CHUNK = 65536;
static_assert(READ_CHUNK <= pmr_0::detail::UNADMITTED_TAIL_BYTES,
              "a first line that comes whole in one read is never too long");
// The capacity of a connection's answer buffer that is kept once its answers have gone.
constexpr std::size_t KEPT_OUTPUT_BYTES = 1024 * 1024;

std::chrono::milliseconds g_answer_send_timeout{10000};
std::chrono::milliseconds g_accept_retry_delay{1000};

// Inside a catch block: `message` and, on the lines below it, the details of the exception being
// handled: a Python traceback, else its kind, message and the catching thread's stack.
QString with_caught_details(const QString &message)
{
    return message + "\n" + QString::fromStdString(pmr_0::detail::caught_error_details()).trimmed();
}

// Inside a catch block: the exception being handled on one line.
QString caught_line()
{
    return QString::fromStdString(pmr_0::detail::caught_error_line());
}

// A failure that ends a connection: logs `message` at error level with the error's details.
pmr_0::GuardReport caught_report(const char *message)
{
    return pmr_0::GuardReport::custom([message](const std::exception *) {
        qCCritical(LOGGER).noquote() << with_caught_details(QString::fromLatin1(message));
    });
}

// Inside a catch block: logs at debug level `message` and the exception being handled, on one
// line, for a connection that was never admitted.
void log_not_admitted(const char *message)
{
    qCDebug(LOGGER).noquote() << QString::fromLatin1(message) + ": " + caught_line();
}

// Every handle that start_python_remoting returned, in start order. Never destroyed: the
// handles hold interpreter objects, which may not be released after main returns.
std::vector<PythonRemotingHandle *> &active_handles()
{
    static auto *const handles = new std::vector<PythonRemotingHandle *>;
    return *handles;
}

} // namespace

namespace detail {

std::chrono::milliseconds answer_send_timeout()
{
    return g_answer_send_timeout;
}

void set_answer_send_timeout(std::chrono::milliseconds timeout)
{
    g_answer_send_timeout = timeout;
}

std::chrono::milliseconds accept_retry_delay()
{
    return g_accept_retry_delay;
}

void set_accept_retry_delay(std::chrono::milliseconds delay)
{
    g_accept_retry_delay = delay;
}

// One accepted client: its socket, its own line framer, its answers not yet taken, and the
// notifiers and the deadlines that drive it. It either reads or sends, never both: while
// answers wait for a client that does not take them, its requests wait in the socket, and the
// GUI thread never waits for it. It is admitted by its first line with the token (see
// pmr_0::detail::admission_timeout); until then its framer keeps a small tail only.
class ClientConnection
{
public:
    using ClosedCallback = std::function<std::unique_ptr<ClientConnection>(ClientConnection *)>;
    // Asked when the first line holds the token: true admits the connection, which the server
    // then counts among its clients; false refuses it, and the connection closes.
    using AdmittingCallback = std::function<bool()>;

    ClientConnection(pmr_0::Socket socket, pmr_0::Remoter &remoter, ClosedCallback on_closed,
                     AdmittingCallback on_admitting)
        : _socket(std::move(socket))
        , _remoter(remoter)
        , _framer(pmr_0::detail::UNADMITTED_TAIL_BYTES)
        , _on_closed(std::move(on_closed))
        , _on_admitting(std::move(on_admitting))
        , _qt(std::make_unique<QObject>())
    {
        const auto fd = qintptr(_socket.native_handle());
        _readable = new QSocketNotifier(fd, QSocketNotifier::Read, _qt.get());
        _writable = new QSocketNotifier(fd, QSocketNotifier::Write, _qt.get());
        _writable->setEnabled(false);
        _deadline = new QTimer(_qt.get());
        _deadline->setSingleShot(true);
        QObject::connect(_readable, &QSocketNotifier::activated, _qt.get(),
                         [this] { _on_readable(); });
        QObject::connect(_writable, &QSocketNotifier::activated, _qt.get(),
                         [this] { _on_writable(); });
        QObject::connect(_deadline, &QTimer::timeout, _qt.get(), [this] { _on_deadline(); });
        _admission = new QTimer(_qt.get());
        _admission->setSingleShot(true);
        QObject::connect(_admission, &QTimer::timeout, _qt.get(), [this] { _on_admission_due(); });
        _admission->start(pmr_0::detail::admission_timeout());
    }
    ClientConnection(const ClientConnection &) = delete;
    ClientConnection &operator=(const ClientConnection &) = delete;

    bool admitted() const { return _admitted; }
    // Whether the connection is to be closed in its place when room is made for a new one.
    bool closes_before(const ClientConnection &other) const
    {
        if (_admitted || other._admitted)
            return other._admitted && !_admitted;
        return pmr_0::detail::closes_before(_refused, _received, other._refused, other._received);
    }

    // Closes the connection from outside its own handlers.
    void close() { _close(); }

private:
    // One read per notifier event; its complete lines are answered one by one and their answers
    // sent together. Request code may run a nested event loop: when the notifier fires in it, it
    // is switched off until the answers have gone (switching it per read would cost every
    // request two wake-ups of the event loop).
    void _on_readable()
    {
        if (_handling) {
            _readable->setEnabled(false);
            return;
        }
        std::optional<std::string> data;
        if (!pmr_0::guarded(_ending_report(READ_FAILED),
                            [&] { data = _socket.receive(READ_CHUNK); })) {
            _close();
            return;
        }
        if (data && data->empty()) {
            _close(); // the client has closed its side; an unfinished line goes with it
            return;
        }
        if (_refused)
            return; // what follows a refused first line is dropped
        if (data && !_admitted)
            _received += data->size();
        const auto request_failed = [this](const std::exception *error) {
            if (_admitted) {
                qCCritical(LOGGER).noquote()
                    << QString::fromLatin1(REQUEST_FAILED).arg(caught_line());
            } else if (dynamic_cast<const pmr_0::RequestTooLongError *>(error)) {
                _refuse(pmr_0::detail::AdmissionRule::LENGTH);
            } else {
                log_not_admitted(NOT_A_REQUEST);
            }
        };
        // A failure the handler does not answer: later answers would no longer pair with their
        // requests, so the connection ends once the answers before it have gone.
        if (!pmr_0::guarded(pmr_0::GuardReport::custom(request_failed), [&] {
                const QScopedValueRollback handling(_handling, true);
                for (const std::string &line :
                     data ? _framer.feed(*data) : std::vector<std::string>()) {
                    if (!_admitted && !_admit(line))
                        break;
                    _output += _remoter.handle_line(line);
                }
            }))
            _close_when_sent = !_refused;
        _send();
    }

    // The first line: admits the connection when it holds the token and the server has room.
    // Else the connection closes, after the answer to a line without the token.
    bool _admit(const std::string &line)
    {
        if (line.size() > pmr_0::detail::UNADMITTED_TAIL_BYTES) {
            _refuse(pmr_0::detail::AdmissionRule::LENGTH);
            return false;
        }
        _close_when_sent = true;
        if (!_remoter.holds_token(line)) {
            _output += _remoter.handle_line(line); // runs no code: refused, or not a request
            return false;
        }
        if (!_on_admitting())
            return false;
        _close_when_sent = false;
        _admitted = true;
        _admission->stop();
        _framer.set_max_tail_bytes(pmr_0::LineFramer::MAX_TAIL_BYTES);
        return true;
    }

    // Answers a first line that broke `rule`; what the peer still sends is read and dropped
    // until it closes its side or the admission time is up, so that a peer that writes its whole
    // request before it reads finds the answer.
    void _refuse(pmr_0::detail::AdmissionRule rule)
    {
        _output += pmr_0::detail::refusal_answer(rule);
        _refused = true;
        _close_when_sent = false;
    }

    void _on_admission_due()
    {
        if (_refused || _close_when_sent) {
            _close(); // answered already
            return;
        }
        qCDebug(LOGGER).noquote() << QString::fromLatin1(NOT_ADMITTED_IN_TIME)
                                         .arg(pmr_0::detail::admission_timeout().count());
        _output += pmr_0::detail::refusal_answer(pmr_0::detail::AdmissionRule::TIME);
        _close_when_sent = true;
        _send();
    }

    // A failure that ends the connection: quiet when the peer has gone, a debug line when the
    // connection was never admitted, else `message` at error level with the error's details.
    pmr_0::GuardReport _ending_report(const char *message) const
    {
        return pmr_0::GuardReport::custom([this, message](const std::exception *error) {
            if (dynamic_cast<const pmr_0::ConnectionGoneError *>(error))
                return;
            if (!_admitted)
                log_not_admitted(message);
            else
                qCCritical(LOGGER).noquote() << with_caught_details(QString::fromLatin1(message));
        });
    }

    void _on_writable()
    {
        _writable->setEnabled(false);
        _send();
    }

    void _on_deadline()
    {
        qCCritical(LOGGER).noquote()
            << QString::fromLatin1(WRITE_TIMED_OUT).arg(answer_send_timeout().count());
        _close();
    }

    // Sends what the socket takes without waiting. All gone: reads again (or closes when that
    // was asked for); else the rest waits for the write notifier, within the deadline.
    void _send()
    {
        const bool sent_all_it_took = pmr_0::guarded(_ending_report(WRITE_FAILED), [this] {
            while (_sent < _output.size()) {
                const std::size_t sent = _socket.send_some(std::string_view(_output).substr(_sent));
                if (sent == 0)
                    break;
                _sent += sent;
            }
            if (_refused && _sent == _output.size())
                _socket.shutdown_sending();
        });
        if (!sent_all_it_took) {
            _close();
            return;
        }
        if (_sent < _output.size()) {
            if (!_deadline->isActive())
                _deadline->start(answer_send_timeout());
            _readable->setEnabled(false);
            _writable->setEnabled(true);
            return;
        }
        _deadline->stop();
        // A large answer gives its memory back; a small buffer is kept for the next ones.
        if (_output.capacity() > KEPT_OUTPUT_BYTES)
            std::string().swap(_output);
        else
            _output.clear();
        _sent = 0;
        if (_close_when_sent) {
            _close();
            return;
        }
        _readable->setEnabled(true);
    }

    void _close()
    {
        QObject *qt = _qt.release();
        _readable->setEnabled(false);
        _writable->setEnabled(false);
        _deadline->stop();
        _admission->stop();
        qt->deleteLater();
        _socket.close();
        // The server lets go of this connection; it lives on until its notifiers go, after the
        // event that runs this handler has returned.
        std::shared_ptr<ClientConnection> self = _on_closed(this);
        QObject::connect(qt, &QObject::destroyed, [self] {});
    }

    pmr_0::Socket _socket;
    pmr_0::Remoter &_remoter;
    pmr_0::LineFramer _framer;
    ClosedCallback _on_closed;
    AdmittingCallback _on_admitting;
    std::string _output;   // answers not yet taken whole by the client
    std::size_t _sent = 0; // the leading bytes of _output already sent
    bool _close_when_sent = false;
    bool _handling = false;       // the lines of a read are being handled
    bool _admitted = false;       // its first line held the token
    bool _refused = false;        // its first line broke a rule of admission and was answered
    std::size_t _received = 0;    // the bytes received before it was admitted
    std::unique_ptr<QObject> _qt; // owns the notifiers and the deadline
    QSocketNotifier *_readable = nullptr;
    QSocketNotifier *_writable = nullptr;
    QTimer *_deadline = nullptr;  // runs while answers wait for the client
    QTimer *_admission = nullptr; // runs until the connection is admitted
};

ListenServer::ListenServer(const pmr_0::Socket &listen_socket, pmr_0::Remoter &remoter,
                           std::function<void()> on_connection_changed)
    : _listen_socket(listen_socket)
    , _remoter(remoter)
    , _on_connection_changed(std::move(on_connection_changed))
    , _notifier(std::make_unique<QSocketNotifier>(qintptr(listen_socket.native_handle()),
                                                  QSocketNotifier::Read))
    , _retry(std::make_unique<QTimer>())
{
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, _notifier.get(),
                     [this] { _on_accept(); });
    _retry->setSingleShot(true);
    QObject::connect(_retry.get(), &QTimer::timeout, _notifier.get(),
                     [this] { _notifier->setEnabled(true); });
}

ListenServer::~ListenServer() = default;

int ListenServer::connection_count() const
{
    return int(_admitted);
}

void ListenServer::_on_accept()
{
    pmr_0::Socket socket;
    const auto accept_failed = [](const std::exception *) {
        qCCritical(LOGGER).noquote()
            << QString::fromLatin1(ACCEPT_FAILED)
                   .arg(caught_line(), QString::number(accept_retry_delay().count()));
    };
    if (!pmr_0::guarded(pmr_0::GuardReport::custom(accept_failed),
                        [&] { socket = _listen_socket.accept(); })) {
        // Such failures (no descriptors or memory left) last a while, and the connection stays
        // pending, so the notifier would fire again at once: accepting pauses.
        _notifier->setEnabled(false);
        _retry->start(accept_retry_delay());
        return;
    }
    if (!_has_room()) {
        return; // refused: the client finds its connection closed
    }
    const auto unadmitted = std::size_t(std::count_if(
        _connections.begin(), _connections.end(), [](const auto &c) { return !c->admitted(); }));
    if (unadmitted < pmr_0::detail::MAX_UNADMITTED_CONNECTIONS) {
        if (unadmitted < pmr_0::detail::MAX_UNADMITTED_CONNECTIONS / 2)
            _evicting = false; // a storm that goes on is logged once
    } else {
        // One that has not shown the token makes room, so that peers without it cannot keep the
        // owner's new connection out: the one that has sent the least, so that idle peers go
        // before an owner whose first line comes in pieces.
        if (!_evicting)
            qCWarning(LOGGER).noquote() << QString::fromLatin1(TOO_MANY_UNADMITTED)
                                               .arg(pmr_0::detail::MAX_UNADMITTED_CONNECTIONS);
        _evicting = true;
        const auto first =
            std::min_element(_connections.begin(), _connections.end(),
                             [](const auto &a, const auto &b) { return a->closes_before(*b); });
        (*first)->close();
    }
    pmr_0::guarded(caught_report("python_remoting_qt: accept failed"), [&] {
        _connections.push_back(std::make_unique<ClientConnection>(
            std::move(socket), _remoter,
            [this](ClientConnection *closed) { return _on_client_closed(closed); },
            [this] { return _admit(); }));
    });
}

bool ListenServer::_admit()
{
    if (!_has_room())
        return false;
    ++_admitted;
    _on_connection_changed();
    return true;
}

bool ListenServer::_has_room()
{
    if (_admitted < MAX_CONNECTIONS)
        return true;
    if (!_refusing)
        qCWarning(LOGGER).noquote()
            << QString::fromLatin1(TOO_MANY_CONNECTIONS).arg(MAX_CONNECTIONS);
    _refusing = true;
    return false;
}

std::unique_ptr<ClientConnection> ListenServer::_on_client_closed(ClientConnection *connection)
{
    const auto found = std::find_if(_connections.begin(), _connections.end(),
                                    [connection](const auto &c) { return c.get() == connection; });
    std::unique_ptr<ClientConnection> closed = std::move(*found);
    _connections.erase(found);
    if (closed->admitted()) {
        --_admitted;
        _refusing = false;
        _on_connection_changed();
    }
    return closed;
}

} // namespace detail

PythonRemotingHandle::PythonRemotingHandle(std::unique_ptr<pmr_0::Remoter> remoter,
                                           pmr_0::Socket listen_socket,
                                           std::filesystem::path socket_path)
    : _remoter(std::move(remoter))
    , _listen_socket(std::move(listen_socket))
    , _socket_path(std::move(socket_path))
{}

void PythonRemotingHandle::_on_connection_changed()
{
    Q_EMIT sig_connection_changed(_server->connection_count());
}

PythonRemotingHandle *start_python_remoting(QApplication *app, const QString &env_var,
                                            const std::optional<QString> &default_path,
                                            std::optional<pmr_0::RemotingTransport> transport,
                                            const NamespaceEntries &extra_namespace)
{
    const std::optional<std::filesystem::path> socket_path = pmr_0::socket_path_from_env(
        env_var.toStdString(),
        default_path ? std::optional(pmr_0::path_of(*default_path)) : std::nullopt);
    if (!socket_path)
        return nullptr;
    const QString shown_path = pmr_0::qstring_of(*socket_path);

    const std::string secret = pmr_0::make_secret();
    pmr_0::Socket listen_socket;
    try {
        pmr_0::write_secret_file(*socket_path, secret);
        listen_socket = pmr_0::make_server_socket(*socket_path, transport);
    } catch (const pmr_0::IoError &) {
        qCWarning(LOGGER).noquote()
            << with_caught_details(QString::fromLatin1(CANNOT_LISTEN).arg(shown_path));
        return nullptr;
    }

    std::unique_ptr<pmr_0::Remoter> remoter;
    {
        const rt::GilLock lock;
        rt::PyRef globals = rt::check(PyDict_New());
        const auto put = [&globals](const std::string &name, const rt::PyRef &value) {
            rt::check_status(
                PyDict_SetItem(globals.get(), rt::str_from_utf8(name).get(), value.get()));
        };
        put("app", python_qt_objects::view_of(app));
        put("screenshot", python_qt_objects::screenshot_function());
        for (const auto &[name, value] : extra_namespace)
            put(name, value);
        remoter = std::make_unique<pmr_0::Remoter>(std::move(globals), secret);
    }

    auto *handle =
        new PythonRemotingHandle(std::move(remoter), std::move(listen_socket), *socket_path);
    handle->remoter().on_handled = [handle](const pmr_0::RemotingEvent &event) {
        Q_EMIT handle->sig_request_handled(event);
    };
    handle->_server = std::make_unique<detail::ListenServer>(
        handle->listen_socket(), handle->remoter(), [handle] { handle->_on_connection_changed(); });
    active_handles().push_back(handle);
    qCInfo(LOGGER).noquote() << QString::fromLatin1(LISTENING).arg(shown_path);
    return handle;
}

} // namespace pmr_dui
