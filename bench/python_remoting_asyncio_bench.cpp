// The inspector on an asio loop, served by the benchmark's thread while a client thread talks
// to it over a Unix socket.
//
// Pipelined evals: the client writes 1,000 evals of 1+1 at once, then reads the 1,000 answers;
// set against BM_InspectorPipelinedEvals (the Qt binding, same work), the goal is at least 0.7
// times its rate. A request line of 16 MiB (MAX_REQUEST_BYTES), until its answer has come,
// written in 64 KiB writes against one write: the goal is a ratio of at most 1.5.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/pmr_0.h>
#include <pmr_0/utf8_paths.h>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace rt = pmr_0::python_runtime;

constexpr int REQUESTS = 1000;
constexpr std::size_t CHUNK = 64 * 1024;
constexpr char VAR[] = "PMR_BENCH_PYTHON_REMOTING_ASYNCIO_SOCKET";

std::chrono::steady_clock::time_point deadline()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

// An inspector on this thread's loop, with a connected client.
struct Inspector
{
    Inspector()
    {
        ::setenv(VAR, (pmr_0::path_of(folder.path()) / "bench.sock").c_str(), 1);
        rt::PyRef globals;
        {
            const rt::GilLock lock;
            globals = rt::check(PyDict_New());
        }
        bool started = false;
        asio::co_spawn(io, pmr_0::start_python_remoting_asyncio(std::move(globals), VAR),
                       [&](const std::exception_ptr &, std::shared_ptr<Handle> made) {
                           handle = std::move(made);
                           started = true;
                       });
        while (!started)
            io.run_one();
        ::unsetenv(VAR);
        if (handle) {
            client = pmr_0::connect_client_socket(handle->socket_path());
            secret = pmr_0::read_secret_file(handle->socket_path()).value();
        }
    }
    ~Inspector()
    {
        if (!handle)
            return;
        bool stopped = false;
        asio::co_spawn(io, handle->stop(), [&](const std::exception_ptr &) { stopped = true; });
        while (!stopped)
            io.run_one();
    }

    // Serves the loop while `talk` runs in a client thread.
    void serve_while(const std::function<void()> &talk)
    {
        std::atomic<bool> done{false};
        std::thread client_thread([&] {
            talk();
            done = true;
            asio::post(io, [] {}); // wakes the loop, which waits for events as a host's would
        });
        while (!done)
            io.run_one();
        client_thread.join();
    }

    using Handle = pmr_0::PythonRemotingAsyncioHandle;
    const QTemporaryDir folder;
    asio::io_context io;
    std::shared_ptr<Handle> handle;
    pmr_0::Socket client;
    std::string secret;
};

// Takes `count` answer lines, reading in batches: a client that waits in poll() would be woken
// by every answer, and that wake-up would be counted as the inspector's work.
void read_answers(const pmr_0::Socket &client, int count)
{
    const auto until = deadline();
    int answers = 0;
    while (answers < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        while (const std::optional<std::string> part = client.receive(65536))
            answers += int(std::count(part->begin(), part->end(), '\n'));
    }
}

void BM_AsioInspectorPipelinedEvals(benchmark::State &state)
{
    Inspector inspector;
    if (!inspector.handle) {
        state.SkipWithError("the inspector did not start");
        return;
    }
    std::string batch;
    for (int i = 0; i < REQUESTS; ++i)
        batch += R"({"secret": ")" + inspector.secret + R"(", "eval": "1+1"})" + "\n";
    for (auto _ : state) {
        inspector.serve_while([&] {
            inspector.client.send_all(batch, deadline());
            read_answers(inspector.client, REQUESTS);
        });
    }
}
BENCHMARK(BM_AsioInspectorPipelinedEvals)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the size of each write, 0 for the whole line in one.
void BM_AsioInspectorLongLine(benchmark::State &state)
{
    Inspector inspector;
    if (!inspector.handle) {
        state.SkipWithError("the inspector did not start");
        return;
    }
    // An eval of 1+1 whose line is filled up to the limit by a key that the handler ignores.
    const std::string head = R"({"secret": ")" + inspector.secret + R"(", "eval": "1+1", "pad": ")";
    const std::string line =
        head + std::string(pmr_0::MAX_REQUEST_BYTES - head.size() - 2, 'p') + "\"}\n";
    const std::size_t chunk = state.range(0) == 0 ? line.size() : std::size_t(state.range(0));
    for (auto _ : state) {
        inspector.serve_while([&] {
            for (std::size_t at = 0; at < line.size(); at += chunk)
                inspector.client.send_all(std::string_view(line).substr(at, chunk), deadline());
            read_answers(inspector.client, 1);
        });
    }
}
BENCHMARK(BM_AsioInspectorLongLine)
    ->Arg(0)
    ->Arg(CHUNK)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
