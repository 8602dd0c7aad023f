// The inspector in the Qt event loop against a minimal Python socket server (its script is below,
// run by the system's python3) that does the same work: reads of at most 64 KiB split into lines,
// the JSON request read, the token compared, the output captured, the code evaluated, the answer
// written and sent. Side by side in one run, over a Unix socket, from the same client:
// - Pipelined: 1,000 evals of 1+1 written at once by a client thread, which then reads the
//   1,000 answers while the server answers them. Goal: at most 1.5 times the Python server.
// - Sequential: 1,000 round trips, each request sent once the answer before it has come.
//   Goal: at most 1.2 times the Python server.
// Beside them 1,000 calls of the request handler alone, and a property read through a Qt object's
// view (w.objectName, 10,000 in one exec): at most 5 us each.
//
//   build/bin/pmr_bench --benchmark_filter='Evals' --benchmark_repetitions=10

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/python_qt_objects.h>
#include <pmr_dui/python_remoting_qt.h>

#include <pmr_0/pmr_0.h>
#include <pmr_0/utf8_paths.h>

#include "bench_application.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

constexpr int REQUESTS = 1000;
constexpr int READS = 10000;
constexpr char VAR[] = "PMR_BENCH_PYTHON_REMOTING_SOCKET";
constexpr char SYSTEM_PYTHON[] = "/usr/bin/python3";

// The Python server: argv[1] the endpoint, argv[2] the token. Prints "ready" once it listens.
constexpr char PYTHON_SERVER[] = R"PY(
import hmac, io, json, os, socket, sys, traceback

path, secret = sys.argv[1], sys.argv[2].encode()
namespace = {}


def handle(line):
    try:
        request = json.loads(line)
    except ValueError as error:
        return json.dumps({'error': 'invalid JSON: ' + str(error)})
    token = request.get('secret')
    if not isinstance(token, str) or not hmac.compare_digest(token.encode(), secret):
        return json.dumps({'error': 'unauthorized'})
    if 'eval' in request:
        is_eval, code = True, request['eval']
    elif 'exec' in request:
        is_eval, code = False, request['exec']
    else:
        return json.dumps({'error': "expected 'eval' or 'exec' key"})
    out, err = io.StringIO(), io.StringIO()
    try:
        saved = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = out, err
        try:
            if is_eval:
                value = eval(compile(code.strip(' \t'), '<string>', 'eval'), namespace)
            else:
                exec(compile(code, '<string>', 'exec'), namespace)
        finally:
            sys.stdout, sys.stderr = saved
    except Exception:
        return json.dumps({'exception': traceback.format_exc(), 'stdout': out.getvalue(),
                           'stderr': err.getvalue()})
    if not is_eval:
        return json.dumps({'stdout': out.getvalue(), 'stderr': err.getvalue()})
    return json.dumps({'result': repr(value), 'stdout': out.getvalue(), 'stderr': err.getvalue()})


server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen()
print('ready', flush=True)
while True:
    connection, _ = server.accept()
    with connection:
        tail = b''
        while data := connection.recv(65536):
            *lines, tail = (tail + data).split(b'\n')
            for line in lines:
                connection.sendall(handle(line).encode() + b'\n')
)PY";

std::string eval_line(const std::string &secret)
{
    return R"({"secret": ")" + secret + R"(", "eval": "1+1"})" + "\n";
}

std::chrono::steady_clock::time_point give_up()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

// All requests written at once, then the answers read. Reads in batches: a client that waits in
// poll() would be woken by every answer, and that wake-up would be counted as the server's work.
void pipelined(const pmr_0::Socket &client, const std::string &token)
{
    static std::string batch;
    batch.clear();
    for (int i = 0; i < REQUESTS; ++i)
        batch += eval_line(token);
    const auto deadline = give_up();
    client.send_all(batch, deadline);
    int answers = 0;
    while (answers < REQUESTS && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        while (const std::optional<std::string> part = client.receive(65536))
            answers += int(std::count(part->begin(), part->end(), '\n'));
    }
}

// One request at a time, each sent once the answer before it has come whole.
void sequential(const pmr_0::Socket &client, const std::string &token)
{
    const std::string line = eval_line(token);
    const auto deadline = give_up();
    for (int i = 0; i < REQUESTS && std::chrono::steady_clock::now() < deadline; ++i) {
        client.send_all(line, deadline);
        for (bool answered = false; !answered;) {
            pollfd readable = {client.native_handle(), POLLIN, 0};
            ::poll(&readable, 1, 1000);
            while (const std::optional<std::string> part = client.receive(65536)) {
                answered = answered || part->find('\n') != std::string::npos || part->empty();
                if (part->empty())
                    return;
            }
        }
    }
}

using Work = std::function<void(const pmr_0::Socket &, const std::string &)>;

// The client's `work` against the inspector, whose event loop runs in this thread meanwhile.
void against_inspector(benchmark::State &state, const Work &work)
{
    application();
    const QTemporaryDir folder;
    const std::filesystem::path endpoint = pmr_0::path_of(folder.path()) / "bench.sock";
    qputenv(VAR, endpoint.c_str());
    pmr_dui::PythonRemotingHandle *handle = pmr_dui::start_python_remoting(qApp, VAR, std::nullopt);
    qunsetenv(VAR);
    if (!handle) {
        state.SkipWithError("the inspector did not start");
        return;
    }
    const pmr_0::Socket client = pmr_0::connect_client_socket(endpoint);
    const std::string token = *pmr_0::read_secret_file(endpoint);
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread requests([&] {
            work(client, token);
            done = true;
            // Wakes the event loop, which waits for events as a program's would.
            QMetaObject::invokeMethod(
                qApp, [] {}, Qt::QueuedConnection);
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        requests.join();
    }
}

// The client's `work` against the Python server, in a process of its own.
void against_python_server(benchmark::State &state, const Work &work)
{
    application();
    const QTemporaryDir folder;
    const QString endpoint = folder.filePath(QStringLiteral("python.sock"));
    const std::string token = pmr_0::make_secret();
    QProcess server;
    server.start(QString::fromLatin1(SYSTEM_PYTHON),
                 {QStringLiteral("-c"), QString::fromLatin1(PYTHON_SERVER), endpoint,
                  QString::fromStdString(token)});
    if (!server.waitForReadyRead(30000)) {
        state.SkipWithError("the Python server did not start");
        return;
    }
    const pmr_0::Socket client = pmr_0::connect_client_socket(pmr_0::path_of(endpoint));
    for (auto _ : state) {
        std::thread requests([&] { work(client, token); });
        requests.join();
    }
    server.kill();
    server.waitForFinished();
}

void BM_InspectorPipelinedEvals(benchmark::State &state)
{
    against_inspector(state, pipelined);
}
BENCHMARK(BM_InspectorPipelinedEvals)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonServerPipelinedEvals(benchmark::State &state)
{
    against_python_server(state, pipelined);
}
BENCHMARK(BM_PythonServerPipelinedEvals)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectorSequentialEvals(benchmark::State &state)
{
    against_inspector(state, sequential);
}
BENCHMARK(BM_InspectorSequentialEvals)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonServerSequentialEvals(benchmark::State &state)
{
    against_python_server(state, sequential);
}
BENCHMARK(BM_PythonServerSequentialEvals)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 calls of the request handler alone; with Arg 1, each answer is also sent on a socket
// pair and taken out again: the floor of any binding that answers a line before the next (each
// kernel call costs the interpreted code after it more than itself on machines whose CPU
// mitigations clear state at every kernel entry).
void BM_RemoterThousandEvals(benchmark::State &state)
{
    const std::string secret = pmr_0::make_secret();
    PyRef globals;
    {
        const rt::GilLock lock;
        globals = rt::check(PyDict_New());
    }
    pmr_0::Remoter remoter(std::move(globals), secret);
    const std::string line = eval_line(secret);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const pmr_0::Socket sender(pair[0]);
    const pmr_0::Socket receiver(pair[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (auto _ : state) {
        for (int i = 0; i < REQUESTS; ++i) {
            const std::string answer = remoter.handle_line(line);
            if (state.range(0) == 1) {
                sender.send_all(answer, deadline);
                benchmark::DoNotOptimize(receiver.receive(answer.size()));
            }
        }
    }
}
BENCHMARK(BM_RemoterThousandEvals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewPropertyRead(benchmark::State &state)
{
    application();
    QWidget widget;
    widget.setObjectName(QStringLiteral("bench"));
    const rt::GilLock lock;
    const PyRef globals = rt::check(PyDict_New());
    rt::check_status(PyDict_SetItemString(globals.get(), "w",
                                          pmr_dui::python_qt_objects::view_of(&widget).get()));
    const PyRef code = rt::compile_source(
        "for _ in range(" + std::to_string(READS) + "):\n    w.objectName\n", "<bench>");
    for (auto _ : state)
        rt::run_code(code, globals);
    state.counters["per_read"] =
        benchmark::Counter(double(state.iterations()) * READS,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ViewPropertyRead)->Unit(benchmark::kMillisecond);

} // namespace
