#pragma once

// The remote inspector served inside the Qt event loop of the thread that starts it, with no thread
// of its own. Read notifiers watch the listening socket and every client connection; each complete
// request line goes to the one request handler that all connections share, and the answers of one
// read go back together on the same socket, from a write notifier when the client does not take
// them at once. Requests run against a namespace that holds the application as "app", the toolkit's
// screenshot() as "screenshot" and whatever the caller adds (see python_qt_objects.h for how Qt
// objects look there). A connection counts once its first line holds the token; the rules of
// admission and the bound on connections are the core's (pmr_0::detail::MAX_CONNECTIONS). A
// started inspector runs until the process ends.
//
// Logs through "pmr_dui.python_remoting_qt". Everything belongs to the starting thread, which
// must run a Qt event loop (the GUI thread in the program).

#include <pmr_0/python_remoting.h>
#include <pmr_0/python_runtime.h>

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QApplication;
class QSocketNotifier;
class QTimer;

namespace pmr_dui {

class PythonRemotingHandle;

namespace detail {

class ClientConnection;

// Accepts the connections of one inspector and keeps them, in the order they were accepted.
class ListenServer
{
public:
    ListenServer(const pmr_0::Socket &listen_socket, pmr_0::Remoter &remoter,
                 std::function<void()> on_connection_changed);
    ~ListenServer();
    ListenServer(const ListenServer &) = delete;
    ListenServer &operator=(const ListenServer &) = delete;

    // The number of admitted connections: those of clients that showed the token.
    int connection_count() const;

private:
    void _on_accept();
    // Admits a connection when there is room, and reports the new count.
    bool _admit();
    // Whether an admitted connection more may be served; logs the refusal once, else.
    bool _has_room();
    std::unique_ptr<ClientConnection> _on_client_closed(ClientConnection *connection);

    const pmr_0::Socket &_listen_socket;
    pmr_0::Remoter &_remoter;
    std::function<void()> _on_connection_changed;
    std::vector<std::unique_ptr<ClientConnection>> _connections;
    std::unique_ptr<QSocketNotifier> _notifier;
    std::unique_ptr<QTimer> _retry; // the pause after a failed accept
    std::size_t _admitted = 0;      // the admitted ones of _connections
    bool _refusing = false;         // refusals are logged once until a connection closes
    bool _evicting = false;         // making room is logged once until half the room is free
};

// The most admitted connections served at once (see pmr_0::detail::MAX_CONNECTIONS for the
// rules of admission); further clients find theirs closed.
inline constexpr std::size_t MAX_CONNECTIONS = pmr_0::detail::MAX_CONNECTIONS;

// How long the answers of one read may take, in all, to be taken whole by their client: 10 s
// unless changed. A client that does not take them in time counts as a failed write and loses
// its connection; the GUI thread never waits for it.
std::chrono::milliseconds answer_send_timeout();
void set_answer_send_timeout(std::chrono::milliseconds timeout);

// How long accepting pauses after a failed accept: 1 s unless changed.
std::chrono::milliseconds accept_retry_delay();
void set_accept_retry_delay(std::chrono::milliseconds delay);

} // namespace detail

// Ordered names and objects for the inspector's namespace.
using NamespaceEntries = std::vector<std::pair<std::string, pmr_0::python_runtime::PyRef>>;

// Starts an inspector unless the environment variable `env_var` switches it off: the endpoint is
// that variable's path, else `default_path`; none (off, or no path) returns null silently. Writes
// the token file and opens the listening socket (`transport`: none for the platform's default);
// when either fails, logs the warning "python_remoting_qt: cannot listen on <path>, disabled"
// and returns null. The namespace holds "app" (`app`), "screenshot" and then `extra_namespace`
// in its order, whose entries replace those of the same name. Returns the running handle, owned
// by the registry: dropping it stops nothing. Other failures (the interpreter) are thrown.
PythonRemotingHandle *start_python_remoting(QApplication *app, const QString &env_var,
                                            const std::optional<QString> &default_path,
                                            std::optional<pmr_0::RemotingTransport> transport = {},
                                            const NamespaceEntries &extra_namespace = {});

// A running inspector: what keeps it alive, and its signals for a host that shows its activity.
// Made only by start_python_remoting and owned by its registry, without a parent; never
// destroyed.
class PythonRemotingHandle : public QObject
{
    Q_OBJECT

public:
    // The request handler that every connection of this inspector shares.
    pmr_0::Remoter &remoter() const { return *_remoter; }
    // The listening socket.
    const pmr_0::Socket &listen_socket() const { return _listen_socket; }
    // The endpoint in use: the socket file, or for TCP the endpoint file.
    const std::filesystem::path &socket_path() const { return _socket_path; }
    detail::ListenServer *server() const { return _server.get(); }

Q_SIGNALS:
    // The number of connected clients (admitted connections), after each admitted one and each
    // admitted one closed; connections that never showed the token do not count.
    void sig_connection_changed(int count);
    // One request whose code ran, before its answer is sent.
    void sig_request_handled(const pmr_0::RemotingEvent &event);

private:
    friend PythonRemotingHandle *start_python_remoting(QApplication *, const QString &,
                                                       const std::optional<QString> &,
                                                       std::optional<pmr_0::RemotingTransport>,
                                                       const NamespaceEntries &);

    PythonRemotingHandle(std::unique_ptr<pmr_0::Remoter> remoter, pmr_0::Socket listen_socket,
                         std::filesystem::path socket_path);
    void _on_connection_changed();

    std::unique_ptr<pmr_0::Remoter> _remoter;
    pmr_0::Socket _listen_socket;
    std::filesystem::path _socket_path;
    std::unique_ptr<detail::ListenServer> _server;
};

} // namespace pmr_dui
