// The inspector on an asio loop, driven by plain socket clients. Each test runs its io_context
// on a thread of its own and starts its inspector with the endpoint in its own folder; the test
// thread is the clients' and waits for answers with generous time-outs.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/pmr_0.h>
#include <pmr_0/utf8_paths.h>

#include "testing/inspector_peers.h"
#include "testing/inspector_requests.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
namespace rt = pmr_0::python_runtime;
using pmr_0::PythonRemotingAsyncioHandle;
using pmr_0::RemotingEvent;
using pmr_0::RemotingTransport;
using Handle = std::shared_ptr<PythonRemotingAsyncioHandle>;
using Clock = std::chrono::steady_clock;
using pmr_testing::request;
using pmr_testing::result_of;

constexpr char VAR[] = "PMR_TEST_PYTHON_REMOTING_ASYNCIO_SOCKET";
constexpr char CATEGORY[] = "pmr_0.python_remoting_asyncio";
constexpr auto WAIT = std::chrono::seconds(30);

Clock::time_point soon()
{
    return Clock::now() + WAIT;
}

// Waits until `done` holds, for at most WAIT; returns whether it held.
bool wait_until(const std::function<bool()> &done)
{
    const Clock::time_point deadline = soon();
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An io_context run by a thread of its own for the life of the object.
class Loop
{
public:
    Loop()
        : _work(asio::make_work_guard(io))
        , _thread([this] { io.run(); })
    {}
    ~Loop()
    {
        _work.reset();
        io.stop();
        _thread.join();
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // Runs `task` on the loop and waits for its result; its failure is thrown here.
    template<class T>
    T run(asio::awaitable<T> task)
    {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }

    // Calls `f` on the loop's thread and returns its result.
    template<class F>
    auto call(F f)
    {
        using Result = decltype(f());
        std::packaged_task<Result()> task(std::move(f));
        std::future<Result> result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    std::thread _thread;
};

rt::PyRef new_namespace()
{
    const rt::GilLock lock;
    return rt::check(PyDict_New());
}

// Starts an inspector with the test's variable set to `endpoint`, or unset for none.
Handle start(Loop &loop, const std::optional<fs::path> &endpoint,
             const std::optional<fs::path> &default_path = {},
             std::optional<RemotingTransport> transport = {},
             std::function<void(const RemotingEvent &)> on_handled = {},
             rt::PyRef namespace_ = new_namespace())
{
    if (endpoint)
        ::setenv(VAR, endpoint->c_str(), 1);
    else
        ::unsetenv(VAR);
    Handle handle = loop.run(pmr_0::start_python_remoting_asyncio(
        std::move(namespace_), VAR, default_path, transport, std::move(on_handled)));
    ::unsetenv(VAR);
    return handle;
}

// A client of the inspector at `endpoint`, in the test thread.
class Client
{
public:
    explicit Client(const fs::path &endpoint, std::optional<RemotingTransport> transport = {})
        : socket(pmr_0::connect_client_socket(endpoint, transport))
        , token(pmr_0::read_secret_file(endpoint).value())
    {}

    // Sends `bytes`; a connection that the inspector has closed meanwhile is no error here.
    void send(const std::string &bytes) const
    {
        try {
            socket.send_all(bytes, soon());
        } catch (const pmr_0::IoError &) {
        }
    }
    void send(const char *kind, const std::string &code) const { send(request(token, kind, code)); }

    // The next answer line, line end included; none when the connection ends first.
    std::optional<std::string> answer()
    {
        for (;;) {
            if (const std::size_t end = _pending.find('\n'); end != std::string::npos) {
                std::string line = _pending.substr(0, end + 1);
                _pending.erase(0, end + 1);
                return line;
            }
            if (!_receive())
                return std::nullopt;
        }
    }
    std::string eval(const std::string &code)
    {
        send("eval", code);
        return result_of(answer().value_or("(no answer)"));
    }
    // Whether the inspector closes the connection without sending anything.
    bool closed_without_answer()
    {
        while (_receive()) {
        }
        return _pending.empty();
    }

    pmr_0::Socket socket;
    const std::string token;

private:
    // Waits for bytes; false at the end of the connection (or after WAIT).
    bool _receive()
    {
        pollfd readable = {socket.native_handle(), POLLIN, 0};
        if (::poll(&readable, 1, int(std::chrono::milliseconds(WAIT).count())) <= 0)
            return false;
        try {
            const std::optional<std::string> part = socket.receive(65536);
            if (!part)
                return true;
            _pending += *part;
            return !part->empty();
        } catch (const pmr_0::IoError &) {
            return false; // reset
        }
    }

    std::string _pending;
};

struct Logged
{
    QtMsgType type;
    QString message;
    bool operator==(const Logged &) const = default;
};

std::vector<Logged> logged(const pmr_testing::LogCapture &log)
{
    std::vector<Logged> found;
    for (const auto &record : log.records())
        if (record.category == QLatin1String(CATEGORY))
            found.push_back({record.type, record.message});
    return found;
}

void PrintTo(const Logged &logged, std::ostream *out)
{
    *out << int(logged.type) << " " << logged.message.toStdString();
}

int connections(Loop &loop, const Handle &handle)
{
    return loop.call([&] { return handle->connection_count(); });
}

// An inspector on the default transport, stopped at the end of the test.
class PythonRemotingAsyncioServing : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(handle, nullptr); }
    void TearDown() override
    {
        if (handle)
            loop.run(handle->stop());
    }

    int connection_count() { return connections(loop, handle); }

    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    Loop loop;
    const Handle handle = start(loop, endpoint);
};

TEST(PythonRemotingAsyncio, SwitchedOffOrWithoutPathStartsNothing)
{
    const pmr_testing::TempDir temp;
    const pmr_testing::LogCapture log({CATEGORY});
    Loop loop;
    const fs::path fallback = temp / "default.sock";
    for (const char *value : {"off", " OFF ", "0", "", " \t"})
        EXPECT_EQ(start(loop, fs::path(value), fallback), nullptr) << '"' << value << '"';
    EXPECT_EQ(start(loop, std::nullopt), nullptr);
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_TRUE(logged(log).empty());
}

TEST(PythonRemotingAsyncio, RequestsAreAnsweredInOrderAndLogged)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    const pmr_testing::LogCapture log({CATEGORY});
    Loop loop;
    rt::PyRef namespace_ = new_namespace();
    rt::PyRef shared = [&] {
        const rt::GilLock lock;
        return namespace_;
    }();
    // The variable unset: the default path.
    const Handle handle = start(loop, std::nullopt, endpoint, {}, {}, std::move(namespace_));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->socket_path(), endpoint);
    EXPECT_NE(handle->server(), nullptr);

    Client client(endpoint);
    client.send(request(client.token, "exec", "x = 5") + request(client.token, "eval", "x + 1"));
    EXPECT_EQ(client.answer(), "{\"stdout\": \"\", \"stderr\": \"\"}\n");
    EXPECT_EQ(result_of(client.answer().value_or("")), "6");
    client.send("eval", "1/0");
    EXPECT_NE(client.answer().value_or("").find("ZeroDivisionError"), std::string::npos);
    // Refused requests are answered and not logged.
    client.send(request("wrong", "eval", "1"));
    EXPECT_EQ(client.answer(), "{\"error\": \"unauthorized\"}\n");
    client.send(R"({"secret": ")" + client.token + R"("})" + "\n");
    EXPECT_EQ(client.answer(), "{\"error\": \"expected 'eval' or 'exec' key\"}\n");
    loop.run(handle->stop());

    const QString path = pmr_0::qstring_of(endpoint);
    const std::vector<Logged> expected = {
        {QtWarningMsg, "python_remoting_asyncio: listening on " + path + " (development only)"},
        {QtInfoMsg, "python_remoting_asyncio: exec: ok | code=x = 5"},
        {QtInfoMsg, "python_remoting_asyncio: eval: 6 | code=x + 1"},
        {QtWarningMsg, "python_remoting_asyncio: eval failed: ZeroDivisionError: division by "
                       "zero | code=1/0"},
        {QtWarningMsg, "python_remoting_asyncio: stopped " + path},
    };
    EXPECT_EQ(logged(log), expected);

    // The requests ran in the caller's own namespace, which got no names from the binding.
    const rt::GilLock lock;
    const rt::PyRef keys = rt::check(PyDict_Keys(shared.get()));
    EXPECT_EQ(rt::utf8_of(rt::check(PyObject_Repr(keys.get())).get()), "['__builtins__', 'x']");
    shared = rt::PyRef();
}

TEST(PythonRemotingAsyncio, ACallbackTakesTheRequestsInsteadOfTheLog)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    const pmr_testing::LogCapture log({CATEGORY});
    Loop loop;
    std::vector<RemotingEvent> events; // filled on the loop's thread, read after stop
    const Handle handle = start(loop, endpoint, {}, {},
                                [&events](const RemotingEvent &event) { events.push_back(event); });
    ASSERT_NE(handle, nullptr);
    Client client(endpoint);
    EXPECT_EQ(client.eval("1+1"), "2");
    client.send("exec", "raise ValueError('no')");
    ASSERT_TRUE(client.answer());
    loop.run(handle->stop());
    EXPECT_EQ(events, (std::vector<RemotingEvent>{
                          {true, "1+1", "2", {}},
                          {false, "raise ValueError('no')", {}, "ValueError: no"}}));
    for (const Logged &record : logged(log))
        EXPECT_FALSE(record.message.contains("code=")) << record.message.toStdString();
}

TEST_F(PythonRemotingAsyncioServing, LinesUpToTheLimitAreAnswered)
{
    const struct
    {
        const char *name;
        std::string line;
        std::string answer;
    } cases[] = {
        {"empty line", "\n",
         "{\"error\": \"invalid JSON: Expecting value: line 2 column 1 (char 1)\"}\n"},
        {"the limit in blanks", std::string(pmr_0::MAX_REQUEST_BYTES, ' ') + "\n",
         "{\"error\": \"invalid JSON: Expecting value: line 2 column 1 (char 16777217)\"}\n"},
    };
    Client client(endpoint);
    EXPECT_EQ(client.eval("'admitted'"), "'admitted'");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.line);
        EXPECT_EQ(client.answer(), c.answer);
    }
    // The line end of a CRLF line does no harm.
    std::string crlf = request(client.token, "eval", "'crlf'");
    client.send(crlf.insert(crlf.size() - 1, "\r"));
    EXPECT_EQ(result_of(client.answer().value_or("")), "'crlf'");
}

// A line that gets no answer: it ends its connection, and the error is logged.
struct Unanswerable
{
    const char *name;
    std::function<std::string(const Client &)> line;
    const char *detail; // in the logged details
};

TEST_F(PythonRemotingAsyncioServing, AnUnanswerableLineClosesOnlyItsConnection)
{
    const Unanswerable cases[] = {
        {"one byte over the limit",
         [](const Client &) { return std::string(pmr_0::MAX_REQUEST_BYTES + 1, ' ') + "\n"; },
         "request line longer than 16777216 bytes"},
        {"not UTF-8", [](const Client &) { return std::string("{\"eval\": \"\xff\"}\n"); },
         "not valid UTF-8"},
        {"not an object", [](const Client &) { return std::string("[1]\n"); },
         "request is not a JSON object"},
        {"exit request",
         [](const Client &c) { return request(c.token, "exec", "raise SystemExit(2)"); },
         "SystemExit: 2"},
        {"exit() call", [](const Client &c) { return request(c.token, "eval", "exit()"); },
         "SystemExit"},
        {"interrupt",
         [](const Client &c) { return request(c.token, "exec", "raise KeyboardInterrupt"); },
         "KeyboardInterrupt"},
    };
    Client bystander(endpoint);
    for (const Unanswerable &c : cases) {
        SCOPED_TRACE(c.name);
        Client failing(endpoint);
        ASSERT_EQ(failing.eval("'admitted'"), "'admitted'");
        const pmr_testing::LogCapture log({CATEGORY});
        // The line after it is never read.
        failing.send(c.line(failing) + request(failing.token, "eval", "1"));
        EXPECT_TRUE(failing.closed_without_answer());
        EXPECT_TRUE(wait_until([&] { return connection_count() == 1; }));
        const std::vector<Logged> records = logged(log);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, QtCriticalMsg);
        EXPECT_TRUE(records[0].message.startsWith("python_remoting_asyncio: connection failed: "));
        EXPECT_TRUE(records[0].message.contains(c.detail)) << records[0].message.toStdString();
        EXPECT_FALSE(records[0].message.contains('\n')) << "one line, no stack";
        EXPECT_EQ(bystander.eval("'still served'"), "'still served'");
    }
}

TEST_F(PythonRemotingAsyncioServing, ALastRequestWithoutLineEndIsAnsweredAtEndOfInput)
{
    Client client(endpoint);
    std::string line = request(client.token, "eval", "'last'");
    line.pop_back();
    client.send(line);
    ASSERT_EQ(::shutdown(client.socket.native_handle(), SHUT_WR), 0);
    EXPECT_EQ(result_of(client.answer().value_or("")), "'last'");
    EXPECT_TRUE(client.closed_without_answer());
    EXPECT_TRUE(wait_until([&] { return connection_count() == 0; }));
}

TEST_F(PythonRemotingAsyncioServing, APeerThatResetsInTheMiddleOfAnAnswerEndsQuietly)
{
    const pmr_testing::LogCapture log({CATEGORY});
    Client bystander(endpoint);
    {
        Client resetting(endpoint);
        ASSERT_TRUE(wait_until([&] { return connection_count() == 2; }));
        resetting.send("eval", "'x' * 50_000_000");
        pollfd readable = {resetting.socket.native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, int(std::chrono::milliseconds(WAIT).count())), 1);
        // Closing with unread data and no linger time sends a reset.
        const linger abort_now = {1, 0};
        ::setsockopt(resetting.socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort_now,
                     sizeof abort_now);
    }
    EXPECT_TRUE(wait_until([&] { return connection_count() == 1; }));
    EXPECT_EQ(bystander.eval("'alive'"), "'alive'");
    // The two requests, and nothing on the connection's end.
    const std::vector<Logged> records = logged(log);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].message.startsWith("python_remoting_asyncio: eval: 'xxxxx"));
    EXPECT_EQ(records[1].message, "python_remoting_asyncio: eval: 'alive' | code='alive'");
}

TEST(PythonRemotingAsyncio, StopClosesTheConnectionsAndRemovesTheFiles)
{
    for (const RemotingTransport transport : {RemotingTransport::UNIX, RemotingTransport::TCP}) {
        SCOPED_TRACE(pmr_0::to_text(transport));
        const pmr_testing::TempDir temp;
        const fs::path endpoint = temp / "app.endpoint";
        const pmr_testing::LogCapture log({CATEGORY});
        Loop loop;
        const Handle handle = start(loop, endpoint, {}, transport);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(connections(loop, handle), 0);
        Client first(endpoint, transport);
        Client second(endpoint, transport);
        EXPECT_TRUE(wait_until([&] { return connections(loop, handle) == 2; }));
        EXPECT_EQ(first.eval("1+1"), "2");

        loop.run(handle->stop());
        EXPECT_EQ(loop.call([&] { return handle->server(); }), nullptr);
        EXPECT_FALSE(fs::exists(endpoint));
        EXPECT_FALSE(fs::exists(pmr_0::secret_path_for_socket(endpoint)));
        EXPECT_TRUE(first.closed_without_answer());
        EXPECT_TRUE(second.closed_without_answer());
        EXPECT_TRUE(wait_until([&] { return connections(loop, handle) == 0; }));

        // Again: nothing to close or remove, and the same line.
        EXPECT_NO_THROW(loop.run(handle->stop()));
        const Logged stopped = {QtWarningMsg,
                                "python_remoting_asyncio: stopped " + pmr_0::qstring_of(endpoint)};
        const std::vector<Logged> records = logged(log);
        EXPECT_EQ(std::count(records.begin(), records.end(), stopped), 2);
    }
}

TEST(PythonRemotingAsyncio, AnEndpointThatCannotListenLeavesNoTokenFileOfItsOwn)
{
    const pmr_testing::TempDir temp;
    fs::create_directory(temp / "taken");
    Loop loop;
    // No folder for the token file; a folder in the endpoint's place, after the token file.
    for (const fs::path &endpoint : {temp / "missing" / "app.sock", temp / "taken"}) {
        SCOPED_TRACE(endpoint);
        const pmr_testing::LogCapture log({CATEGORY});
        EXPECT_EQ(start(loop, endpoint), nullptr);
        const std::vector<Logged> records = logged(log);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, QtWarningMsg);
        EXPECT_TRUE(records[0].message.startsWith("python_remoting_asyncio: cannot listen on " +
                                                  pmr_0::qstring_of(endpoint) + ", disabled\n"))
            << records[0].message.toStdString();
        EXPECT_FALSE(fs::exists(pmr_0::secret_path_for_socket(endpoint)));
    }
    EXPECT_TRUE(fs::is_directory(temp / "taken"));

    // What stands at the token path and was refused is not this start's to remove: a link
    // planted there and a folder.
    const fs::path target = temp.write("target", "planted");
    fs::create_symlink(target, pmr_0::secret_path_for_socket(temp / "linked.sock"));
    fs::create_directory(pmr_0::secret_path_for_socket(temp / "folder.sock"));
    for (const char *name : {"linked.sock", "folder.sock"}) {
        SCOPED_TRACE(name);
        const fs::path endpoint = temp / name;
        const pmr_testing::LogCapture log({CATEGORY});
        EXPECT_EQ(start(loop, endpoint), nullptr);
        ASSERT_EQ(logged(log).size(), 1u);
        EXPECT_TRUE(fs::exists(fs::symlink_status(pmr_0::secret_path_for_socket(endpoint))));
        EXPECT_FALSE(fs::exists(endpoint));
    }
    EXPECT_EQ(pmr_testing::read_text(target), "planted");
}

// Peers that cannot read the token (another local user on the TCP transport) hold connections
// open, idle or sending without a line end, while the owner's client is answered.
TEST(PythonRemotingAsyncio, PeersWithoutTheTokenCannotKeepTheOwnerOut)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.endpoint";
    Loop loop;
    const auto timeout = loop.call([] { return pmr_0::detail::admission_timeout(); });
    loop.call([] { pmr_0::detail::set_admission_timeout(std::chrono::seconds(2)); });
    const pmr_testing::LogCapture log({CATEGORY});
    const Handle handle = start(loop, endpoint, {}, RemotingTransport::TCP, [](const auto &) {});
    ASSERT_NE(handle, nullptr);
    const auto connect = [&] {
        return pmr_0::connect_client_socket(endpoint, RemotingTransport::TCP);
    };
    // Closed by the inspector, after its answer to a line that did not come in time.
    const auto ended = [](const pmr_0::Socket &socket) {
        const std::optional<std::string> answer = pmr_testing::read_to_end(socket);
        return answer &&
               (answer->empty() || answer->find("no first line within") != std::string::npos);
    };

    // Twice the bound of idle peers: the oldest make room for the newer, and the owner's new
    // connection is answered.
    std::vector<pmr_0::Socket> idle;
    for (std::size_t i = 0; i < 2 * pmr_0::detail::MAX_CONNECTIONS; ++i)
        idle.push_back(connect());
    ASSERT_TRUE(wait_until([&] {
        return connections(loop, handle) == int(pmr_0::detail::MAX_UNADMITTED_CONNECTIONS);
    }));
    Client owner(endpoint, RemotingTransport::TCP);
    EXPECT_EQ(owner.eval("'answered'"), "'answered'");
    EXPECT_EQ(log.messages(CATEGORY).count(
                  "python_remoting_asyncio: 64 connections without the "
                  "token open, closing the one that has sent the least for each new one"),
              1);

    // A first line without the token is answered and ends its connection.
    Client wrong(endpoint, RemotingTransport::TCP);
    wrong.send(request("not the token", "eval", "'run'"));
    EXPECT_EQ(wrong.answer(), "{\"error\": \"unauthorized\"}\n");
    EXPECT_TRUE(wrong.closed_without_answer());

    // Idle peers are closed once the time for the first line has passed; the owner's stays.
    EXPECT_TRUE(std::all_of(idle.begin(), idle.end(), ended));
    EXPECT_TRUE(wait_until([&] { return connections(loop, handle) == 1; }));
    EXPECT_EQ(owner.eval("'still served'"), "'still served'");

    // The bound counts the admitted connections.
    std::vector<std::unique_ptr<Client>> admitted;
    for (std::size_t i = 1; i < pmr_0::detail::MAX_CONNECTIONS; ++i) {
        admitted.push_back(std::make_unique<Client>(endpoint, RemotingTransport::TCP));
        ASSERT_EQ(admitted.back()->eval("'admitted'"), "'admitted'");
    }
    Client refused(endpoint, RemotingTransport::TCP);
    refused.send("eval", "'refused'");
    EXPECT_TRUE(refused.closed_without_answer());
    EXPECT_EQ(log.messages(CATEGORY).count(
                  "python_remoting_asyncio: 64 connections open, refusing more until one closes"),
              1);
    EXPECT_EQ(owner.eval("'still served'"), "'still served'");
    loop.run(handle->stop());
    loop.call([timeout] { pmr_0::detail::set_admission_timeout(timeout); });
}

// An inspector on TCP, which peers without the token file can reach, stopped at the end.
class PythonRemotingAsyncioOverTcp : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(handle, nullptr); }
    void TearDown() override
    {
        if (handle)
            loop.run(handle->stop());
    }

    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.endpoint";
    Loop loop;
    const Handle handle =
        start(loop, endpoint, {}, RemotingTransport::TCP, [](const RemotingEvent &) {});
};

// Peers that send a first line that is no request, or one that is too long, and reset: nothing
// is logged at the levels shown, and the owner is served.
TEST_F(PythonRemotingAsyncioOverTcp, PeersWithoutTheTokenEndWithoutAWord)
{
    const pmr_testing::LogCapture log;
    const std::string lines[] = {"wrong\n", "[1]\n", "\xff\n", std::string(70000, 'x')};
    for (int i = 0; i < 200; ++i) {
        pmr_0::Socket peer = pmr_0::connect_client_socket(endpoint, RemotingTransport::TCP);
        try {
            peer.send_all(lines[i % 4], soon());
        } catch (const pmr_0::IoError &) {
        }
        pmr_testing::reset(peer);
    }
    Client owner(endpoint, RemotingTransport::TCP);
    EXPECT_EQ(owner.eval("'answered'"), "'answered'");
    EXPECT_EQ(logged(log), std::vector<Logged>{});
}

// The admission rules, the same on both bindings: a first line of at most 64 KiB (a longer one
// is answered with the rule, however long the peer goes on writing), whole within the time.
TEST_F(PythonRemotingAsyncioOverTcp, FirstLinesThatBreakTheRulesAreAnsweredWithTheRule)
{
    const std::string too_long =
        "{\"error\": \"first line longer than 65536 bytes: a connection's first line must "
        "hold the token within 65536 bytes\"}\n";
    for (const std::size_t size :
         {std::size_t(65537), std::size_t(1) << 20, std::size_t(16) << 20}) {
        SCOPED_TRACE(size);
        Client client(endpoint, RemotingTransport::TCP);
        client.send(pmr_testing::request_of_size(client.token, size));
        EXPECT_EQ(pmr_testing::read_to_end(client.socket), too_long);
    }
    Client longest(endpoint, RemotingTransport::TCP);
    longest.send(pmr_testing::request_of_size(longest.token, 65536));
    EXPECT_EQ(longest.answer(), "{\"stdout\": \"\", \"stderr\": \"\"}\n");

    const auto timeout = loop.call([] { return pmr_0::detail::admission_timeout(); });
    loop.call([] { pmr_0::detail::set_admission_timeout(std::chrono::milliseconds(300)); });
    Client late(endpoint, RemotingTransport::TCP);
    late.send("{\"secret\": ");
    EXPECT_EQ(pmr_testing::read_to_end(late.socket),
              "{\"error\": \"no first line within 300 ms: a connection's first line must come "
              "whole within 300 ms\"}\n");
    loop.call([timeout] { pmr_0::detail::set_admission_timeout(timeout); });
}

// The owner sends its first line in two writes, a pause apart, while a storm of idle peers
// keeps the waiting connections at their bound: the idle ones make room, never the owner.
TEST_F(PythonRemotingAsyncioOverTcp, AnOwnerWhoseFirstLineComesInPiecesIsNotDisplaced)
{
    const pmr_testing::IdleStorm storm(endpoint);
    ASSERT_TRUE(wait_until([&] { return storm.connected() > 200; }));
    for (const int pause_ms : {2, 10, 25, 50}) {
        SCOPED_TRACE(pause_ms);
        for (int i = 0; i < 5; ++i) {
            Client owner(endpoint, RemotingTransport::TCP);
            const std::string line = request(owner.token, "eval", "'owner'");
            owner.send(line.substr(0, line.size() / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            owner.send(line.substr(line.size() / 2));
            EXPECT_EQ(result_of(owner.answer().value_or("(no answer)")), "'owner'");
        }
    }
}

} // namespace
