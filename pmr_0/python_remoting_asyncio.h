#pragma once

// The remote inspector served on an asio event loop, for hosts that run one instead of the Qt
// event loop. Each received line goes to the core's Remoter, and its answer is written whole
// before the next line of that connection is read; the endpoint, the token and its file are the
// core's. The host hands over the namespace, which is used as it is, and observes handled
// requests through a callback of its own, or gets a log line per request without one. A
// connection counts once its first line holds the token; the rules of admission and the bound
// on connections are the core's (pmr_0::detail::MAX_CONNECTIONS).
//
// Logs through "pmr_0.python_remoting_asyncio". Everything runs on the thread of the host's
// io_context: the start, the connections and stop are coroutines of that one loop, and a request
// holds up the whole loop while its code runs. The interpreter's lock is taken per line.

#include <pmr_0/python_remoting.h>
#include <pmr_0/python_runtime.h>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace pmr_0 {

// The longest request line an admitted connection takes, in bytes before its line end. A longer
// line closes its connection without an answer.
inline constexpr std::size_t MAX_REQUEST_BYTES = 16 * 1024 * 1024;

namespace detail {
class StreamServer;
}

// A running inspector on an asio loop, made only by start_python_remoting_asyncio. The running
// server and each open connection keep the handle alive, so dropping it stops nothing: the
// caller keeps it in order to stop the inspector. Loop thread only; a handle that is not stopped
// holds I/O objects of the loop, so it must go no later than the io_context.
class PythonRemotingAsyncioHandle
{
public:
    // One connection's stream socket: its reader and its writer.
    using Stream = asio::generic::stream_protocol::socket;

    ~PythonRemotingAsyncioHandle();
    PythonRemotingAsyncioHandle(const PythonRemotingAsyncioHandle &) = delete;
    PythonRemotingAsyncioHandle &operator=(const PythonRemotingAsyncioHandle &) = delete;

    // The request handler that answers every line of every connection.
    Remoter &remoter() const { return *_remoter; }
    // The endpoint: the Unix socket file, or for TCP the endpoint file that holds the address.
    const std::filesystem::path &socket_path() const { return _socket_path; }
    // The running stream server; null until the start has set it and again from stop on.
    detail::StreamServer *server() const { return _server.get(); }
    // The number of open connections: those whose routine has started and not yet ended.
    int connection_count() const { return int(_writers.size()); }

    // Closes the server (no more connections) and every open connection, waits until the server
    // has closed, then removes the endpoint and token files (a missing file is no error; other
    // failures throw IoError) and logs "python_remoting_asyncio: stopped <path>" as a warning.
    // A second stop finds no server and removes and logs again. The routines of the closed
    // connections end at their next turn of the loop.
    asio::awaitable<void> stop();

    // The routine of one accepted connection: reads a line (at most MAX_REQUEST_BYTES before
    // its line end; at end of input what is left is the last line), answers it, writes the
    // answer whole and reads the next, until end of input. A connection error (reset, aborted,
    // refused, broken pipe) ends it silently; a line over the limit (RequestTooLongError), one
    // that is not UTF-8 and anything else that leaves Remoter::handle_line end it too and are
    // thrown on, once the connection is closed and counted out. The connection is admitted by its
    // first line as pmr_0::detail::MAX_CONNECTIONS describes: until then its line may hold
    // UNADMITTED_TAIL_BYTES, a first line without the token is answered and ends it, and one
    // that breaks a rule of admission or is no request ends it with at most a debug line.
    asio::awaitable<void> serve_connection(Stream stream);

private:
    friend class detail::StreamServer; // makes the handle and sets its server

    PythonRemotingAsyncioHandle(std::unique_ptr<Remoter> remoter,
                                std::filesystem::path socket_path);
    // Whether an admitted connection more may be served (those in _unadmitted do not count);
    // logs the refusal once, else.
    bool _has_room();

    std::unique_ptr<Remoter> _remoter;
    std::filesystem::path _socket_path;
    std::shared_ptr<detail::StreamServer> _server;
    struct Waiting;

    std::unordered_set<Stream *> _writers; // the open connections' streams, not owned
    std::vector<Waiting *> _unadmitted;    // those of _writers not yet admitted, oldest first
    bool _refusing = false; // refusals are logged once until an admitted connection closes
    bool _evicting = false; // making room is logged once until half the room is free
};

// Starts an inspector on the running loop unless the environment variable `env_var` switches
// it off. The endpoint is that variable's path, else `default_path`; none (off, or no path)
// gives null at once, with nothing written or logged. Writes the token file and opens the
// listening socket (`transport`: none for the platform's default); when either fails with
// IoError, logs the warning "python_remoting_asyncio: cannot listen on <path>, disabled" with
// the details, removes the token file again and gives null. Otherwise serves the endpoint with
// a Remoter over `namespace_` (a dict of the interpreter, used as it is) and the new token,
// logs "python_remoting_asyncio: listening on <path> (development only)" as a warning and
// gives the running handle.
//
// `on_handled` is called on the loop's thread for every request whose code ran; without it each
// is logged: "python_remoting_asyncio: eval: <result> | code=<code>" or "exec: ok | code=..." at
// info level, "<kind> failed: <exception> | code=<code>" as a warning. Other failures (of the
// interpreter or the loop) are thrown to the awaiting caller. Passing `namespace_` on needs no
// lock; a copy of a PyRef made for it does.
asio::awaitable<std::shared_ptr<PythonRemotingAsyncioHandle>>
start_python_remoting_asyncio(python_runtime::PyRef namespace_, std::string env_var,
                              std::optional<std::filesystem::path> default_path = {},
                              std::optional<RemotingTransport> transport = {},
                              std::function<void(const RemotingEvent &)> on_handled = {});

} // namespace pmr_0
