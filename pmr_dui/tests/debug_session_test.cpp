#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/debug_session.h>

#include <pmr_0/errors.h>
#include <pmr_0/python_runtime.h>

#include "testing/python_code.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;
using pmr_dui::Command;
using pmr_dui::FinishState;
using pmr_dui::FrameInfo;
using pmr_dui::LineMapping;
using pmr_dui::Outcome;
using pmr_dui::SourceMap;
using pmr_dui::StopReason;
using pmr_dui::StopState;
using pmr_dui::VariableFilter;
using pmr_dui::VariableRow;
using pmr_dui::detail::Bdb;
using pmr_testing::error_of;
using pmr_testing::eval;
using pmr_testing::new_namespace;
using pmr_testing::put;
using pmr_testing::repr_of;
using pmr_testing::run;
using rt::CodeMode;
using rt::PyRef;
using rt::PythonError;

// --- records -----------------------------------------------------------------------------------

TEST(DebugSessionRecords, EnumerationTexts)
{
    using pmr_dui::to_text;
    const std::pair<std::string_view, std::string_view> texts[] = {
        {to_text(Command::STEP), "step"},           {to_text(Command::NEXT), "next"},
        {to_text(Command::RETURN), "return"},       {to_text(Command::CONTINUE), "continue"},
        {to_text(Command::STOP), "stop"},           {to_text(StopReason::START), "start"},
        {to_text(StopReason::STEP), "step"},        {to_text(StopReason::BREAKPOINT), "breakpoint"},
        {to_text(Outcome::COMPLETED), "completed"}, {to_text(Outcome::STOPPED), "stopped"},
        {to_text(Outcome::FAILED), "failed"},
    };
    for (const auto &[text, expected] : texts)
        EXPECT_EQ(text, expected);
}

TEST(DebugSessionRecords, EveryFieldIsRequiredAndEqualFieldsCompareEqual)
{
    static_assert(!std::is_constructible_v<FrameInfo, std::string, int>);
    static_assert(std::is_constructible_v<FrameInfo, std::string, int, std::optional<int>>);
    static_assert(!std::is_constructible_v<VariableRow, std::string, std::string>);
    static_assert(!std::is_constructible_v<StopState, StopReason>);
    static_assert(!std::is_constructible_v<FinishState, Outcome, PyRef>);
    static_assert(!std::is_default_constructible_v<FrameInfo>);

    const FrameInfo frame("inner", 12, std::nullopt);
    EXPECT_EQ(frame, FrameInfo("inner", 12, std::nullopt));
    EXPECT_NE(frame, FrameInfo("inner", 12, 12));
    const auto &[function_name, executed_line, shown_line] = frame;
    EXPECT_EQ(function_name, "inner");
    EXPECT_EQ(executed_line, 12);
    EXPECT_FALSE(shown_line);
    EXPECT_EQ(StopState(StopReason::STEP, {frame}), StopState(StopReason::STEP, {frame}));
    EXPECT_NE(StopState(StopReason::STEP, {frame}), StopState(StopReason::BREAKPOINT, {frame}));
}

TEST(DebugSessionRecords, FinishStateKeepsItsValuesAndReleasesThemInAnyThread)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    PyObject *value = rt::check(PyList_New(0)).release();
    const Py_ssize_t base = Py_REFCNT(value);
    std::optional<PythonError> error;
    try {
        run("raise ValueError('bad')", globals);
    } catch (const PythonError &e) {
        error = e;
    }
    ASSERT_TRUE(error);
    const FrameInfo where("f", 1, 1);

    auto state = std::make_unique<FinishState>(Outcome::FAILED, PyRef::borrow(value), error, where);
    EXPECT_EQ(*state, FinishState(Outcome::FAILED, PyRef::borrow(value), error, where));
    EXPECT_NE(*state, FinishState(Outcome::FAILED, rt::none(), error, where));
    EXPECT_NE(*state, FinishState(Outcome::FAILED, PyRef::borrow(value), std::nullopt, where));
    EXPECT_EQ(Py_REFCNT(value), base + 1);
    {
        // Copied, and then both destroyed, in a thread that never takes the lock itself.
        const rt::GilRelease release;
        std::thread([&state] {
            const FinishState copy(*state);
            state.reset();
        }).join();
    }
    EXPECT_EQ(Py_REFCNT(value), base);
    Py_DECREF(value);
}

// --- value texts -------------------------------------------------------------------------------

TEST(ValueText, ReprCutAfterTwoHundredCharacters)
{
    struct Case
    {
        const char *repr; // an expression for the text that __repr__ returns
        std::string text; // the value text; empty `error` then
        const char *error = "";
    };
    const std::string a200(200, 'a');
    std::string e200;
    for (int i = 0; i < 200; ++i)
        e200 += "\xc3\xa9"; // é
    std::string smile200;
    for (int i = 0; i < 200; ++i)
        smile200 += "\xf0\x9f\x98\x80"; // U+1F600
    const Case cases[] = {
        {"'a' * 200", a200},
        {"'a' * 201", a200 + "..."},
        {"''", ""},
        {"'\\xe9' * 300", e200 + "..."},
        {"'\\U0001F600' * 201", smile200 + "..."},
        {"'\\udc80x'", "\xef\xbf\xbdx"},
        {"raise_(ValueError)", "<repr failed: ValueError>"},
        {"raise_(type('N' * 250, (Exception,), {}))",
         "<repr failed: " + std::string(186, 'N') + "..."},
        {"raise_(KeyboardInterrupt)", "", "KeyboardInterrupt"},
    };
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    run("def raise_(kind):\n"
        "    raise kind\n"
        "class Shown:\n"
        "    def __init__(self, repr_code):\n"
        "        self.repr_code = repr_code\n"
        "    def __repr__(self):\n"
        "        return eval(self.repr_code)\n",
        globals);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.repr);
        put(globals, "code", rt::str_from_utf8(c.repr));
        const PyRef value = eval("Shown(code)", globals);
        std::string text;
        EXPECT_EQ(error_of([&] { text = pmr_dui::detail::value_text(value); }), c.error);
        EXPECT_EQ(text, c.text);
    }
}

// --- source map --------------------------------------------------------------------------------

TEST(SourceMap, LinesBothWays)
{
    struct Case
    {
        const char *name;
        std::optional<LineMapping> mapping;
        std::vector<std::pair<int, std::optional<int>>> executed_to_shown;
        std::vector<std::pair<int, std::vector<int>>> shown_to_executed;
    };
    const Case cases[] = {
        {"identity", std::nullopt, {{7, 7}, {0, 0}, {-7, -7}}, {{7, {7}}, {0, {0}}, {-7, {-7}}}},
        {"3, 4 to 1; 9 to 2",
         LineMapping{{3, 1}, {4, 1}, {9, 2}},
         {{4, 1}, {9, 2}, {5, std::nullopt}, {1, std::nullopt}},
         {{1, {3, 4}}, {2, {9}}, {5, {}}}},
        {"the given order, not ascending", LineMapping{{8, 1}, {2, 1}}, {}, {{1, {8, 2}}}},
        {"a later pair replaces the earlier in its place",
         LineMapping{{8, 1}, {2, 1}, {8, 3}},
         {{8, 3}},
         {{1, {2}}, {3, {8}}}},
        {"empty", LineMapping{}, {{1, std::nullopt}, {0, std::nullopt}}, {{1, {}}, {0, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SourceMap map("/virtual/f.py", "text", c.mapping);
        for (const auto &[executed, shown] : c.executed_to_shown)
            EXPECT_EQ(map.executed_to_shown(executed), shown) << executed;
        for (const auto &[shown, executed] : c.shown_to_executed)
            EXPECT_EQ(map.shown_to_executed(shown), executed) << shown;
    }

    LineMapping callers = {{3, 1}};
    const SourceMap map("f.py", "text", callers);
    callers.emplace_back(4, 1);
    callers[0].second = 2;
    EXPECT_EQ(map.shown_to_executed(1), std::vector<int>{3});
    EXPECT_EQ(map.executed_to_shown(4), std::nullopt);
}

TEST(SourceMap, IdentityOfFile)
{
    struct Derived : SourceMap
    {
        using SourceMap::SourceMap;
    };
    const pmr_testing::TempDir dir;
    const std::string path = (dir / "shown.py").string();
    dir.write("shown.py", "\xef\xbb\xbf"
                          "a = 1\r\nb = 2\rc = 3\n\xe5\x90\x8d\r\n");
    const Derived map = Derived::identity_of_file<Derived>(path);
    EXPECT_EQ(map.executed_filename, path);
    EXPECT_EQ(map.shown_text, "\xef\xbb\xbf"
                              "a = 1\nb = 2\nc = 3\n\xe5\x90\x8d\n");
    EXPECT_EQ(map.executed_to_shown(3), 3);

    struct Failing
    {
        std::string path;
        const char *message;
    };
    for (const Failing &f :
         {Failing{(dir / "missing.py").string(), "No such file or directory"},
          Failing{dir.write("latin1.py", "x = 'caf\xe9'\n").string(), "invalid UTF-8 at byte 8"}}) {
        SCOPED_TRACE(f.path);
        try {
            SourceMap::identity_of_file(f.path);
            ADD_FAILURE() << "made a map";
        } catch (const pmr_0::Error &e) {
            EXPECT_STREQ(e.what(), f.message);
        }
    }
    EXPECT_THROW(SourceMap::identity_of_file((dir / "missing.py").string()), pmr_0::IoError);
    EXPECT_THROW(SourceMap::identity_of_file((dir / "latin1.py").string()), pmr_0::ValueError);
}

// --- variable filter ---------------------------------------------------------------------------

TEST(VariableFilter, NamedConstructorsHideByName)
{
    struct Derived : VariableFilter
    {
        using VariableFilter::VariableFilter;
    };
    const Derived dunder = Derived::without_dunder<Derived>();
    const VariableFilter underscore = VariableFilter::without_underscore_prefix();
    struct Case
    {
        const char *name;
        bool dunder_hidden;
        bool underscore_hidden;
    };
    const Case cases[] = {
        {"__name__", true, true}, {"__", true, true},           {"___", true, true},
        {"__x", false, true},     {"x__", false, false},        {"_file", false, true},
        {"_", false, true},       {"shown_line", false, false}, {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dunder.hide(c.name), c.dunder_hidden);
        EXPECT_EQ(underscore.hide(c.name), c.underscore_hidden);
        EXPECT_EQ(dunder.rename(c.name), c.name);
    }
}

TEST(VariableFilter, ListingRunsDeriveOnceThenHideAndRenamePerName)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    run("class Point:\n"
        "    def __repr__(self):\n"
        "        return 'Point()'\n"
        "frame_locals = {'a': 1, 'secret': 's', 'b': 2.5, 'p': Point()}\n",
        globals);
    const PyRef locals = eval("frame_locals", globals);

    std::vector<std::string> calls;
    // Drops b, adds a computed entry and changes its argument, which is a copy.
    run("def derive_py(m):\n"
        "    del m['b']\n"
        "    m['total'] = m['a'] + 10\n"
        "    return m\n",
        globals);
    const VariableFilter filter(
        [&](const std::string &name) {
            calls.push_back("hide " + name);
            return name == "secret";
        },
        [&](const std::string &name) {
            calls.push_back("rename " + name);
            return name == "secret" ? std::string("SHOWN") : name == "p" ? "a" : name;
        },
        [&](const PyRef &variables) {
            calls.push_back("derive");
            return rt::check(
                PyObject_CallOneArg(eval("derive_py", globals).get(), variables.get()));
        });

    const std::vector<VariableRow> expected = {
        {"a", "int", "1"}, {"a", "Point", "Point()"}, {"total", "int", "11"}};
    EXPECT_EQ(filter.rows(locals), expected);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"derive", "hide a", "rename a", "hide secret", "hide p",
                                        "rename p", "hide total", "rename total"}));
    EXPECT_EQ(repr_of(locals), "{'a': 1, 'secret': 's', 'b': 2.5, 'p': Point()}");

    // The value lookup finds derived names, whatever hide and rename would do with them.
    EXPECT_EQ(repr_of(filter.value(locals, "total")), "11");
    EXPECT_EQ(repr_of(filter.value(locals, "secret")), "'s'");
    EXPECT_FALSE(filter.value(locals, "b"));
    EXPECT_FALSE(filter.value(locals, "SHOWN"));

    // The default filter shows every variable under its own name, in the frame's order.
    std::vector<std::string> names;
    for (const VariableRow &row : VariableFilter().rows(locals))
        names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "secret", "b", "p"}));
}

TEST(VariableFilter, CallbacksFromPythonCallables)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    const VariableFilter filter(
        VariableFilter::hide_of(eval("lambda n: n.startswith('h')", globals)),
        VariableFilter::rename_of(eval("str.upper", globals)),
        VariableFilter::derive_of(eval("lambda m: {**m, 'x': 3}", globals)));
    const std::vector<VariableRow> expected = {{"SHOWN", "str", "'s'"}, {"X", "int", "3"}};
    EXPECT_EQ(filter.rows(eval("{'shown': 's', 'hidden': 1}", globals)), expected);
    EXPECT_FALSE(VariableFilter::hide_of(PyRef()));

    // Errors of the callbacks and names that are no texts pass to the caller.
    const VariableFilter failing(VariableFilter::hide_of(eval("lambda n: 1 / 0", globals)));
    EXPECT_EQ(error_of([&] { failing.rows(eval("{'a': 1}", globals)); }), "ZeroDivisionError");
    EXPECT_EQ(error_of([&] { VariableFilter().rows(eval("{1: 'a'}", globals)); }), "TypeError");
}

// --- debug target ------------------------------------------------------------------------------

TEST(DebugTarget, ReadsItsMembersFromAPythonObjectWhenUsed)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    const PyRef object =
        eval("__import__('types').SimpleNamespace(function=len, executed_filename='/v/run.py',"
             " shown_text='x = 1\\n', executed_to_shown={5: 1, 6: 1},"
             " variables=lambda m: {'n': len(m)})",
             globals);
    const pmr_dui::PythonDebugTarget target(object);
    EXPECT_EQ(target.function().get(), eval("len", globals).get());
    EXPECT_EQ(target.executed_filename(), "/v/run.py");
    EXPECT_EQ(target.shown_text(), "x = 1\n");
    EXPECT_EQ(target.executed_to_shown(), (LineMapping{{5, 1}, {6, 1}}));
    EXPECT_EQ(repr_of(target.variables(eval("{'a': 1, 'b': 2}", globals))), "{'n': 2}");

    put(globals, "target", object);
    run("del target.shown_text\ntarget.executed_to_shown = {1: 'one'}\n", globals);
    EXPECT_EQ(error_of([&] { target.shown_text(); }), "AttributeError");
    EXPECT_EQ(error_of([&] { target.executed_to_shown(); }), "TypeError");
}

// --- line tracer -------------------------------------------------------------------------------

constexpr char DEBUGGEE_FILE[] = "/virtual/debuggee.py";
constexpr char LIBRARY_FILE[] = "/virtual/library.py";

// Line numbers matter: the scenarios name them.
constexpr char DEBUGGEE_SOURCE[] = R"(def leaf(x):
    y = x + 1
    return y

def middle(x):
    z = library.call(leaf, x)
    return z * 2

def main(x):
    a = middle(x)
    b = leaf(a)
    return a + b

def outer(x):
    hook()
    y = leaf(x)
    return y

def via_outer(x):
    a = outer(x)
    return a

def catching(x):
    try:
        y = leaf(x)
    except BaseException as e:
        y = type(e).__name__
    leaf(x)
    return y

def gen(n):
    for i in range(n):
        yield i

def use_gen(n):
    total = 0
    for v in gen(n):
        total += v
    return total

def deferred(begin_trace):
    a = leaf(1)
    begin_trace()
    b = leaf(a)
    return a + b
)";

// Other code between debuggee frames; its line 4 is blank in the debuggee.
constexpr char LIBRARY_SOURCE[] = "# library\n\ndef call(f, x):\n    return f(x)\n";

using Visit = std::pair<std::string, int>; // (function, line)

enum class Do { STEP, NEXT, RETURN, CONTINUE, QUIT, RAISE };

// Applies one step of its script to every line handed to it, and records the line. Past the
// script's end it continues.
class ScriptedOwner : public pmr_dui::detail::TracerOwner
{
public:
    explicit ScriptedOwner(std::vector<Do> script)
        : _script(std::move(script))
    {}

    bool _is_debuggee(const PyRef &frame) override { return bdb->canonic_file_of(frame) == _file; }

    void _on_line(const PyRef &frame) override
    {
        const PyRef code = rt::check(PyObject_GetAttrString(frame.get(), "f_code"));
        const PyRef name = rt::check(PyObject_GetAttrString(code.get(), "co_name"));
        visits.emplace_back(rt::utf8_of(name.get()),
                            PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame.get())));
        if (before_command)
            before_command();
        switch (_next < _script.size() ? _script[_next++] : Do::CONTINUE) {
        case Do::STEP:
            return bdb->set_step();
        case Do::NEXT:
            return bdb->set_next(frame);
        case Do::RETURN:
            return bdb->set_return(frame);
        case Do::CONTINUE:
            return bdb->set_continue();
        case Do::QUIT:
            return bdb->set_quit();
        case Do::RAISE:
            throw pmr_0::ValueError("owner failed");
        }
    }

    Bdb *bdb = nullptr;
    std::vector<Visit> visits;
    std::function<void()> before_command; // runs at each line before the command

private:
    std::vector<Do> _script;
    std::size_t _next = 0;
};

// The debuggee's functions, with `library` and a `hook()` that runs `hook` in their globals.
PyRef debuggee_namespace(std::function<void()> hook)
{
    const PyRef globals = new_namespace();
    put(globals, "library",
        rt::run_module("pmr_test_library", LIBRARY_FILE, LIBRARY_SOURCE, {},
                       rt::ModuleRegistration::NONE));
    put(globals, "hook",
        rt::make_function("hook",
                          [hook = std::move(hook)](const std::vector<PyRef> &, const PyRef &) {
                              hook();
                              return PyRef();
                          }));
    run(DEBUGGEE_SOURCE, globals, CodeMode::EXEC, DEBUGGEE_FILE);
    return globals;
}

bool thread_is_traced(const PyRef &globals)
{
    return eval("__import__('sys').gettrace() is not None", globals).get() == Py_True;
}

TEST(LineTracer, Scenarios)
{
    using D = Do;
    struct Scenario
    {
        const char *name;
        const char *call; // the function and its argument
        std::vector<std::pair<const char *, int>> breaks;
        std::vector<int> hook_breaks; // lines of the debuggee that hook() adds to the table
        std::vector<Do> script;
        std::vector<Visit> visits;
        const char *result;    // repr of the value, or the class of the error that escaped
        int registry_line = 0; // a line put into bdb's shared registry of breakpoints first
    };
    const std::vector<Scenario> scenarios = {
        {"step into, through library frames",
         "main, 1",
         {},
         {},
         std::vector<Do>(12, D::STEP),
         {{"main", 10},
          {"middle", 6},
          {"leaf", 2},
          {"leaf", 3},
          {"middle", 7},
          {"main", 11},
          {"leaf", 2},
          {"leaf", 3},
          {"main", 12}},
         "9"},
        {"over, into, out",
         "main, 1",
         {},
         {},
         {D::NEXT, D::STEP, D::RETURN, D::CONTINUE},
         {{"main", 10}, {"main", 11}, {"leaf", 2}, {"main", 12}},
         "9"},
        {"out to a library caller: only breakpoints stop then",
         "main, 1",
         {{DEBUGGEE_FILE, 12}},
         {},
         {D::STEP, D::STEP, D::RETURN, D::CONTINUE},
         {{"main", 10}, {"middle", 6}, {"leaf", 2}, {"main", 12}},
         "9"},
        {"next on a function's last line goes on in its unfollowed caller",
         "via_outer, 1",
         {},
         {3},
         {D::NEXT, D::NEXT, D::CONTINUE},
         {{"via_outer", 20}, {"leaf", 3}, {"outer", 17}},
         "2"},
        {"a breakpoint added while an unfollowed frame runs stops only in later frames",
         "via_outer, 1",
         {},
         {17, 2},
         {D::NEXT, D::CONTINUE},
         {{"via_outer", 20}, {"leaf", 2}},
         "2"},
        {"continue on an empty table ends tracing: a new breakpoint has no effect",
         "via_outer, 1",
         {},
         {2},
         {D::CONTINUE},
         {{"via_outer", 20}},
         "2"},
        {"breakpoints, also in a frame called by library code",
         "main, 1",
         {{DEBUGGEE_FILE, 3}},
         {},
         {D::CONTINUE, D::CONTINUE},
         {{"main", 10}, {"leaf", 3}, {"leaf", 3}},
         "9"},
        {"breakpoint lines under another file, or in library frames, do not stop",
         "main, 1",
         {{LIBRARY_FILE, 2}, {LIBRARY_FILE, 3}, {DEBUGGEE_FILE, 4}},
         {},
         {D::CONTINUE},
         {{"main", 10}},
         "9"},
        {"next in a generator goes on after it resumes; return there stops at breakpoints",
         "use_gen, 2",
         {{DEBUGGEE_FILE, 39}},
         {},
         {D::STEP, D::STEP, D::NEXT, D::NEXT, D::RETURN, D::CONTINUE},
         {{"use_gen", 36}, {"use_gen", 37}, {"gen", 32}, {"gen", 33}, {"gen", 32}, {"use_gen", 39}},
         "1"},
        {"next past a generator's end does not stop in its consumer",
         "use_gen, 1",
         {},
         {},
         {D::STEP, D::STEP, D::NEXT, D::NEXT, D::NEXT},
         {{"use_gen", 36}, {"use_gen", 37}, {"gen", 32}, {"gen", 33}, {"gen", 32}},
         "0"},
        {"quit at a stop",
         "main, 1",
         {},
         {},
         {D::STEP, D::STEP, D::QUIT},
         {{"main", 10}, {"middle", 6}, {"leaf", 2}},
         "None"},
        {"the debuggee may catch the quit signal; nothing stops then",
         "catching, 1",
         {},
         {},
         {D::STEP, D::STEP, D::QUIT},
         {{"catching", 24}, {"catching", 25}, {"leaf", 2}},
         "'BdbQuit'"},
        {"an owner error escapes the debuggee from the stopped line",
         "main, 1",
         {},
         {},
         {D::STEP, D::RAISE},
         {{"main", 10}, {"middle", 6}},
         "ValueError"},
        {"an owner error caught by the debuggee: tracing has ended",
         "catching, 1",
         {},
         {},
         {D::STEP, D::STEP, D::RAISE},
         {{"catching", 24}, {"catching", 25}, {"leaf", 2}},
         "'ValueError'"},
        {"exceptions are never handed over",
         "main, None",
         {},
         {},
         std::vector<Do>(12, D::STEP),
         {{"main", 10}, {"middle", 6}, {"leaf", 2}},
         "TypeError"},
        {"bdb's shared breakpoint registry is not copied in",
         "main, 1",
         {},
         {},
         {D::CONTINUE},
         {{"main", 10}},
         "9",
         11},
    };

    rt::GilLock lock;
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        ScriptedOwner owner(s.script);
        std::optional<Bdb> bdb;
        const PyRef globals = debuggee_namespace([&] {
            for (int line : s.hook_breaks)
                bdb->add_break(owner._file, line);
        });
        if (s.registry_line)
            run("import bdb\nshared = bdb.Breakpoint('" + std::string(DEBUGGEE_FILE) + "', " +
                    std::to_string(s.registry_line) + ")\n",
                globals);
        bdb.emplace(owner);
        owner.bdb = &*bdb;
        owner._file = bdb->canonic(DEBUGGEE_FILE);
        EXPECT_TRUE(bdb->breaks().empty());
        for (const auto &[file, line] : s.breaks)
            bdb->add_break(bdb->canonic(file), line);

        const PyRef call = eval("(" + std::string(s.call) + ")", globals);
        const PyRef function = PyRef::borrow(PyTuple_GET_ITEM(call.get(), 0));
        const PyRef argument = PyRef::borrow(PyTuple_GET_ITEM(call.get(), 1));
        try {
            EXPECT_EQ(repr_of(bdb->runcall(function, {argument})), s.result);
        } catch (const PythonError &e) {
            EXPECT_EQ(e.class_name(), s.result) << e.traceback_text();
        }
        EXPECT_EQ(owner.visits, s.visits);
        EXPECT_FALSE(thread_is_traced(globals));
        if (s.registry_line)
            run("shared.deleteMe()\n", globals);
    }
}

TEST(LineTracer, BreakpointTable)
{
    rt::GilLock lock;
    ScriptedOwner owner({});
    Bdb bdb(owner);
    using Table = std::vector<std::pair<std::string, std::vector<int>>>;
    bdb.add_break("/a.py", 5);
    bdb.add_break("/a.py", 3);
    bdb.add_break("/a.py", 5);
    bdb.add_break("/b.py", 1);
    EXPECT_EQ(bdb.breaks(), (Table{{"/a.py", {5, 3}}, {"/b.py", {1}}}));
    bdb.clear_break("/a.py", 5);
    bdb.clear_break("/a.py", 7);
    bdb.clear_break("/c.py", 1);
    bdb.clear_break("/b.py", 1);
    EXPECT_EQ(bdb.breaks(), (Table{{"/a.py", {3}}}));

    EXPECT_EQ(bdb.canonic("<string>"), "<string>");
    EXPECT_EQ(bdb.canonic("/v/../v/x.py"), "/v/x.py");
    EXPECT_EQ(bdb.canonic("rel.py").front(), '/');
}

// Deferred tracing: the function runs untraced until it calls begin_trace, and the quit signal
// then escapes the direct call.
TEST(LineTracer, SetTraceFollowsTheCallerOfBeginTrace)
{
    rt::GilLock lock;
    ScriptedOwner owner({Do::STEP, Do::STEP, Do::QUIT});
    Bdb bdb(owner);
    owner.bdb = &bdb;
    owner._file = bdb.canonic(DEBUGGEE_FILE);
    const PyRef globals = debuggee_namespace([] {});
    const PyRef begin_trace =
        rt::make_function("begin_trace", [&bdb](const std::vector<PyRef> &, const PyRef &) {
            bdb.set_trace(PyRef::borrow(reinterpret_cast<PyObject *>(PyEval_GetFrame())));
            return PyRef();
        });
    try {
        rt::check(PyObject_CallOneArg(eval("deferred", globals).get(), begin_trace.get()));
        ADD_FAILURE() << "returned";
    } catch (const PythonError &e) {
        EXPECT_TRUE(Bdb::is_quit(e)) << e.traceback_text();
    }
    bdb.set_quit();
    EXPECT_EQ(owner.visits, (std::vector<Visit>{{"deferred", 44}, {"leaf", 2}, {"leaf", 3}}));
    EXPECT_FALSE(thread_is_traced(globals));
    try {
        run("raise ValueError", globals);
    } catch (const PythonError &e) {
        EXPECT_FALSE(Bdb::is_quit(e));
    }
}

// The owner waits at a stop without the lock, as the session's worker does, while another
// thread changes the table under the lock.
TEST(LineTracer, WaitsWithoutTheLockWhileAnotherThreadSetsBreakpoints)
{
    std::mutex mutex;
    std::condition_variable changed;
    int stops = 0;
    bool go = false;
    ScriptedOwner owner({Do::CONTINUE, Do::CONTINUE, Do::CONTINUE});
    owner.before_command = [&] {
        const rt::GilRelease release;
        std::unique_lock hold(mutex);
        ++stops;
        go = false;
        changed.notify_all();
        changed.wait(hold, [&] { return go; });
    };
    std::optional<Bdb> bdb;
    PyRef function;
    {
        rt::GilLock lock;
        bdb.emplace(owner);
        owner.bdb = &*bdb;
        owner._file = bdb->canonic(DEBUGGEE_FILE);
        function = eval("main", debuggee_namespace([] {}));
    }
    std::string result;
    std::thread worker([&] {
        rt::GilLock lock;
        try {
            result = repr_of(bdb->runcall(function, {rt::check(PyLong_FromLong(1))}));
        } catch (const PythonError &e) {
            result = e.traceback_text();
        }
    });
    // At the first line the table gets a line, at that breakpoint it loses it again.
    const auto at_stop = [&](int stop, const std::function<void()> &change) {
        std::unique_lock hold(mutex);
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return stops == stop; }))
            << "stop " << stop;
        hold.unlock();
        {
            rt::GilLock lock;
            change();
        }
        hold.lock();
        go = true;
        changed.notify_all();
    };
    at_stop(1, [&] { bdb->add_break(owner._file, 3); });
    at_stop(2, [&] { bdb->clear_break(owner._file, 3); });
    worker.join();

    rt::GilLock lock;
    EXPECT_EQ(result, "9");
    EXPECT_EQ(owner.visits, (std::vector<Visit>{{"main", 10}, {"leaf", 3}}));
    function = PyRef();
}

} // namespace
