#include <pmr_0/python_remoting_asyncio.h>

#include <pmr_0/log_category.h>
#include <pmr_0/python_remoting_p.h>
#include <pmr_0/utf8_paths.h>

#include <asio/basic_socket_acceptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <QScopeGuard>
#include <QString>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace pmr_0 {

namespace {

namespace fs = std::filesystem;
namespace rt = python_runtime;

PMR_LOGGING_CATEGORY(LOGGER, "pmr_0.python_remoting_asyncio")

constexpr char CANNOT_LISTEN[] = "python_remoting_asyncio: cannot listen on %1, disabled";
constexpr char LISTENING[] = "python_remoting_asyncio: listening on %1 (development only)";
constexpr char STOPPED[] = "python_remoting_asyncio: stopped %1";
constexpr char HANDLED[] = "python_remoting_asyncio: %1: %2 | code=%3";
constexpr char HANDLED_FAILED[] = "python_remoting_asyncio: %1 failed: %2 | code=%3";
constexpr char CONNECTION_FAILED[] = "python_remoting_asyncio: connection failed: ";
constexpr char ACCEPT_FAILED[] = "python_remoting_asyncio: accept failed: ";
constexpr char TOO_MANY_CONNECTIONS[] =
    "python_remoting_asyncio: %1 connections open, refusing more until one closes";
constexpr char TOO_MANY_UNADMITTED[] =
    "python_remoting_asyncio: %1 connections without the token "
    "open, closing the one that has sent the least for each new one";
constexpr char NOT_ADMITTED_IN_TIME[] =
    "python_remoting_asyncio: closing a connection that sent no line with the token within %1 ms";
constexpr char NOT_A_REQUEST[] =
    "python_remoting_asyncio: closing a connection whose first line is no request: ";

// How long the server waits after a failed accept before it accepts again: such failures (no
// descriptors or memory left) last a while, and the pending connection would fail at once again.
constexpr std::chrono::seconds ACCEPT_RETRY_DELAY{1};

using Handle = PythonRemotingAsyncioHandle;
using Stream = Handle::Stream;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

QString text_of(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}

// The handled-request callback when the host gives none.
void log_handled(const RemotingEvent &event)
{
    const QString kind = event.is_eval ? QStringLiteral("eval") : QStringLiteral("exec");
    if (event.exception) {
        qCWarning(LOGGER).noquote()
            << QString::fromLatin1(HANDLED_FAILED)
                   .arg(kind, text_of(*event.exception), text_of(event.code));
        return;
    }
    const QString outcome =
        event.is_eval ? text_of(event.result.value_or(std::string())) : QStringLiteral("ok");
    qCInfo(LOGGER).noquote() << QString::fromLatin1(HANDLED).arg(kind, outcome,
                                                                 text_of(event.code));
}

// The completion handler of a coroutine spawned on the loop: what left the coroutine is logged
// as `message` and its details (with `one_line`, on that one line without a stack); the loop,
// the server and the other connections go on.
auto logging_failure(const char *message, bool one_line)
{
    return [message, one_line](const std::exception_ptr &failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            const std::string details =
                one_line ? detail::caught_error_line() : detail::caught_error_details();
            qCCritical(LOGGER).noquote()
                << QString::fromLatin1(message) + text_of(details).trimmed();
        }
    };
}

// Whether a read or write that failed with `error` ends its connection without a word: the
// peer has gone, or the connection was closed here (by stop).
bool ends_quietly(const std::error_code &error)
{
    return error == asio::error::eof || error == asio::error::connection_reset ||
           error == asio::error::connection_aborted || error == asio::error::connection_refused ||
           error == asio::error::broken_pipe || error == asio::error::operation_aborted ||
           error == asio::error::bad_descriptor;
}

// Removes the file at `path`; a missing file is no error.
void remove_file(const fs::path &path)
{
    std::error_code error;
    if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
        detail::throw_io_error(error.message(), path);
}

// An acceptor on the loop of `executor` that takes over the listening socket `listening`.
Acceptor adopt(const asio::any_io_executor &executor, Socket listening, RemotingTransport transport)
{
    const asio::generic::stream_protocol protocol =
        transport == RemotingTransport::UNIX ? asio::generic::stream_protocol(AF_UNIX, 0)
                                             : asio::generic::stream_protocol(AF_INET, IPPROTO_TCP);
    Acceptor acceptor(executor);
    std::error_code error;
    acceptor.assign(protocol, listening.native_handle(), error);
    if (error)
        throw IoError(error.message());
    listening.release();
    return acceptor;
}

// The connection routine of `handle`, which lives at least as long as the routine runs.
asio::awaitable<void> serve(std::shared_ptr<Handle> handle, Stream stream)
{
    co_await handle->serve_connection(std::move(stream));
}

} // namespace

namespace detail {

// The stream server of one inspector: an acceptor that owns the listening socket, and an accept
// loop that runs each accepted connection's routine in a coroutine of its own. The loop keeps the
// server and the handle alive until the acceptor closes.
class StreamServer
{
public:
    explicit StreamServer(Acceptor acceptor)
        : _acceptor(std::move(acceptor))
        , _retry(_acceptor.get_executor())
        , _closed(_acceptor.get_executor(), asio::steady_timer::time_point::max())
    {}

    static std::shared_ptr<Handle> make_handle(std::unique_ptr<Remoter> remoter,
                                               fs::path socket_path)
    {
        return std::shared_ptr<Handle>(new Handle(std::move(remoter), std::move(socket_path)));
    }

    // Serves `acceptor` for `handle`, from now on, and stores the server in the handle.
    static void start(const std::shared_ptr<Handle> &handle, Acceptor acceptor)
    {
        auto server = std::make_shared<StreamServer>(std::move(acceptor));
        handle->_server = server;
        asio::co_spawn(server->_acceptor.get_executor(), _accept_loop(handle, server),
                       logging_failure(ACCEPT_FAILED, false));
    }

    // No more connections are accepted.
    void close()
    {
        std::error_code ignored;
        _acceptor.close(ignored);
        _retry.cancel();
    }

    // Returns once the accept loop has ended.
    asio::awaitable<void> wait_closed()
    {
        if (_serving) {
            std::error_code cancelled;
            co_await _closed.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        }
    }

private:
    static asio::awaitable<void> _accept_loop(std::shared_ptr<Handle> handle,
                                              std::shared_ptr<StreamServer> server)
    {
        const auto ended = qScopeGuard([&server] {
            server->_serving = false;
            server->_closed.cancel();
        });
        while (server->_acceptor.is_open()) {
            std::error_code error;
            Stream stream = co_await server->_acceptor.async_accept(
                asio::redirect_error(asio::use_awaitable, error));
            if (!server->_acceptor.is_open())
                break;
            if (error == asio::error::connection_aborted)
                continue; // the peer went before its connection was taken
            if (error) {
                qCCritical(LOGGER).noquote()
                    << QString::fromLatin1(ACCEPT_FAILED) + text_of(error.message());
                server->_retry.expires_after(ACCEPT_RETRY_DELAY);
                co_await server->_retry.async_wait(
                    asio::redirect_error(asio::use_awaitable, error));
                continue;
            }
            detail::keep_from_child_processes(stream.native_handle());
            asio::co_spawn(server->_acceptor.get_executor(), serve(handle, std::move(stream)),
                           logging_failure(CONNECTION_FAILED, true));
        }
    }

    Acceptor _acceptor;
    asio::steady_timer _retry;  // the pause after a failed accept
    asio::steady_timer _closed; // never expires; cancelled when the accept loop ends
    bool _serving = true;
};

} // namespace detail

namespace {

asio::awaitable<std::shared_ptr<Handle>>
start_remoting(std::shared_ptr<_object> namespace_, std::string env_var,
               std::optional<fs::path> default_path, std::optional<RemotingTransport> transport,
               std::function<void(const RemotingEvent &)> on_handled)
{
    const std::optional<fs::path> socket_path = socket_path_from_env(env_var, default_path);
    if (!socket_path)
        co_return nullptr;
    const QString shown_path = qstring_of(*socket_path);

    const std::string secret = make_secret();
    Socket listening;
    bool wrote_secret = false;
    try {
        write_secret_file(*socket_path, secret);
        wrote_secret = true;
        listening = make_server_socket(*socket_path, transport);
    } catch (const IoError &) {
        qCWarning(LOGGER).noquote() << QString::fromLatin1(CANNOT_LISTEN).arg(shown_path) + "\n" +
                                           text_of(detail::caught_error_details()).trimmed();
        // Only what this start wrote: a token file it refused to write over is not its own.
        if (wrote_secret) {
            std::error_code ignored; // the start gives none all the same
            fs::remove(secret_path_for_socket(*socket_path), ignored);
        }
    }
    if (!listening)
        co_return nullptr;

    std::unique_ptr<Remoter> remoter;
    {
        const rt::GilLock lock;
        remoter = std::make_unique<Remoter>(
            rt::PyRef::borrow(namespace_.get()), secret,
            on_handled ? std::move(on_handled)
                       : std::function<void(const RemotingEvent &)>(log_handled));
        namespace_.reset();
    }
    const std::shared_ptr<Handle> handle =
        detail::StreamServer::make_handle(std::move(remoter), *socket_path);
    detail::StreamServer::start(handle,
                                adopt(co_await asio::this_coro::executor, std::move(listening),
                                      detail::require_transport(transport)));
    qCWarning(LOGGER).noquote() << QString::fromLatin1(LISTENING).arg(shown_path);
    co_return handle;
}

} // namespace

PythonRemotingAsyncioHandle::PythonRemotingAsyncioHandle(std::unique_ptr<Remoter> remoter,
                                                         fs::path socket_path)
    : _remoter(std::move(remoter))
    , _socket_path(std::move(socket_path))
{}

PythonRemotingAsyncioHandle::~PythonRemotingAsyncioHandle() = default;

asio::awaitable<void> PythonRemotingAsyncioHandle::stop()
{
    const std::shared_ptr<detail::StreamServer> server = std::move(_server);
    if (server) {
        server->close();
        for (Stream *stream : std::vector<Stream *>(_writers.begin(), _writers.end())) {
            std::error_code ignored;
            stream->close(ignored);
        }
        co_await server->wait_closed();
    }
    remove_file(_socket_path);
    remove_file(secret_path_for_socket(_socket_path));
    qCWarning(LOGGER).noquote() << QString::fromLatin1(STOPPED).arg(qstring_of(_socket_path));
}

// A connection that has not been admitted yet, as its routine, its admission timer and the
// making of room for new connections see it.
struct PythonRemotingAsyncioHandle::Waiting
{
    Stream *stream;                // none once admitted or ended
    const asio::streambuf *buffer; // what the peer has sent
    bool refused = false;          // its first line broke a rule of admission and was answered
    bool timed_out = false;        // the admission time is up

    bool closes_before(const Waiting &other) const
    {
        return detail::closes_before(refused, buffer->size(), other.refused, other.buffer->size());
    }
};

namespace {

// Answers a first line that broke `rule` and ends the sending side; then, for a line too long,
// reads and drops what the peer still sends until it closes its side or the admission time is up
// (the timer cancels the read), so that a peer that writes its whole request before it reads
// finds the answer.
asio::awaitable<void> refuse(Stream &stream, detail::AdmissionRule rule)
{
    std::error_code error;
    const std::string answer = detail::refusal_answer(rule);
    co_await asio::async_write(stream, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, error));
    if (!error)
        stream.shutdown(Stream::shutdown_send, error);
    if (error || rule != detail::AdmissionRule::LENGTH)
        co_return;
    std::vector<char> dropped(detail::UNADMITTED_TAIL_BYTES);
    while (!error)
        co_await stream.async_read_some(asio::buffer(dropped),
                                        asio::redirect_error(asio::use_awaitable, error));
}

} // namespace

asio::awaitable<void> PythonRemotingAsyncioHandle::serve_connection(Stream stream)
{
    _writers.insert(&stream);
    // One byte more than the limit: room for a line of the limit and its line end. Until the
    // connection is admitted, the small limit.
    std::size_t limit = detail::UNADMITTED_TAIL_BYTES;
    auto buffer = std::make_unique<asio::streambuf>(limit + 1);
    // Shared with the admission timer's handler, which may run once the routine has ended.
    const auto waiting = std::make_shared<Waiting>(Waiting{&stream, buffer.get()});
    asio::steady_timer admission(stream.get_executor());
    const auto clean_up = qScopeGuard([this, &stream, &admission, waiting] {
        waiting->stream = nullptr;
        admission.cancel();
        _writers.erase(&stream);
        if (const auto found = std::find(_unadmitted.begin(), _unadmitted.end(), waiting.get());
            found != _unadmitted.end())
            _unadmitted.erase(found);
        else if (_writers.size() - _unadmitted.size() < detail::MAX_CONNECTIONS)
            _refusing = false;
        std::error_code ignored;
        stream.close(ignored);
    });
    _unadmitted.push_back(waiting.get());
    if (!_has_room())
        co_return; // refused: the client finds its connection closed
    if (_unadmitted.size() <= detail::MAX_UNADMITTED_CONNECTIONS) {
        if (_unadmitted.size() <= detail::MAX_UNADMITTED_CONNECTIONS / 2)
            _evicting = false; // a storm that goes on is logged once
    } else {
        // One that has not shown the token makes room, so that peers without it cannot keep the
        // owner's new connection out: the one that has sent the least, so that idle peers go
        // before an owner whose first line comes in pieces.
        if (!_evicting)
            qCWarning(LOGGER).noquote()
                << QString::fromLatin1(TOO_MANY_UNADMITTED).arg(detail::MAX_UNADMITTED_CONNECTIONS);
        _evicting = true;
        const auto first = std::min_element(
            _unadmitted.begin(), _unadmitted.end() - 1,
            [](const Waiting *a, const Waiting *b) { return a->closes_before(*b); });
        Stream *closing = (*first)->stream;
        _unadmitted.erase(first);
        std::error_code ignored;
        closing->close(ignored);
    }
    admission.expires_after(detail::admission_timeout());
    admission.async_wait([waiting](const std::error_code &error) {
        if (error || !waiting->stream)
            return;
        waiting->timed_out = true;
        std::error_code ignored;
        waiting->stream->cancel(ignored);
    });

    // The buffer made anew for `limit`, with what it holds.
    const auto replace_buffer = [&] {
        auto fresh = std::make_unique<asio::streambuf>(limit + 1);
        fresh->commit(asio::buffer_copy(fresh->prepare(buffer->size()), buffer->data()));
        buffer = std::move(fresh);
    };
    // No read after end of input: asio reads again only at the socket's next readiness event,
    // and a peer that has ended its sending side may never cause one.
    bool at_end = false;
    while (!at_end && stream.is_open()) {
        std::error_code error;
        std::size_t size = co_await asio::async_read_until(
            stream, *buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
        // A read cut short by the admission timer, or a first line too long.
        const bool late = waiting->stream && waiting->timed_out && error;
        if (late || (waiting->stream && error == asio::error::not_found)) {
            if (late)
                qCDebug(LOGGER).noquote() << QString::fromLatin1(NOT_ADMITTED_IN_TIME)
                                                 .arg(detail::admission_timeout().count());
            waiting->refused = true;
            co_await refuse(stream,
                            late ? detail::AdmissionRule::TIME : detail::AdmissionRule::LENGTH);
            break;
        }
        at_end = error == asio::error::eof;
        if (at_end)
            size = buffer->size(); // what is left is the last line
        else if (error == asio::error::not_found)
            throw RequestTooLongError("request line longer than " + std::to_string(limit) +
                                      " bytes");
        else if (ends_quietly(error))
            break;
        else if (error)
            throw IoError(error.message());
        if (size == 0)
            break;
        const asio::const_buffer data = buffer->data();
        const std::string_view line(static_cast<const char *>(data.data()), size);
        std::string answer;
        if (!waiting->stream) {
            answer = _remoter->handle_line(line);
        } else if (!_remoter->holds_token(line)) {
            try {
                answer = _remoter->handle_line(line); // runs no code: refused, or not a request
            } catch (const std::exception &) {
                qCDebug(LOGGER).noquote()
                    << QString::fromLatin1(NOT_A_REQUEST) + text_of(detail::caught_error_line());
                break;
            }
            at_end = true; // answered, then closed
        } else if (!_has_room()) {
            break;
        } else {
            waiting->stream = nullptr;
            admission.cancel();
            _unadmitted.erase(std::find(_unadmitted.begin(), _unadmitted.end(), waiting.get()));
            answer = _remoter->handle_line(line);
            limit = MAX_REQUEST_BYTES;
        }
        buffer->consume(size);
        // Admitted: the large limit. A large line gives its room back once it has gone.
        if (buffer->max_size() != limit + 1 || buffer->capacity() > LineFramer::KEPT_BYTES)
            replace_buffer();
        co_await asio::async_write(stream, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (ends_quietly(error))
            break;
        if (error)
            throw IoError(error.message());
    }
}

bool PythonRemotingAsyncioHandle::_has_room()
{
    if (_writers.size() - _unadmitted.size() < detail::MAX_CONNECTIONS)
        return true;
    if (!_refusing)
        qCWarning(LOGGER).noquote()
            << QString::fromLatin1(TOO_MANY_CONNECTIONS).arg(detail::MAX_CONNECTIONS);
    _refusing = true;
    return false;
}

asio::awaitable<std::shared_ptr<PythonRemotingAsyncioHandle>>
start_python_remoting_asyncio(python_runtime::PyRef namespace_, std::string env_var,
                              std::optional<std::filesystem::path> default_path,
                              std::optional<RemotingTransport> transport,
                              std::function<void(const RemotingEvent &)> on_handled)
{
    // Shared, so that the coroutine's frame may be dropped without the interpreter's lock.
    return start_remoting(python_runtime::share(std::move(namespace_)), std::move(env_var),
                          std::move(default_path), transport, std::move(on_handled));
}

} // namespace pmr_0
