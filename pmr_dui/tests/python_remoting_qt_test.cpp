// The inspector in the Qt event loop, driven by real clients through the core's client
// functions. Each test starts its own inspector with the endpoint in its own folder; the test
// thread runs the event loop while its clients wait for answers. Clients that must read or
// write while the server sends (large answers) run in a thread of their own.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/python_qt_objects.h>
#include <pmr_dui/python_remoting_qt.h>

#include <pmr_0/pmr_0.h>
#include <pmr_0/utf8_paths.h>

#include "testing/inspector_peers.h"
#include "testing/inspector_requests.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace rt = pmr_0::python_runtime;
using pmr_0::RemotingEvent;
using pmr_0::RemotingTransport;
using pmr_dui::PythonRemotingHandle;
using pmr_testing::request;
using pmr_testing::result_of;

constexpr char VAR[] = "PMR_TEST_PYTHON_REMOTING_QT_SOCKET";
constexpr char CATEGORY[] = "pmr_dui.python_remoting_qt";
constexpr int WAIT_MS = 30000;

std::chrono::steady_clock::time_point soon()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// Lets time pass: the test thread runs the event loop meanwhile, another thread sleeps.
void pass_time(int ms)
{
    if (QThread::currentThread() == qApp->thread())
        QTest::qWait(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Lets time pass until `done` holds, for at most WAIT_MS; returns whether it held.
bool serve_until(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > WAIT_MS)
            return false;
        pass_time(2);
    }
    return true;
}

// Starts an inspector on `endpoint`, named by the test's variable.
PythonRemotingHandle *start(const fs::path &endpoint,
                            std::optional<RemotingTransport> transport = {},
                            const pmr_dui::NamespaceEntries &extra = {})
{
    qputenv(VAR, endpoint.c_str());
    PythonRemotingHandle *handle =
        pmr_dui::start_python_remoting(qApp, VAR, std::nullopt, transport, extra);
    qunsetenv(VAR);
    return handle;
}

// A client of the inspector at `endpoint`, unless told otherwise admitted (counted) at once by a
// first line with the token and no code, whose answer it drops. In the test thread its waits
// serve the inspector.
class Client
{
public:
    explicit Client(const fs::path &endpoint, std::optional<RemotingTransport> transport = {},
                    bool admitted = true)
        : socket(pmr_0::connect_client_socket(endpoint, transport))
        , token(pmr_0::read_secret_file(endpoint).value())
    {
        if (!admitted)
            return;
        send("{\"secret\": \"" + token + "\"}\n");
        answers(1);
    }

    void send(const std::string &bytes) const { socket.send_all(bytes, soon()); }
    void send(const char *kind, const std::string &code) const { send(request(token, kind, code)); }

    // Serves until `count` answer lines have come (fewer when the connection ends first).
    std::vector<std::string> answers(std::size_t count)
    {
        serve_until([&] {
            _pull();
            return _lines.size() >= count || _ended;
        });
        std::vector<std::string> taken(_lines.begin(),
                                       _lines.begin() + std::min(count, _lines.size()));
        _lines.erase(_lines.begin(), _lines.begin() + taken.size());
        return taken;
    }
    std::string eval(const std::string &code)
    {
        send("eval", code);
        const std::vector<std::string> got = answers(1);
        return got.empty() ? "(no answer)" : result_of(got[0]);
    }
    // Serves until the inspector has closed this connection.
    bool ended_by_server()
    {
        return serve_until([&] {
            _pull();
            return _ended;
        });
    }
    // Serves a while and tells whether anything arrived meanwhile.
    bool quiet_for(int ms)
    {
        pass_time(ms);
        _pull();
        return _lines.empty() && _pending.empty();
    }

    pmr_0::Socket socket;
    const std::string token;

private:
    void _pull()
    {
        try {
            while (const std::optional<std::string> part = socket.receive(65536)) {
                if (part->empty()) {
                    _ended = true;
                    return;
                }
                _pending += *part;
            }
        } catch (const pmr_0::IoError &) {
            _ended = true;
        }
        for (std::size_t end = _pending.find('\n'); end != std::string::npos;
             end = _pending.find('\n')) {
            _lines.push_back(_pending.substr(0, end + 1));
            _pending.erase(0, end + 1);
        }
    }

    std::string _pending;
    std::vector<std::string> _lines;
    bool _ended = false;
};

std::vector<int> counts_of(const QSignalSpy &spy)
{
    std::vector<int> counts;
    for (const QList<QVariant> &arguments : spy)
        counts.push_back(arguments.at(0).toInt());
    return counts;
}

bool logged(const pmr_testing::LogCapture &log, QtMsgType type, const QString &start)
{
    for (const auto &record : log.records())
        if (record.category == QLatin1String(CATEGORY) && record.type == type &&
            record.message.startsWith(start))
            return true;
    return false;
}

TEST(PythonRemotingQt, SwitchedOffOrWithoutPathStartsNothing)
{
    const pmr_testing::TempDir temp;
    const pmr_testing::LogCapture log({CATEGORY});
    const QString fallback = pmr_0::qstring_of(temp / "default.sock");
    for (const char *value : {"0", " OFF "}) {
        qputenv(VAR, value);
        EXPECT_EQ(pmr_dui::start_python_remoting(qApp, VAR, fallback), nullptr) << value;
    }
    qunsetenv(VAR);
    EXPECT_EQ(pmr_dui::start_python_remoting(qApp, VAR, std::nullopt), nullptr);
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_TRUE(log.messages(CATEGORY).isEmpty());
}

TEST(PythonRemotingQt, AnEndpointThatCannotListenIsReportedAndKeepsItsTokenFile)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "taken";
    fs::create_directory(endpoint);
    const pmr_testing::LogCapture log;
    EXPECT_EQ(start(endpoint), nullptr);
    EXPECT_TRUE(logged(log, QtWarningMsg,
                       "python_remoting_qt: cannot listen on " + pmr_0::qstring_of(endpoint) +
                           ", disabled\n"))
        << log.messages(CATEGORY).join('|').toStdString();
    EXPECT_TRUE(fs::exists(pmr_0::secret_path_for_socket(endpoint)));
}

TEST(PythonRemotingQt, RequestsAreAnsweredInOrderAfterTheyAreReported)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    const pmr_testing::LogCapture log({CATEGORY});
    PythonRemotingHandle *handle = start(endpoint);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->socket_path(), endpoint);
    EXPECT_TRUE(
        logged(log, QtInfoMsg, "python_remoting_qt: listening on " + pmr_0::qstring_of(endpoint)));
    const QSignalSpy connections(handle, &PythonRemotingHandle::sig_connection_changed);

    Client client(endpoint);
    ASSERT_TRUE(serve_until([&] { return connections.count() == 1; }));
    // Whether an answer had reached the client when each request was reported.
    std::vector<RemotingEvent> events;
    std::vector<bool> answered_before;
    const QMetaObject::Connection observer =
        QObject::connect(handle, &PythonRemotingHandle::sig_request_handled, handle,
                         [&](const RemotingEvent &event) {
                             events.push_back(event);
                             char byte = 0;
                             answered_before.push_back(::recv(client.socket.native_handle(), &byte,
                                                              1, MSG_PEEK | MSG_DONTWAIT) > 0);
                         });
    client.send(request(client.token, "exec", "x = 5") + request(client.token, "eval", "x + 1"));
    const std::vector<std::string> answers = client.answers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "{\"stdout\": \"\", \"stderr\": \"\"}\n");
    EXPECT_EQ(result_of(answers[1]), "6");
    EXPECT_EQ(events,
              (std::vector<RemotingEvent>{{false, "x = 5", {}, {}}, {true, "x + 1", "6", {}}}));
    // The answers of one read go out together, after every report.
    EXPECT_EQ(answered_before, (std::vector<bool>{false, false}));
    QObject::disconnect(observer);

    // A request in pieces is answered once its line feed has come.
    const std::string line = request(client.token, "eval", "'pieces'");
    client.send(line.substr(0, 10));
    EXPECT_TRUE(client.quiet_for(50));
    client.send(line.substr(10, line.size() - 11));
    EXPECT_TRUE(client.quiet_for(50));
    client.send("\n");
    const std::vector<std::string> last = client.answers(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(result_of(last[0]), "'pieces'");
    EXPECT_TRUE(client.quiet_for(50)) << "answered once";
    EXPECT_EQ(counts_of(connections), std::vector<int>{1});
}

TEST(PythonRemotingQt, ClientsShareTheNamespaceAndAreCounted)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    PythonRemotingHandle *handle = start(endpoint);
    ASSERT_NE(handle, nullptr);
    const QSignalSpy connections(handle, &PythonRemotingHandle::sig_connection_changed);
    EXPECT_EQ(connections.count(), 0) << "nothing is reported at start";

    auto first = std::make_unique<Client>(endpoint);
    ASSERT_TRUE(serve_until([&] { return connections.count() == 1; }));
    Client second(endpoint);
    ASSERT_TRUE(serve_until([&] { return connections.count() == 2; }));
    first->send("exec", "shared = 'from the first'");
    ASSERT_EQ(first->answers(1).size(), 1u);
    EXPECT_EQ(second.eval("shared"), "'from the first'");
    EXPECT_EQ(second.eval("app.className()"), "'QApplication'");

    // Half a line, then the client goes: no answer, and the count drops.
    first->send(R"({"eval": "1)");
    first.reset();
    ASSERT_TRUE(serve_until([&] { return connections.count() == 3; }));
    EXPECT_EQ(counts_of(connections), (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(handle->server()->connection_count(), 1);
    EXPECT_EQ(second.eval("1+1"), "2");
}

TEST(PythonRemotingQt, ExtraNamesJoinTheNamespaceAndReplaceDefaults)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.endpoint";
    pmr_dui::NamespaceEntries extra;
    {
        const rt::GilLock lock;
        extra = {{"app", rt::str_from_utf8("replaced")}, {"number", rt::check(PyLong_FromLong(3))}};
    }
    // Also the TCP transport, whose endpoint file names the port.
    ASSERT_NE(start(endpoint, RemotingTransport::TCP, extra), nullptr);
    {
        const rt::GilLock lock;
        extra.clear();
    }
    EXPECT_EQ(pmr_0::read_tcp_endpoint(endpoint).host, "127.0.0.1");
    Client client(endpoint, RemotingTransport::TCP);
    EXPECT_EQ(client.eval("app, number, screenshot.__name__"), "('replaced', 3, 'screenshot')");
}

TEST(PythonRemotingQt, ARequestInANestedEventLoopHoldsBackItsConnectionOnly)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    QDialog dialog;
    pmr_dui::NamespaceEntries extra;
    {
        const rt::GilLock lock;
        extra = {{"dialog", pmr_dui::python_qt_objects::view_of(&dialog)}};
    }
    ASSERT_NE(start(endpoint, std::nullopt, extra), nullptr);
    {
        const rt::GilLock lock;
        extra.clear();
    }
    // The clients run in a thread: the first request runs the dialog's event loop, which serves
    // the inspector until the dialog is accepted.
    std::vector<std::string> answers;
    bool held_back = false;
    std::atomic<bool> done{false};
    std::thread clients([&] {
        Client modal(endpoint);
        Client other(endpoint);
        modal.send("exec", "dialog.exec()");
        serve_until([&] { return other.eval("dialog.visible") == "True"; });
        // Its next request waits for the first to finish, while the other client is served.
        modal.send("eval", "'second'");
        held_back = modal.quiet_for(50);
        other.eval("dialog.accept()");
        answers = modal.answers(2);
        done = true;
    });
    EXPECT_TRUE(serve_until([&] { return bool(done); }));
    clients.join();
    EXPECT_TRUE(held_back);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "{\"stdout\": \"\", \"stderr\": \"\"}\n");
    EXPECT_EQ(result_of(answers[1]), "'second'");
}

// A client that sends an unanswerable request, beside one that goes on being served.
struct Unanswerable
{
    const char *name;
    std::function<std::string(const Client &)> line;
    const char *detail; // in the logged details
};

TEST(PythonRemotingQt, AFailureWithoutAnswerClosesOnlyItsConnection)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    PythonRemotingHandle *handle = start(endpoint);
    ASSERT_NE(handle, nullptr);
    const std::function<void(const RemotingEvent &)> emitting = handle->remoter().on_handled;
    const Unanswerable cases[] = {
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
        {"failing observer",
         [handle](const Client &c) {
             handle->remoter().on_handled = [](const RemotingEvent &) {
                 throw pmr_0::RuntimeError("observer failed");
             };
             return request(c.token, "exec", "pass");
         },
         "observer failed"},
    };
    Client bystander(endpoint);
    for (const Unanswerable &c : cases) {
        SCOPED_TRACE(c.name);
        const pmr_testing::LogCapture log;
        Client failing(endpoint);
        ASSERT_TRUE(serve_until([&] { return handle->server()->connection_count() == 2; }));
        failing.send(c.line(failing));
        EXPECT_TRUE(failing.ended_by_server());
        EXPECT_TRUE(failing.answers(1).empty());
        handle->remoter().on_handled = emitting;
        const QStringList lines = log.messages(CATEGORY);
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(
            lines[0].startsWith("python_remoting_qt: request failed, closing connection: "));
        EXPECT_TRUE(lines[0].contains(c.detail)) << lines[0].toStdString();
        EXPECT_FALSE(lines[0].contains('\n')) << "one line, no stack";
        EXPECT_EQ(handle->server()->connection_count(), 1);
        EXPECT_EQ(bystander.eval("'still served'"), "'still served'");
    }

    // A line beyond the framer's bound, from an admitted client in a thread while the inspector
    // reads it.
    const pmr_testing::LogCapture log;
    std::atomic<bool> done{false};
    std::thread flood([&] {
        try {
            Client admitted(endpoint);
            admitted.send("exec", "pass");
            admitted.answers(1);
            admitted.send(std::string(pmr_0::LineFramer::MAX_TAIL_BYTES + 1, 'x'));
        } catch (const pmr_0::IoError &) {
            // the inspector closed the connection first
        }
        done = true;
    });
    EXPECT_TRUE(serve_until([&] { return done && handle->server()->connection_count() == 1; }));
    flood.join();
    EXPECT_TRUE(log.messages(CATEGORY).join('\n').contains("longer than 16777216 bytes"));
    EXPECT_EQ(bystander.eval("'after the flood'"), "'after the flood'");
}

TEST(PythonRemotingQt, ClientsThatStopReadingOrHangUpLoseTheirConnection)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    PythonRemotingHandle *handle = start(endpoint);
    ASSERT_NE(handle, nullptr);
    Client bystander(endpoint);
    const std::string big = "'x' * 5_000_000";

    {
        // Clients that never read hold up nobody else: while their answers wait, the others
        // are answered and the event loop runs. Each stalled connection ends when its answer
        // has not gone within the bound; what it sends meanwhile is not read.
        const pmr_testing::LogCapture log({CATEGORY});
        pmr_dui::detail::set_answer_send_timeout(std::chrono::seconds(5));
        std::vector<std::unique_ptr<Client>> stalled;
        for (int i = 0; i < 3; ++i) {
            stalled.push_back(std::make_unique<Client>(endpoint));
            stalled.back()->send("eval", big);
            // Its answer has begun to arrive, so the rest waits in the inspector.
            EXPECT_TRUE(serve_until([&] {
                char byte = 0;
                return ::recv(stalled.back()->socket.native_handle(), &byte, 1,
                              MSG_PEEK | MSG_DONTWAIT) > 0;
            }));
            stalled.back()->send("exec", "never = 'read'");
        }
        bool timer_fired = false;
        QTimer::singleShot(0, [&] { timer_fired = true; });
        EXPECT_EQ(bystander.eval("'answered at once'"), "'answered at once'");
        EXPECT_TRUE(timer_fired);
        EXPECT_EQ(handle->server()->connection_count(), 4) << "the stalled ones are still open";

        EXPECT_TRUE(serve_until([&] { return handle->server()->connection_count() == 1; }));
        pmr_dui::detail::set_answer_send_timeout(std::chrono::seconds(10));
        EXPECT_EQ(log.messages(CATEGORY).count(
                      "python_remoting_qt: write failed, closing connection: the answer was not "
                      "taken within 5000 ms"),
                  3)
            << log.messages(CATEGORY).join('\n').toStdString();
        for (const auto &client : stalled)
            EXPECT_TRUE(client->ended_by_server());
        EXPECT_EQ(bystander.eval("never"), "") << "the request after a stalled answer was not run";
    }
    {
        // A client that reads its answer in small pieces gets it whole, and after it the end of
        // the connection it has half closed.
        std::size_t received = 0;
        bool ended = false;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            const pmr_0::Socket socket = pmr_0::connect_client_socket(endpoint);
            socket.send_all(request(*pmr_0::read_secret_file(endpoint), "eval", big), soon());
            ::shutdown(socket.native_handle(), SHUT_WR);
            const auto give_up = soon();
            while (!ended && std::chrono::steady_clock::now() < give_up) {
                if (const std::optional<std::string> part = socket.receive(4096)) {
                    received += part->size();
                    ended = part->empty();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            done = true;
        });
        EXPECT_TRUE(serve_until([&] { return bool(done); }));
        reader.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(received,
                  5'000'000u +
                      std::string(R"({"result": "''", "stdout": "", "stderr": ""})").size() + 1);
    }
    {
        // Hangs up in the middle of the answer: the connection ends without a word (neither a
        // signal that ends the process nor an error record).
        const pmr_testing::LogCapture log;
        std::atomic<bool> done{false};
        std::thread hang_up([&] {
            const pmr_0::Socket socket = pmr_0::connect_client_socket(endpoint);
            socket.send_all(request(*pmr_0::read_secret_file(endpoint), "eval", big), soon());
            std::string got;
            while (got.size() < 100000) {
                if (const std::optional<std::string> part = socket.receive(65536))
                    got += *part;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            done = true;
        });
        EXPECT_TRUE(serve_until([&] { return done && handle->server()->connection_count() == 1; }));
        hang_up.join();
        EXPECT_EQ(log.messages(CATEGORY), QStringList());
        EXPECT_EQ(bystander.eval("'alive'"), "'alive'");
    }
}

// Uses up every free descriptor of the process while it lives.
class DescriptorsUsedUp
{
public:
    DescriptorsUsedUp()
    {
        ::getrlimit(RLIMIT_NOFILE, &_limit);
        int highest = 0;
        for (const auto &entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit lowered = _limit;
        lowered.rlim_cur = rlim_t(highest) + 2; // room for the directory iterator's own
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        take_the_rest();
    }
    ~DescriptorsUsedUp()
    {
        for (const int fd : _taken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &_limit);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp &) = delete;
    DescriptorsUsedUp &operator=(const DescriptorsUsedUp &) = delete;

    // Takes what has been freed since, as by a connection that another inspector closed.
    void take_the_rest()
    {
        for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY))
            _taken.push_back(fd);
    }

private:
    rlimit _limit = {};
    std::vector<int> _taken;
};

TEST(PythonRemotingQt, AcceptingPausesWhileNoDescriptorIsLeft)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    PythonRemotingHandle *handle = start(endpoint);
    ASSERT_NE(handle, nullptr);
    pmr_dui::detail::set_accept_retry_delay(std::chrono::milliseconds(200));
    const pmr_testing::LogCapture log({CATEGORY});
    std::optional<Client> client;
    // Earlier inspectors close what their clients left first, freeing descriptors.
    QTest::qWait(200);
    {
        client.emplace(endpoint, std::nullopt, false); // pending while no descriptor is left
        DescriptorsUsedUp used_up;
        for (int i = 0; i < 18; ++i) {
            QTest::qWait(50);
            used_up.take_the_rest();
        }
    }
    // One line per pause, not one per turn of the event loop.
    const QStringList lines = log.messages(CATEGORY);
    EXPECT_GE(lines.size(), 1);
    EXPECT_LE(lines.size(), 6) << lines.join('\n').toStdString();
    for (const QString &line : lines)
        EXPECT_EQ(line, "python_remoting_qt: accept failed: Too many open files; accepting again "
                        "in 200 ms");
    // Once descriptors are free again, the pending client is accepted.
    EXPECT_EQ(client->eval("'accepted'"), "'accepted'");
    EXPECT_EQ(handle->server()->connection_count(), 1);
    pmr_dui::detail::set_accept_retry_delay(std::chrono::seconds(1));
}

TEST(PythonRemotingQt, ConnectionsBeyondTheBoundAreRefused)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    PythonRemotingHandle *handle = start(endpoint);
    ASSERT_NE(handle, nullptr);
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < pmr_dui::detail::MAX_CONNECTIONS; ++i) {
        clients.push_back(std::make_unique<Client>(endpoint));
        ASSERT_EQ(clients.back()->eval("'admitted'"), "'admitted'");
    }
    ASSERT_TRUE(serve_until([&] {
        return handle->server()->connection_count() == int(pmr_dui::detail::MAX_CONNECTIONS);
    }));

    const pmr_testing::LogCapture log({CATEGORY});
    for (int i = 0; i < 2; ++i) {
        Client refused(endpoint);
        EXPECT_TRUE(refused.ended_by_server());
    }
    EXPECT_EQ(log.messages(CATEGORY),
              QStringList{"python_remoting_qt: 64 connections open, refusing more until one "
                          "closes"})
        << "logged once";
    EXPECT_EQ(handle->server()->connection_count(), int(pmr_dui::detail::MAX_CONNECTIONS));
    EXPECT_EQ(clients.front()->eval("'served'"), "'served'");

    // A closed connection makes room again.
    clients.pop_back();
    ASSERT_TRUE(serve_until([&] {
        return handle->server()->connection_count() == int(pmr_dui::detail::MAX_CONNECTIONS) - 1;
    }));
    Client admitted(endpoint);
    EXPECT_EQ(admitted.eval("'admitted'"), "'admitted'");
}

// Peers that cannot read the token (another local user on the TCP transport) hold connections
// open, idle or sending without a line end, while the owner's client is answered.
TEST(PythonRemotingQt, PeersWithoutTheTokenCannotKeepTheOwnerOut)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.endpoint";
    PythonRemotingHandle *handle = start(endpoint, RemotingTransport::TCP);
    ASSERT_NE(handle, nullptr);
    const auto timeout = pmr_0::detail::admission_timeout();
    pmr_0::detail::set_admission_timeout(std::chrono::seconds(2));
    const auto connect = [&] {
        return pmr_0::connect_client_socket(endpoint, RemotingTransport::TCP);
    };
    const auto ended = [](const pmr_0::Socket &socket) {
        try {
            const std::optional<std::string> part = socket.receive(65536);
            return part && part->empty();
        } catch (const pmr_0::IoError &) {
            return true;
        }
    };
    const pmr_testing::LogCapture log({CATEGORY});

    // Twice the bound of idle peers: the oldest make room for the newer, and the owner's new
    // connection is answered.
    std::vector<pmr_0::Socket> idle;
    for (std::size_t i = 0; i < 2 * pmr_dui::detail::MAX_CONNECTIONS; ++i) {
        idle.push_back(connect());
        pass_time(1);
    }
    const QString making_room = "python_remoting_qt: 64 connections without the token open, "
                                "closing the one that has sent the least for each new one";
    ASSERT_TRUE(serve_until([&] { return log.messages(CATEGORY).contains(making_room); }));
    EXPECT_EQ(handle->server()->connection_count(), 0) << "only admitted ones count";
    Client owner(endpoint, RemotingTransport::TCP);
    EXPECT_EQ(owner.eval("'answered'"), "'answered'");
    EXPECT_EQ(log.messages(CATEGORY).count(making_room), 1);

    // A first line without the token is answered and ends its connection.
    const pmr_0::Socket wrong = connect();
    wrong.send_all(request("not the token", "eval", "'run'"), soon());
    std::string answer;
    EXPECT_TRUE(serve_until([&] {
        if (const std::optional<std::string> part = wrong.receive(65536))
            answer += *part;
        return ended(wrong);
    }));
    EXPECT_EQ(answer, "{\"error\": \"unauthorized\"}\n");

    // Idle peers are closed once the time for the first line has passed; the owner's stays.
    EXPECT_TRUE(serve_until([&] {
        return std::all_of(idle.begin(), idle.end(), ended) &&
               handle->server()->connection_count() == 1;
    }));
    EXPECT_EQ(owner.eval("'still served'"), "'still served'");
    pmr_0::detail::set_admission_timeout(timeout);
}

// Peers without the token that send a first line that is no request, or one that is too long,
// and reset (another user's storm over TCP): nothing is logged at the levels shown, and the
// owner is served.
TEST(PythonRemotingQt, PeersWithoutTheTokenEndWithoutAWord)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.endpoint";
    ASSERT_NE(start(endpoint, RemotingTransport::TCP), nullptr);
    const pmr_testing::LogCapture log;
    std::atomic<bool> done{false};
    std::thread peers([&] {
        const std::string lines[] = {"wrong\n", "[1]\n", "\xff\n", std::string(70000, 'x')};
        for (int i = 0; i < 200; ++i) {
            try {
                pmr_0::Socket peer = pmr_0::connect_client_socket(endpoint, RemotingTransport::TCP);
                peer.send_all(lines[i % 4], soon());
                pmr_testing::reset(peer);
            } catch (const pmr_0::IoError &) {
            }
        }
        done = true;
    });
    EXPECT_TRUE(serve_until([&] { return bool(done); }));
    peers.join();
    Client owner(endpoint, RemotingTransport::TCP);
    EXPECT_EQ(owner.eval("'answered'"), "'answered'");
    EXPECT_EQ(log.messages(CATEGORY), QStringList());
}

// The admission rules, the same on both bindings: a first line of at most 64 KiB (a longer one
// is answered with the rule, however long the peer goes on writing), whole within the time.
TEST(PythonRemotingQt, FirstLinesThatBreakTheRulesAreAnsweredWithTheRule)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    ASSERT_NE(start(endpoint), nullptr);
    const std::string token = pmr_0::read_secret_file(endpoint).value();
    // What a client that writes `sent` and then ends its side receives.
    const auto received = [&](const std::string &sent) {
        std::optional<std::string> got;
        std::atomic<bool> done{false};
        std::thread client([&] {
            const pmr_0::Socket socket = pmr_0::connect_client_socket(endpoint);
            socket.send_all(sent, soon());
            if (!sent.empty() && sent.back() == '\n')
                socket.shutdown_sending();
            got = pmr_testing::read_to_end(socket);
            done = true;
        });
        serve_until([&] { return bool(done); });
        client.join();
        return got;
    };
    const std::string too_long =
        "{\"error\": \"first line longer than 65536 bytes: a connection's first line must "
        "hold the token within 65536 bytes\"}\n";
    const std::pair<std::size_t, std::string> cases[] = {
        {65536, "{\"stdout\": \"\", \"stderr\": \"\"}\n"},
        {65537, too_long},
        {std::size_t(1) << 20, too_long},
        {std::size_t(16) << 20, too_long},
    };
    for (const auto &[size, answer] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(received(pmr_testing::request_of_size(token, size)), answer);
    }

    const auto timeout = pmr_0::detail::admission_timeout();
    pmr_0::detail::set_admission_timeout(std::chrono::milliseconds(300));
    EXPECT_EQ(received("{\"secret\": "),
              "{\"error\": \"no first line within 300 ms: a connection's first line must come "
              "whole within 300 ms\"}\n");
    pmr_0::detail::set_admission_timeout(timeout);
}

// The owner sends its first line in two writes, a pause apart, while a storm of idle peers
// keeps the waiting connections at their bound: the idle ones make room, never the owner.
TEST(PythonRemotingQt, AnOwnerWhoseFirstLineComesInPiecesIsNotDisplaced)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.endpoint";
    ASSERT_NE(start(endpoint, RemotingTransport::TCP), nullptr);
    const std::string token = pmr_0::read_secret_file(endpoint).value();
    const pmr_testing::IdleStorm storm(endpoint);
    ASSERT_TRUE(serve_until([&] { return storm.connected() > 200; }));
    for (const int pause_ms : {2, 10, 25, 50}) {
        SCOPED_TRACE(pause_ms);
        for (int i = 0; i < 5; ++i) {
            const pmr_0::Socket owner =
                pmr_0::connect_client_socket(endpoint, RemotingTransport::TCP);
            const std::string line = request(token, "eval", "'owner'");
            owner.send_all(line.substr(0, line.size() / 2), soon());
            pass_time(pause_ms);
            owner.send_all(line.substr(line.size() / 2), soon());
            std::string answer;
            serve_until([&] {
                try {
                    const std::optional<std::string> part = owner.receive(65536);
                    if (part && part->empty())
                        return true;
                    answer += part.value_or("");
                } catch (const pmr_0::IoError &) {
                    return true;
                }
                return answer.find('\n') != std::string::npos;
            });
            EXPECT_EQ(result_of(answer), "'owner'");
        }
    }
}

// The process's resident memory, in bytes.
std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages >> pages;
    return pages * std::size_t(::sysconf(_SC_PAGESIZE));
}

TEST(PythonRemotingQt, MemoryIsGivenBackAfterALargeAnswer)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    PythonRemotingHandle *handle = start(endpoint);
    ASSERT_NE(handle, nullptr);
    constexpr std::size_t SIZE = 200'000'000;
    std::atomic<std::size_t> received{0};
    std::atomic<bool> warm{false}, measured{false}, done{false};
    std::thread reader([&] {
        Client client(endpoint);
        client.eval("'warm'");
        warm = true;
        while (!measured)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        client.send("eval", "'x' * " + std::to_string(SIZE));
        while (received < SIZE) {
            if (const std::optional<std::string> part = client.socket.receive(1 << 20))
                received += part->size();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done = true;
        // The connection stays open while the memory is looked at.
        while (received != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_TRUE(serve_until([&] { return bool(warm); }));
    const std::size_t before = resident_bytes();
    measured = true;
    EXPECT_TRUE(serve_until([&] { return bool(done); }));
    QTest::qWait(100); // the rest of the answer leaves the inspector
    const std::size_t after = resident_bytes();
    received = 0;
    reader.join();
    EXPECT_LT(after, before + SIZE / 4) << before << " bytes before, " << after << " after";
}

} // namespace
