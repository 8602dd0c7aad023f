#pragma once

// The remote inspector's core, free of any transport loop: the request handler, the record of each
// handled request, a splitter of raw reads into lines, and the endpoints. The handler evaluates or
// executes the code of one JSON request line against a long-lived namespace of the embedded
// interpreter; the endpoints are where an inspector listens, its per-start token and the files that
// hand both to a client, and the listening and client sockets.
//
// Wire protocol: UTF-8 JSON objects, one per line, in both directions. A request carries the
// token under "secret" and code under "eval" (one expression) or "exec" (statements); the
// answer holds "result", "stdout", "stderr", or "exception" with the traceback, or "error" for a
// request that was refused. Answer lines are pure ASCII.
//
// Nothing here starts a thread or logs, and the only state kept outside the objects is the
// handlers' shared store of compiled code (see Remoter). A Remoter and a LineFramer belong to the
// one thread that serves their connections; the other functions run in any thread.

#include <pmr_0/errors.h>
#include <pmr_0/python_runtime.h>

#include <QMetaType>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmr_0 {

// --- Request handler --------------------------------------------------------------------------

// The report of one request whose code ran, successfully or with an ordinary error. Its texts
// are one-line previews (see detail::preview); it never carries the token.
struct RemotingEvent
{
    bool is_eval = false;                 // an eval request, else an exec
    std::string code;                     // the request's code
    std::optional<std::string> result;    // an eval that ran: the rendering of its value
    std::optional<std::string> exception; // code that raised: "<class name>: <message>"

    bool operator==(const RemotingEvent &) const = default;
};

// Answers request lines. The namespace is the globals and locals of every request, so what one
// request binds is seen by all later ones, across every connection that shares the handler; the
// handler adds nothing to it. Code that comes again (of up to 4,096 code points) runs from the
// code object compiled for it before, unless compiling it showed a warning or the warning filters
// have changed since; the handlers of the process share these code objects, up to 256 at a time.
// The members may be changed between requests. Not for two threads at once; destroying a Remoter
// takes the interpreter's lock itself.
class Remoter
{
public:
    explicit Remoter(python_runtime::PyRef namespace_, std::optional<std::string> secret = {},
                     std::function<void(const RemotingEvent &)> on_handled = {});
    ~Remoter();
    Remoter(const Remoter &) = delete;
    Remoter &operator=(const Remoter &) = delete;

    // A dict of the interpreter, held by reference.
    python_runtime::PyRef namespace_;
    // When set, a request passes only with this token (compared in constant time).
    std::optional<std::string> secret;
    // Called once per request whose code ran, before its answer is returned, in the handling
    // thread, after the handler gave back the interpreter's lock. Its failure passes to the caller
    // of handle_line or handle_request, and that request's answer is lost.
    std::function<void(const RemotingEvent &)> on_handled;

    // Handles one request line (UTF-8 JSON, with or without its line end) and returns the answer
    // line, "\n" included. Takes the interpreter's lock itself. Throws ValueError for a line
    // that is not UTF-8 and "request is not a JSON object" for a JSON value that is not an
    // object; PythonError (not ordinary) when the code raised an exit request or an interrupt,
    // which the caller must pass on or handle rather than answer; and what on_handled throws.
    std::string handle_line(std::string_view line);

    // Handles one parsed request (a dict) and returns its answer (a dict). Needs the lock.
    // Throws as handle_line does.
    python_runtime::PyRef handle_request(const python_runtime::PyRef &request);

    // Whether the request line `line` would pass the token check of handle_line: true without a
    // secret; false for a line that is no JSON object or not UTF-8. Runs no code; takes the
    // interpreter's lock only for a line that the fast reader leaves to the interpreter's.
    bool holds_token(std::string_view line) const;
};

// A request line longer than its connection takes.
class RequestTooLongError : public ValueError
{
public:
    using ValueError::ValueError;
};

// Splits raw reads of one connection into lines. Not for two threads at once.
class LineFramer
{
public:
    // The most bytes of an unfinished line kept between reads, unless given otherwise.
    static constexpr std::size_t MAX_TAIL_BYTES = 16 * 1024 * 1024;
    // The room kept for the tail once a larger line has gone.
    static constexpr std::size_t KEPT_BYTES = 1024 * 1024;

    explicit LineFramer(std::size_t max_tail_bytes = MAX_TAIL_BYTES)
        : _max_tail_bytes(max_tail_bytes)
    {}

    // Appends `data` and returns the complete lines received so far, in order, each without its
    // line feed (a carriage return before it stays; empty lines are returned too). The rest
    // waits for the next call. Throws ValueError when a complete line is not valid UTF-8 (the
    // lines of this call are then dropped, the new tail kept) and RequestTooLongError "request
    // line longer than <n> bytes" when the tail grows beyond the bound of n bytes (the tail is
    // then dropped). Room grown past KEPT_BYTES for a line is given back once the line is out.
    std::vector<std::string> feed(std::string_view data);

    // The bytes of room held for the tail.
    std::size_t capacity() const { return _buffer.capacity(); }
    std::size_t max_tail_bytes() const { return _max_tail_bytes; }
    // Takes effect at the next feed.
    void set_max_tail_bytes(std::size_t max_tail_bytes) { _max_tail_bytes = max_tail_bytes; }

private:
    std::string _buffer;
    std::size_t _searched = 0; // the leading bytes of _buffer known to hold no line feed
    std::size_t _max_tail_bytes;
};

// --- Admission of connections (both bindings) -------------------------------------------------
//
// A connection counts as the owner's once its first complete line holds the token
// (Remoter::holds_token). That line may hold at most UNADMITTED_TAIL_BYTES before its line feed
// and must have come whole within admission_timeout(); a first line that breaks either rule gets
// the answer of refusal_answer() and the connection is closed (what the peer goes on sending
// meanwhile is read and dropped, so that the answer reaches a peer that writes its whole request
// before reading). A first line without the token gets its answer (as handle_line gives it) and
// the connection is closed. Of such waiting connections at most MAX_UNADMITTED_CONNECTIONS stay
// open: a further one closes a refused one first, else the one that has sent the fewest bytes,
// the oldest of those (closes_before), so that idle peers go before an owner whose first line
// comes in pieces. MAX_CONNECTIONS bounds the admitted ones only, so that peers that
// cannot read the token file cannot take the owner's place. A connection that has not been
// admitted ends with at most a debug line, and one whose peer has gone (ConnectionGoneError)
// with none.

namespace detail {

// The most admitted connections served at once; further clients find theirs closed.
inline constexpr std::size_t MAX_CONNECTIONS = 64;
// The most connections open at once that have not shown the token yet.
inline constexpr std::size_t MAX_UNADMITTED_CONNECTIONS = 64;
// The bound on the first line of a connection, in bytes before its line feed (a request with the
// token and short code takes some 100 bytes). Equal to one read, so that a first line never has
// to wait for a second read to be bounded.
inline constexpr std::size_t UNADMITTED_TAIL_BYTES = 65536;

// How long a new connection may take to send its first line: 5 s unless changed (for tests).
// The bindings' thread only.
std::chrono::milliseconds admission_timeout();
void set_admission_timeout(std::chrono::milliseconds timeout);

// The first-line rules that a connection can break.
enum class AdmissionRule {
    LENGTH, // longer than UNADMITTED_TAIL_BYTES
    TIME,   // not whole within admission_timeout()
};

// The answer line ("\n" included) to a first line that breaks `rule`: {"error": "..."} naming the
// rule and its bound.
std::string refusal_answer(AdmissionRule rule);

// Whether the waiting connection a (refused or not, bytes received) is closed before b to make
// room; ties go to the older, which the caller puts first.
inline bool closes_before(bool a_refused, std::size_t a_received, bool b_refused,
                          std::size_t b_received)
{
    return a_refused != b_refused ? a_refused : a_received < b_received;
}

} // namespace detail

// --- Endpoints and tokens ---------------------------------------------------------------------

enum class RemotingTransport {
    UNIX, // "unix": a Unix-domain stream socket
    TCP,  // "tcp": TCP on the loopback address, with an endpoint file naming the port
};

std::string to_text(RemotingTransport transport);
// Throws ValueError for a text that is no RemotingTransport.
RemotingTransport remoting_transport_from_text(std::string_view text);

// A TCP host and port.
struct TcpAddress
{
    std::string host;
    int port = 0;

    bool operator==(const TcpAddress &) const = default;
};

// The only address the TCP transport binds to.
inline constexpr char LOOPBACK_HOST[] = "127.0.0.1";

// A stream socket, closed with its owner; move-only. Its operations throw IoError with the
// system's message.
// The peer of a connection has gone: it reset or aborted the connection, or a send found its
// side closed.
class ConnectionGoneError : public IoError
{
public:
    using IoError::IoError;
};

class Socket
{
public:
#ifdef Q_OS_WIN
    using native_handle_type = std::uintptr_t; // SOCKET
#else
    using native_handle_type = int;
#endif

    Socket() noexcept = default;
    // Takes over an open socket.
    explicit Socket(native_handle_type handle) noexcept
        : _handle(handle)
    {}
    ~Socket()
    {
        close();
    }
    Socket(Socket &&other) noexcept
        : _handle(other.release())
    {}
    Socket &operator=(Socket &&other) noexcept;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    native_handle_type native_handle() const noexcept
    {
        return _handle;
    }
    // Hands the socket to the caller, who closes it; this one is left empty.
    native_handle_type release() noexcept;
    explicit operator bool() const noexcept;
    void close() noexcept;

    // Accepts one connection of this listening socket, waiting for one when none is pending.
    // The new socket is not inherited by child processes.
    Socket accept() const;
    // One receive of at most `max_bytes` that does not wait: the bytes, an empty text when the
    // peer has closed its side, or no value when nothing has arrived. Here and in the sends, a
    // peer that has gone (reset, aborted, broken pipe) gives ConnectionGoneError.
    std::optional<std::string> receive(std::size_t max_bytes) const;
    // Sends all of `data`, waiting while the peer does not take it, until `deadline`, which
    // fails with "Connection timed out". A peer that has gone gives an IoError, never a signal.
    void send_all(std::string_view data, std::chrono::steady_clock::time_point deadline) const;
    // One send that does not wait: the number of leading bytes of `data` the socket took, 0
    // when it would block. A peer that has gone gives an IoError, never a signal.
    std::size_t send_some(std::string_view data) const;
    // Ends the sending side: the peer reads to the end of what was sent, then end of input.
    void shutdown_sending() const;

private:
    native_handle_type _handle = INVALID_HANDLE;
#ifdef Q_OS_WIN
    static constexpr native_handle_type INVALID_HANDLE = ~native_handle_type(0);
#else
    static constexpr native_handle_type INVALID_HANDLE = -1;
#endif
};

// True where the socket layer offers Unix-domain sockets (not on Windows).
bool unix_sockets_available();
// UNIX where available, else TCP.
RemotingTransport default_transport();

// The default endpoint of an application: "/tmp/<app>_python_remoting.sock" for UNIX (always
// under /tmp), "<temporary folder>/<app>_python_remoting.endpoint" for TCP; `transport` none
// means the default transport.
std::filesystem::path default_endpoint_path(const std::string &app_name,
                                            std::optional<RemotingTransport> transport = {});

// A listening stream socket at `path`, left blocking and not inherited by child processes. What
// an earlier inspector left there is removed first: a socket (UNIX), the user's own regular
// file (TCP); anything else is left in place and refused. UNIX binds a socket file at `path`,
// mode 0600; TCP binds LOOPBACK_HOST on a port the system chooses and writes the endpoint file
// "<host>:<port>" at `path` (mode 0600, no line end). Throws IoError, with nothing left open.
Socket make_server_socket(const std::filesystem::path &path,
                          std::optional<RemotingTransport> transport = {});

// The address in the endpoint file at `path`: its text, trimmed, split at the last ":". Throws
// IoError "malformed TCP endpoint file <path>" without a host or with a port that is not
// decimal digits, "port out of range in TCP endpoint file <path>" for digits beyond an int,
// and the system's error when the file cannot be read.
TcpAddress read_tcp_endpoint(const std::filesystem::path &path);

// A socket connected to the inspector at `path` (blocking, no time limit). Refuses, with
// IoError, an endpoint file that is not the user's own and a Unix socket served by another
// user, so that a client never hands its token and code to whoever planted them.
Socket connect_client_socket(const std::filesystem::path &path,
                             std::optional<RemotingTransport> transport = {});

// The token file beside an endpoint: its file name followed by ".secret".
std::filesystem::path secret_path_for_socket(const std::filesystem::path &socket_path);

// Writes `secret` (UTF-8, no line end) into a new token file of `socket_path`, readable by the
// owner only. An existing file is replaced only when it is the user's own regular file (another
// name of it keeps its content), and no link is followed. Throws IoError.
void write_secret_file(const std::filesystem::path &socket_path, const std::string &secret);

// The content of the token file of `socket_path`, untrimmed; no value when there is none.
// Refuses, with IoError, a link, a file of another user and one that others may read. Throws
// ValueError when it is not UTF-8.
std::optional<std::string> read_secret_file(const std::filesystem::path &socket_path);

// A new token: 43 characters, the URL-safe Base64 form, unpadded, of 32 bytes from the system's
// secure random source.
std::string make_secret();

// The endpoint that the environment variable `env_var` selects: unset gives `default_path`; a
// value that, trimmed and in lower case, is "", "off" or "0" gives none (off); any other value
// is the path, exactly as set.
std::optional<std::filesystem::path>
socket_path_from_env(const std::string &env_var,
                     const std::optional<std::filesystem::path> &default_path = {});

namespace detail {

// The longest preview kept unshortened, in code points.
inline constexpr std::size_t EVENT_PREVIEW_MAX_LEN = 200;

// `text` (UTF-8) as one line: split at runs of white space (the interpreter's set), joined with
// single blanks, cut to EVENT_PREVIEW_MAX_LEN code points followed by "..." when longer. Takes
// the interpreter's lock itself.
std::string preview(std::string_view text);

inline constexpr char UNIX_SOCKET_SUFFIX[] = ".sock";
inline constexpr char TCP_ENDPOINT_SUFFIX[] = ".endpoint";

// The given transport, or the default of a platform with or without Unix-domain sockets; UNIX
// where there are none throws IoError "AF_UNIX is not available on this platform; use
// RemotingTransport.TCP.".
RemotingTransport require_transport(std::optional<RemotingTransport> transport);
RemotingTransport require_transport(std::optional<RemotingTransport> transport,
                                    bool unix_sockets_available);

// Inside a catch block only: the details of the exception being handled, for the log lines of
// the bindings: a Python error's traceback, else its kind and message with the catching
// thread's stack (see describe_caught_error).
std::string caught_error_details();
// Inside a catch block only: the exception being handled on one line, for a refusal that needs
// no stack: a Python error's class name, ": " and its message, else its message; line ends
// become blanks.
std::string caught_error_line();

} // namespace detail

} // namespace pmr_0

template<>
struct std::hash<pmr_0::RemotingEvent>
{
    std::size_t operator()(const pmr_0::RemotingEvent &event) const noexcept;
};

Q_DECLARE_METATYPE(pmr_0::RemotingEvent)
