#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/python_remoting_qt.h>

#include <pmr_dui/python_qt_objects.h>

#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>
#include <pmr_0/utf8_paths.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <algorithm>
#include <exception>

namespace pmr_dui {

namespace {

namespace rt = pmr_0::python_runtime;

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.python_remoting_qt")

const char CANNOT_LISTEN[] = "python_remoting_qt: cannot listen on %1, disabled";
const char LISTENING[] = "python_remoting_qt: listening on %1";
const char ACCEPT_FAILED[] = "python_remoting_qt: accept failed";
const char READ_FAILED[] = "python_remoting_qt: read failed, closing connection";
const char WRITE_FAILED[] = "python_remoting_qt: write failed, closing connection";
const char REQUEST_FAILED[] = "python_remoting_qt: request failed, closing connection";

// The most bytes taken from a client socket per read.
constexpr std::size_t READ_CHUNK = 65536;

std::chrono::milliseconds g_answer_send_timeout{10000};

// Inside a catch block: `message` and, on the lines below it, the details of the exception being
// handled: a Python traceback, else its kind, message and the catching thread's stack.
QString with_caught_details(const QString &message)
{
    return message + "\n" + QString::fromStdString(pmr_0::detail::caught_error_details()).trimmed();
}

// Inside a catch block: logs `message` at error level with the exception's details.
void log_caught(const char *message)
{
    qCCritical(LOGGER).noquote() << with_caught_details(QString::fromLatin1(message));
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

// One accepted client: its socket, its own line framer and its read notifier.
class ClientConnection
{
public:
    using ClosedCallback = std::function<std::unique_ptr<ClientConnection>(ClientConnection *)>;

    ClientConnection(pmr_0::Socket socket, pmr_0::Remoter &remoter, ClosedCallback on_closed)
        : _socket(std::move(socket))
        , _remoter(remoter)
        , _on_closed(std::move(on_closed))
        , _notifier(std::make_unique<QSocketNotifier>(qintptr(_socket.native_handle()),
                                                      QSocketNotifier::Read))
    {
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, _notifier.get(),
                         [this] { _on_readable(); });
    }
    ClientConnection(const ClientConnection &) = delete;
    ClientConnection &operator=(const ClientConnection &) = delete;

private:
    // One read per notifier event; its complete lines are answered one by one. The notifier
    // stays off meanwhile, since request code may run a nested event loop.
    void _on_readable()
    {
        _notifier->setEnabled(false);
        std::optional<std::string> data;
        try {
            data = _socket.receive(READ_CHUNK);
        } catch (...) {
            log_caught(READ_FAILED);
            _close();
            return;
        }
        if (data && data->empty()) {
            _close(); // the client has closed its side; an unfinished line goes with it
            return;
        }
        try {
            for (const std::string &line :
                 data ? _framer.feed(*data) : std::vector<std::string>()) {
                const std::string answer = _remoter.handle_line(line);
                try {
                    _socket.send_all(answer,
                                     std::chrono::steady_clock::now() + answer_send_timeout());
                } catch (...) {
                    log_caught(WRITE_FAILED);
                    _close();
                    return;
                }
            }
        } catch (...) {
            // A failure the handler does not answer: later answers would no longer pair with
            // their requests, so the connection ends.
            log_caught(REQUEST_FAILED);
            _close();
            return;
        }
        _notifier->setEnabled(true);
    }

    void _close()
    {
        QSocketNotifier *notifier = _notifier.release();
        notifier->setEnabled(false);
        notifier->deleteLater();
        _socket.close();
        // The server lets go of this connection; it lives on until the notifier goes, after the
        // event that runs this handler has returned.
        std::shared_ptr<ClientConnection> self = _on_closed(this);
        QObject::connect(notifier, &QObject::destroyed, [self] {});
    }

    pmr_0::Socket _socket;
    pmr_0::Remoter &_remoter;
    pmr_0::LineFramer _framer;
    ClosedCallback _on_closed;
    std::unique_ptr<QSocketNotifier> _notifier;
};

ListenServer::ListenServer(const pmr_0::Socket &listen_socket, pmr_0::Remoter &remoter,
                           std::function<void()> on_connection_changed)
    : _listen_socket(listen_socket)
    , _remoter(remoter)
    , _on_connection_changed(std::move(on_connection_changed))
    , _notifier(std::make_unique<QSocketNotifier>(qintptr(listen_socket.native_handle()),
                                                  QSocketNotifier::Read))
{
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, _notifier.get(),
                     [this] { _on_accept(); });
}

ListenServer::~ListenServer() = default;

int ListenServer::connection_count() const
{
    return int(_connections.size());
}

void ListenServer::_on_accept()
{
    try {
        pmr_0::Socket socket = _listen_socket.accept();
        _connections.push_back(std::make_unique<ClientConnection>(
            std::move(socket), _remoter,
            [this](ClientConnection *closed) { return _on_client_closed(closed); }));
        _on_connection_changed();
    } catch (...) {
        log_caught(ACCEPT_FAILED);
    }
}

std::unique_ptr<ClientConnection> ListenServer::_on_client_closed(ClientConnection *connection)
{
    const auto found = std::find_if(_connections.begin(), _connections.end(),
                                    [connection](const auto &c) { return c.get() == connection; });
    std::unique_ptr<ClientConnection> closed = std::move(*found);
    _connections.erase(found);
    _on_connection_changed();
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
