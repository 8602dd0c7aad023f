// The inspector in the Qt event loop. 1,000 pipelined evals of 1+1 from one client over a Unix
// socket (a client thread writes them all, then reads the 1,000 answers, while the event loop
// serves them) are set against 1,000 calls of the request handler alone: the goal is a ratio of
// at most 1.5. A property read through a Qt object's view (w.objectName, 10,000 in one exec):
// at most 5 us each.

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
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

constexpr int REQUESTS = 1000;
constexpr int READS = 10000;
const char VAR[] = "PMR_BENCH_PYTHON_REMOTING_SOCKET";

std::string eval_line(const std::string &secret)
{
    return R"({"secret": ")" + secret + R"(", "eval": "1+1"})" + "\n";
}

void BM_InspectorPipelinedEvals(benchmark::State &state)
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
    std::string batch;
    for (int i = 0; i < REQUESTS; ++i)
        batch += eval_line(*pmr_0::read_secret_file(endpoint));

    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread requests([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            client.send_all(batch, deadline);
            int answers = 0;
            // Reads in batches: a client that waits in poll() would be woken by every answer,
            // and that wake-up would be counted as the inspector's work.
            while (answers < REQUESTS && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                while (const std::optional<std::string> part = client.receive(65536))
                    answers += int(std::count(part->begin(), part->end(), '\n'));
            }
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
BENCHMARK(BM_InspectorPipelinedEvals)->Unit(benchmark::kMillisecond)->UseRealTime();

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
