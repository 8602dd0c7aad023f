// The inspector core per request and per read. A request line handled by the Remoter is set
// against the same steps done by one Python function (parse, token check, captured streams,
// compile, eval, render, write), called with the lock already held: the goal is a ratio of at
// most 1.5. Splitting a 16 MiB line that arrives in 64 KiB reads is set against one read of
// it: at most 2, since each read searches only its new bytes.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/python_remoting.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

constexpr char REFERENCE_SOURCE[] = R"PY(
import hmac, io, json, sys

def handle(namespace, line, secret):
    request = json.loads(line)
    token = request.get('secret')
    if not isinstance(token, str) or not hmac.compare_digest(token.encode('utf-8'), secret):
        return json.dumps({'error': 'unauthorized'}) + '\n'
    code = request['eval']
    out, err = io.StringIO(), io.StringIO()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err
    try:
        value = eval(compile(code.strip(' \t'), '<string>', 'eval'), namespace)
    finally:
        sys.stdout, sys.stderr = saved
    result = repr(value)
    return json.dumps({'result': result, 'stdout': out.getvalue(), 'stderr': err.getvalue()}) + '\n'
)PY";

const std::string SECRET = pmr_0::make_secret();
const std::string EVAL_LINE = R"({"secret": ")" + SECRET + R"(", "eval": "1+1"})";
constexpr char EXPECTED[] = "{\"result\": \"2\", \"stdout\": \"\", \"stderr\": \"\"}\n";

PyRef new_namespace()
{
    const rt::GilLock lock;
    return rt::check(PyDict_New());
}

void BM_RemoterHandleLine(benchmark::State &state)
{
    pmr_0::Remoter remoter(new_namespace(), SECRET);
    for (auto _ : state) {
        const std::string answer = remoter.handle_line(EVAL_LINE);
        if (answer != EXPECTED)
            state.SkipWithError(answer.c_str());
    }
}
BENCHMARK(BM_RemoterHandleLine)->Unit(benchmark::kMicrosecond);

void BM_PythonFunctionHandleLine(benchmark::State &state)
{
    const rt::GilLock lock;
    const PyRef module = rt::run_module("pmr_bench_reference", "<reference>", REFERENCE_SOURCE, {},
                                        rt::ModuleRegistration::NONE);
    const PyRef handle = rt::check(PyObject_GetAttrString(module.get(), "handle"));
    const PyRef globals = rt::check(PyDict_New());
    const PyRef line = rt::str_from_utf8(EVAL_LINE);
    const PyRef secret =
        rt::check(PyBytes_FromStringAndSize(SECRET.data(), Py_ssize_t(SECRET.size())));
    const PyRef expected = rt::str_from_utf8(EXPECTED);
    for (auto _ : state) {
        const PyRef answer = rt::check(PyObject_CallFunctionObjArgs(
            handle.get(), globals.get(), line.get(), secret.get(), nullptr));
        if (PyUnicode_Compare(answer.get(), expected.get()) != 0)
            state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(BM_PythonFunctionHandleLine)->Unit(benchmark::kMicrosecond);

// A 16 MiB line and its line feed, fed in reads of `state.range(0)` bytes.
void BM_FramerFeed(benchmark::State &state)
{
    const std::size_t chunk = std::size_t(state.range(0));
    const std::string data = std::string(pmr_0::LineFramer::MAX_TAIL_BYTES, 'x') + "\n";
    for (auto _ : state) {
        pmr_0::LineFramer framer;
        std::size_t lines = 0;
        for (std::size_t at = 0; at < data.size(); at += chunk)
            lines += framer.feed(std::string_view(data).substr(at, chunk)).size();
        if (lines != 1)
            state.SkipWithError("not one line");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}
BENCHMARK(BM_FramerFeed)
    ->Arg(pmr_0::LineFramer::MAX_TAIL_BYTES + 1)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond);

} // namespace
