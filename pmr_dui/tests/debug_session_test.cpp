/*
 * Tests a Python line debugger from the bottom up: its value records, the mapping between executed
 * and shown lines, the filter behind variable listings, the line tracer, and the session that runs
 * a debuggee in a worker thread. Tracer tests answer each line from a script and compare the lines
 * visited. Session tests build with make_session, whose callbacks fill a Recorder, and mostly run
 * through drive, which starts the session, answers its stops and joins. Debuggees are embedded
 * Python sources compiled under virtual file names, so expectations depend on their line numbers.
 * drive and the Recorder's waits run without the interpreter lock, which the worker needs.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/debug_session.h>
#include <pmr_dui/debug_trace.h>

#include <pmr_0/errors.h>
#include <pmr_0/python_runtime.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/python_code.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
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
    // The rows are written by hand, so a new enumerator is covered only once it has a row here.
    // The pairs hold views, which relies on to_text returning text that outlives the call.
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

// The compile-time part pins which constructor calls are refused, the run-time part that equality
// compares the contents of two separately built records.
TEST(DebugSessionRecords, EveryFieldIsRequiredAndEqualFieldsCompareEqual)
{
    // The shown line is optional in its value but not in the call: code that has none must write
    // std::nullopt, so it cannot be forgotten by leaving the argument out.
    static_assert(!std::is_constructible_v<FrameInfo, std::string, int>);
    static_assert(std::is_constructible_v<FrameInfo, std::string, int, std::optional<int>>);
    static_assert(!std::is_constructible_v<VariableRow, std::string, std::string>);
    static_assert(!std::is_constructible_v<StopState, StopReason>);
    static_assert(!std::is_constructible_v<FinishState, Outcome, PyRef>);
    // Without a default constructor no half-filled record can exist, and code that may have no
    // frame has to use std::optional<FrameInfo>, as the error frame of a finish state does.
    static_assert(!std::is_default_constructible_v<FrameInfo>);

    const FrameInfo frame("inner", 12, std::nullopt);
    EXPECT_EQ(frame, FrameInfo("inner", 12, std::nullopt));
    EXPECT_NE(frame, FrameInfo("inner", 12, 12));
    // The binding fixes the number and order of the fields. A fourth field would stop this line
    // from compiling, and swapping the two line fields would fail the checks below, since one is
    // 12 and the other empty.
    const auto &[function_name, executed_line, shown_line] = frame;
    EXPECT_EQ(function_name, "inner");
    EXPECT_EQ(executed_line, 12);
    EXPECT_FALSE(shown_line);
    EXPECT_EQ(StopState(StopReason::STEP, {frame}), StopState(StopReason::STEP, {frame}));
    // The frames are the same on both sides, so the inequality can come from the reason alone.
    EXPECT_NE(StopState(StopReason::STEP, {frame}), StopState(StopReason::BREAKPOINT, {frame}));
}

// Follows the reference count of one Python object through copies of the record, to show that a
// record may be copied and dropped by a thread that does not hold the interpreter lock.
TEST(DebugSessionRecords, FinishStateKeepsItsValuesAndReleasesThemInAnyThread)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    // A fresh list is shared with nobody, so its count moves only through the references taken
    // here; None or a small integer would not serve. release() hands the reference over to the raw
    // pointer, which the Py_DECREF at the end gives back.
    PyObject *value = rt::check(PyList_New(0)).release();
    // The counts further down are compared with this base and not with fixed numbers, so they
    // measure just what the record adds.
    const Py_ssize_t base = Py_REFCNT(value);
    std::optional<PythonError> error;
    try {
        run("raise ValueError('bad')", globals);
    } catch (const PythonError &e) {
        error = e;
    }
    ASSERT_TRUE(error);
    const FrameInfo where("f", 1, 1);

    // Held by a pointer so that the thread below can end the record's life itself through reset().
    auto state = std::make_unique<FinishState>(Outcome::FAILED, PyRef::borrow(value), error, where);
    // The records on the right are temporaries that end with their statement. Their references are
    // gone again by the time the count is taken, which leaves just the one held by state.
    EXPECT_EQ(*state, FinishState(Outcome::FAILED, PyRef::borrow(value), error, where));
    EXPECT_NE(*state, FinishState(Outcome::FAILED, rt::none(), error, where));
    EXPECT_NE(*state, FinishState(Outcome::FAILED, PyRef::borrow(value), std::nullopt, where));
    EXPECT_EQ(Py_REFCNT(value), base + 1);
    {
        // Copied, and then both destroyed, in a thread that never takes the lock itself.
        const rt::GilRelease release;
        // Copying and dropping the record change reference counts, which needs the interpreter
        // lock, so the record has to take it by itself. This thread must have given the lock up
        // first: joining while holding it would leave both threads waiting for good. The count
        // goes from base + 1 to base + 2 with the copy, to base + 1 with the reset, and to base
        // when the copy ends.
        std::thread([&state] {
            const FinishState copy(*state);
            state.reset();
        }).join();
    }
    // Back at the base means that neither the copy nor the original kept a reference or gave back
    // one too many.
    EXPECT_EQ(Py_REFCNT(value), base);
    Py_DECREF(value);
}

// --- source map --------------------------------------------------------------------------------

TEST(SourceMap, LinesBothWays)
{
    struct Case
    {
        const char *name;
        // No mapping and an empty mapping are opposites: with std::nullopt each line stands for
        // itself, with an empty list no line has a counterpart at all.
        std::optional<LineMapping> mapping;
        // The two directions differ in shape. An executed line has at most one shown line, hence
        // an optional, while one shown line can stand for several executed lines, hence a list,
        // which is empty when there is none.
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
    // Inheriting the constructors is what lets the factory build this type. The template argument
    // in the call names the type to make, so a subclass gets its own type back from it.
    struct Derived : SourceMap
    {
        using SourceMap::SourceMap;
    };
    const pmr_testing::TempDir dir;
    const std::string path = (dir / "shown.py").string();
    // The literal is split after the byte order mark because a hexadecimal escape takes in as many
    // hex digits as follow: joined to the next piece, the last escape would swallow the a of "a =
    // 1". The text mixes the three line endings, CR LF, a lone CR and LF.
    dir.write("shown.py", "\xef\xbb\xbf"
                          "a = 1\r\nb = 2\rc = 3\n\xe5\x90\x8d\r\n");
    const Derived map = Derived::identity_of_file<Derived>(path);
    EXPECT_EQ(map.executed_filename, path);
    // Each of the three line endings comes out as a single LF, while the byte order mark at the
    // front and the non-ASCII character stay as they are.
    EXPECT_EQ(map.shown_text, "\xef\xbb\xbf"
                              "a = 1\nb = 2\nc = 3\n\xe5\x90\x8d\n");
    EXPECT_EQ(map.executed_to_shown(3), 3);

    struct Failing
    {
        std::string path;
        const char *message;
    };
    // The byte offset counts from zero: in x = 'caf the eight bytes 0 to 7 come before the bad
    // one, so it is byte 8. The list also writes latin1.py, which the type checks after the loop
    // read again.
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
    // The loop catches the common base class to compare the messages; these two lines pin the
    // exact types, so that a caller can tell an unreadable file from one with bad contents.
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
    // As with the source map, the template argument makes the factory return the subclass, which
    // needs the inherited constructors.
    const Derived dunder = Derived::without_dunder<Derived>();
    const VariableFilter underscore = VariableFilter::without_underscore_prefix();
    struct Case
    {
        const char *name;
        bool dunder_hidden;
        bool underscore_hidden;
    };
    // A dunder name begins and ends with two underscores, and the two pairs may overlap: "__" and
    // "___" count as such, "__x" and "x__" do not. The other filter looks at the first character
    // alone, so it hides "_" and "__x" as well but not "x__". The empty name passes both.
    const Case cases[] = {
        {"__name__", true, true}, {"__", true, true},           {"___", true, true},
        {"__x", false, true},     {"x__", false, false},        {"_file", false, true},
        {"_", false, true},       {"shown_line", false, false}, {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dunder.hide(c.name), c.dunder_hidden);
        EXPECT_EQ(underscore.hide(c.name), c.underscore_hidden);
        // Both named filters only hide. A name that they keep, or would hide, comes back from
        // rename unchanged.
        EXPECT_EQ(dunder.rename(c.name), c.name);
    }
}

// Listing takes three stages: derive runs once on a copy of the variables, then for each resulting
// name in order hide decides, and rename is asked only about names that were kept. The log of
// calls pins this order as well as the rows.
TEST(VariableFilter, ListingRunsDeriveOnceThenHideAndRenamePerName)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    run("class Point:\n"
        "    def __repr__(self):\n"
        "        return 'Point()'\n"
        "frame_locals = {'a': 1, 'secret': 's', 'b': 2.5, 'p': Point()}\n",
        globals);
    // A dictionary keeps its insertion order, here a, secret, b, p, and the rows below rely on
    // that order.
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
            // Renaming p to "a" makes two rows with the same name on purpose. The listing must
            // keep both, so rows cannot be keyed by the name shown.
            return name == "secret" ? std::string("SHOWN") : name == "p" ? "a" : name;
        },
        [&](const PyRef &variables) {
            calls.push_back("derive");
            return rt::check(
                PyObject_CallOneArg(eval("derive_py", globals).get(), variables.get()));
        });

    // After derive the names are a, secret, p, total: b was deleted and total is 1 + 10 = 11.
    // Hiding secret leaves three rows, with the computed entry last because it was inserted last.
    const std::vector<VariableRow> expected = {
        {"a", "int", "1"}, {"a", "Point", "Point()"}, {"total", "int", "11"}};
    EXPECT_EQ(filter.rows(locals), expected);
    // There is no "rename secret" after "hide secret", although the rename callback has an answer
    // for it: a hidden name goes no further.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"derive", "hide a", "rename a", "hide secret", "hide p",
                                        "rename p", "hide total", "rename total"}));
    // derive_py deleted b from its argument and added total to it. The frame's own dictionary
    // still has b and no total, since the callback works on a copy.
    EXPECT_EQ(repr_of(locals), "{'a': 1, 'secret': 's', 'b': 2.5, 'p': Point()}");

    // The value lookup finds derived names, whatever hide and rename would do with them.
    EXPECT_EQ(repr_of(filter.value(locals, "total")), "11");
    EXPECT_EQ(repr_of(filter.value(locals, "secret")), "'s'");
    // The lookup goes by the names that derive returns. b was deleted there, and SHOWN exists only
    // as the outcome of a rename, so both give an empty reference and no error.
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
    // For {'shown': 's', 'hidden': 1} derive adds x, hide drops hidden because it starts with h,
    // and str.upper turns the remaining names into SHOWN and X.
    const VariableFilter filter(
        VariableFilter::hide_of(eval("lambda n: n.startswith('h')", globals)),
        VariableFilter::rename_of(eval("str.upper", globals)),
        VariableFilter::derive_of(eval("lambda m: {**m, 'x': 3}", globals)));
    const std::vector<VariableRow> expected = {{"SHOWN", "str", "'s'"}, {"X", "int", "3"}};
    EXPECT_EQ(filter.rows(eval("{'shown': 's', 'hidden': 1}", globals)), expected);
    // A null reference gives an empty std::function, so an optional Python callback can be passed
    // through without a check at the call.
    EXPECT_FALSE(VariableFilter::hide_of(PyRef()));

    // Errors of the callbacks pass to the caller.
    const VariableFilter failing(VariableFilter::hide_of(eval("lambda n: 1 / 0", globals)));
    EXPECT_EQ(error_of([&] { failing.rows(eval("{'a': 1}", globals)); }), "ZeroDivisionError");

    // A name that is no text shows as its str(); only the named filters' tests fail on it.
    const PyRef odd_names = eval("{1: 'a', (2, 3): 'b'}", globals);
    const std::vector<VariableRow> shown = {{"1", "str", "'a'"}, {"(2, 3)", "str", "'b'"}};
    EXPECT_EQ(VariableFilter().rows(odd_names), shown);
    // The key 1 reaches the callbacks as the text "1". That is why startswith, which an integer
    // does not have, and str.upper both work on it here.
    EXPECT_EQ(filter.rows(eval("{1: 'a'}", globals)),
              (std::vector<VariableRow>{{"1", "str", "'a'"}, {"X", "int", "3"}}));
    EXPECT_EQ(error_of([&] { VariableFilter::without_dunder().rows(odd_names); }), "TypeError");
    EXPECT_EQ(error_of([&] { VariableFilter::without_underscore_prefix().rows(odd_names); }),
              "TypeError");
}

// --- debug target ------------------------------------------------------------------------------

TEST(DebugTarget, ReadsItsMembersFromAPythonObjectWhenUsed)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    // An ordinary namespace object is enough, as the target finds its members by attribute name
    // and asks for no particular class.
    const PyRef object =
        eval("__import__('types').SimpleNamespace(function=len, executed_filename='/v/run.py',"
             " shown_text='x = 1\\n', executed_to_shown={5: 1, 6: 1},"
             " variables=lambda m: {'n': len(m)})",
             globals);
    const pmr_dui::PythonDebugTarget target(object);
    EXPECT_EQ(target.function().get(), eval("len", globals).get());
    EXPECT_EQ(target.executed_filename(), "/v/run.py");
    EXPECT_EQ(target.shown_text(), "x = 1\n");
    // The mapping may be a Python dictionary on this side; it arrives as pairs of executed and
    // shown line in the dictionary's order.
    EXPECT_EQ(target.executed_to_shown(), (LineMapping{{5, 1}, {6, 1}}));
    EXPECT_EQ(repr_of(target.variables(eval("{'a': 1, 'b': 2}", globals))), "{'n': 2}");

    put(globals, "target", object);
    // The target is changed after it was wrapped, and after both members were read once with
    // success. The errors below therefore show that the attributes are looked up anew at each use
    // and not kept from an earlier one.
    run("del target.shown_text\ntarget.executed_to_shown = {1: 'one'}\n", globals);
    EXPECT_EQ(error_of([&] { target.shown_text(); }), "AttributeError");
    // A value that is no integer is refused when the mapping is read, since executed_to_shown is
    // an attribute that accepts anything when it is set.
    EXPECT_EQ(error_of([&] { target.executed_to_shown(); }), "TypeError");
}

// --- line tracer -------------------------------------------------------------------------------

constexpr char DEBUGGEE_FILE[] = "/virtual/debuggee.py";
// The name differs from the debuggee's file, and that is what makes these frames foreign: the
// tracer hands over lines of the owner's _file only.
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

def catcher():
    caught = 0
    while True:
        try:
            yield caught
        except ValueError:
            caught += 1

def throw_into(n):
    g = catcher()
    next(g)
    for i in range(n):
        g.throw(ValueError)
    return g.send(None)

def unstarted():
    yield

def throw_unstarted(x):
    g = unstarted()
    hook()
    try:
        g.throw(ValueError)
    except ValueError:
        return x
)";

// Other code between debuggee frames; its line 4 is blank in the debuggee.
constexpr char LIBRARY_SOURCE[] = R"(# library

def call(f, x):
    return f(x)

def fail(x):
    raise ValueError(x)

def fail_while_handling(x):
    try:
        raise KeyError(x)
    except KeyError:
        raise ValueError(x)
)";

using Visit = std::pair<std::string, int>; // (function, line)

enum class Do { STEP, NEXT, RETURN, CONTINUE, QUIT, RAISE };

// Applies one step of its script to every line handed to it, and records the line. Past the
// script's end it continues.
class ScriptedOwner : public pmr_dui::detail::TracerOwner
{
public:
    // An empty script is valid and continues at the first line.
    explicit ScriptedOwner(std::vector<Do> script)
        : _script(std::move(script))
    {}

    // Each line handed over is answered in three steps: record it, run before_command, then give
    // the next command. The visit is recorded first, so it is kept even when the command throws.
    void _on_line(const PyRef &frame) override
    {
        const PyRef code = rt::check(PyObject_GetAttrString(frame.get(), "f_code"));
        const PyRef name = rt::check(PyObject_GetAttrString(code.get(), "co_name"));
        // The function comes from the frame's code object and the line from the frame itself,
        // which is the line about to run.
        visits.emplace_back(rt::utf8_of(name.get()),
                            PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame.get())));
        // Runs before the command so that a test can hold the debuggee here and change the
        // breakpoint table, which the command then acts on.
        if (before_command)
            before_command();
        // The position moves on only while it is inside the script, so further lines keep getting
        // CONTINUE without reading past the end.
        switch (_next < _script.size() ? _script[_next++] : Do::CONTINUE) {
        case Do::STEP:
            return bdb->set_step();
        case Do::NEXT:
            // Next and return are relative to a frame and need the one that stopped. The other
            // commands apply to the whole run and take none.
            return bdb->set_next(frame);
        case Do::RETURN:
            return bdb->set_return(frame);
        case Do::CONTINUE:
            return bdb->set_continue();
        case Do::QUIT:
            return bdb->set_quit();
        case Do::RAISE:
            // A C++ exception leaves the callback here. It has to arrive in the debuggee as a
            // Python ValueError at the stopped line, where the debuggee may even catch it.
            throw pmr_0::ValueError("owner failed");
        }
    }

    // The Bdb takes the owner in its constructor, so the link back can only be set afterwards. It
    // must be in place before a line is traced.
    Bdb *bdb = nullptr;
    std::vector<Visit> visits;
    std::function<void()> before_command; // runs at each line before the command

private:
    std::vector<Do> _script;
    std::size_t _next = 0;
};

// The debuggee's functions, with `library` and a `hook()` that runs `hook` in their globals.
PyRef debuggee_namespace(std::function<void()> hook, const char *source = DEBUGGEE_SOURCE,
                         const char *file = DEBUGGEE_FILE)
{
    const PyRef globals = new_namespace();
    // The library is compiled under its own file name and without being registered as a module, so
    // each namespace gets its own copy and nothing is left behind for the next test.
    put(globals, "library",
        rt::run_module("pmr_test_library", LIBRARY_FILE, LIBRARY_SOURCE, {},
                       rt::ModuleRegistration::NONE));
    put(globals, "hook",
        rt::make_function("hook",
                          [hook = std::move(hook)](const std::vector<PyRef> &, const PyRef &) {
                              hook();
                              return PyRef();
                          }));
    // The file name given here ends up in the code objects, and the tracer recognises the
    // debuggee's frames by it. The names library and hook are looked up when the functions run, so
    // they only have to be in the globals by then.
    run(source, globals, CodeMode::EXEC, file);
    return globals;
}

bool thread_is_traced(const PyRef &globals)
{
    // The trace function belongs to a thread, so this answers for the calling thread alone. The
    // comparison yields one of Python's two bool objects, which makes the pointer test enough.
    return eval("__import__('sys').gettrace() is not None", globals).get() == Py_True;
}

// Runs one scripted scenario after another on a tracer of its own and compares the visited lines,
// the outcome and whether the thread is free of tracing afterwards.
TEST(LineTracer, Scenarios)
{
    using D = Do;
    struct Scenario
    {
        const char *name;
        const char *call; // the function and its argument
        // Set before the run, with the file given, so that a scenario can also name lines of
        // another file, which must have no effect.
        std::vector<std::pair<const char *, int>> breaks;
        // These are added from inside the run, while the debuggee is in hook(). The scenarios use
        // them to tell frames that were already running from frames entered later.
        std::vector<int> hook_breaks; // lines of the debuggee that hook() adds to the table
        std::vector<Do> script;
        std::vector<Visit> visits;
        // One column serves both outcomes, so a debuggee that returns the text of an error's name
        // has quotes, as in "'BdbQuit'", while an error that escaped has none. A run that was quit
        // gives "None".
        const char *result;    // repr of the value, or the class of the error that escaped
        int registry_line = 0; // a line put into bdb's shared registry of breakpoints first
        // The visits on plain tracing, where they differ: its trace function stays.
        std::optional<std::vector<Visit>> plain_visits = std::nullopt;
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
         "2",
         0,
         std::vector<Visit>{{"via_outer", 20}, {"leaf", 2}}},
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
        {"a breakpoint in a generator stops at each resumption, also by a throw",
         "throw_into, 2",
         {{DEBUGGEE_FILE, 53}},
         {},
         {D::CONTINUE},
         {{"throw_into", 56}, {"catcher", 53}, {"catcher", 53}},
         "2"},
        {"a throw into a generator that has not run, with the table changed since its call",
         "throw_unstarted, 1",
         {{DEBUGGEE_FILE, 63}},
         {63},
         {D::CONTINUE},
         {{"throw_unstarted", 66}},
         "1"},
        {"next in a generator goes on after it resumes; return there stops at breakpoints",
         "use_gen, 2",
         {{DEBUGGEE_FILE, 39}},
         {},
         {D::STEP, D::STEP, D::NEXT, D::NEXT, D::RETURN, D::CONTINUE},
         {{"use_gen", 36}, {"use_gen", 37}, {"gen", 32}, {"gen", 33}, {"gen", 32}, {"use_gen", 39}},
         "1"},
        {"next past the end of a generator that returns None does not stop in its consumer (no "
         "StopIteration reaches it, as with pdb)",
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
        // Declared after the owner that it is built with, so it is destroyed before it. It is
        // empty at first because the shared breakpoint has to exist before the tracer is made.
        std::optional<Bdb> bdb;
        // The callback refers to the still empty optional. That holds because hook() runs only
        // inside runcall, after the tracer and the owner's file have been set.
        const PyRef globals = debuggee_namespace([&] {
            for (int line : s.hook_breaks)
                bdb->add_break(owner._file, line);
        });
        // bdb.Breakpoint enters itself into tables of its class that all debuggers of the process
        // share. The line is put there ahead of the tracer, so a constructor that copied the
        // shared table would find it.
        if (s.registry_line)
            run("import bdb\nshared = bdb.Breakpoint('" + std::string(DEBUGGEE_FILE) + "', " +
                    std::to_string(s.registry_line) + ")\n",
                globals);
        bdb.emplace(owner);
        owner.bdb = &*bdb;
        // Breakpoints and frames are compared under the canonical name, so the owner's file has to
        // go through the same canonic() as the table's entries.
        owner._file = bdb->canonic(DEBUGGEE_FILE);
        EXPECT_TRUE(bdb->breaks().empty());
        for (const auto &[file, line] : s.breaks)
            bdb->add_break(bdb->canonic(file), line);

        // Evaluating "(main, 1)" gives a tuple of function and argument. Its items are borrowed
        // references, so each gets a reference of its own for the call.
        const PyRef call = eval("(" + std::string(s.call) + ")", globals);
        const PyRef function = PyRef::borrow(PyTuple_GET_ITEM(call.get(), 0));
        const PyRef argument = PyRef::borrow(PyTuple_GET_ITEM(call.get(), 1));
        // Either the value's repr or the class of the escaped error is compared. An error where a
        // value was expected still fails the check, with its traceback in the message.
        try {
            EXPECT_EQ(repr_of(bdb->runcall(function, {argument})), s.result);
        } catch (const PythonError &e) {
            EXPECT_EQ(e.class_name(), s.result) << e.traceback_text();
        }
        EXPECT_EQ(owner.visits,
                  s.plain_visits && !pmr_dui::debug_trace::fast() ? *s.plain_visits : s.visits);
        // However the run ended, by return, quit or error, the thread must be left without a trace
        // function. Otherwise the rest of this test would itself be traced.
        EXPECT_FALSE(thread_is_traced(globals));
        // The shared tables outlive the scenario, so the breakpoint is taken out again for the
        // sake of later ones.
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
    // Files stand in the order of their first breakpoint and lines in the order they were added,
    // not sorted: 5, 3, 5 gives {5, 3}, since a line that is already there is not added twice.
    EXPECT_EQ(bdb.breaks(), (Table{{"/a.py", {5, 3}}, {"/b.py", {1}}}));
    // Clearing a line or a file that has no entry does nothing. A file whose last line goes, as
    // /b.py here, disappears from the table and does not stay with an empty list.
    bdb.clear_break("/a.py", 5);
    bdb.clear_break("/a.py", 7);
    bdb.clear_break("/c.py", 1);
    bdb.clear_break("/b.py", 1);
    EXPECT_EQ(bdb.breaks(), (Table{{"/a.py", {3}}}));

    // Names in angle brackets stand for no file and stay as they are. Others become absolute and
    // lose their ".." parts, so two spellings of one path share their breakpoints.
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
            // A native function has no Python frame of its own, so the current frame is that of
            // its caller, the debuggee. Tracing thus starts in the function that called
            // begin_trace.
            bdb.set_trace(PyRef::borrow(reinterpret_cast<PyObject *>(PyEval_GetFrame())));
            return PyRef();
        });
    try {
        // Called directly and not through runcall, so nothing on the way turns the quit signal
        // into a None result and it arrives here as an exception.
        rt::check(PyObject_CallOneArg(eval("deferred", globals).get(), begin_trace.get()));
        ADD_FAILURE() << "returned";
    } catch (const PythonError &e) {
        EXPECT_TRUE(Bdb::is_quit(e)) << e.traceback_text();
    }
    // The run was not started by runcall, so its end is told to the tracer by hand. Only then may
    // the thread be expected to be untraced.
    bdb.set_quit();
    EXPECT_EQ(owner.visits, (std::vector<Visit>{{"deferred", 44}, {"leaf", 2}, {"leaf", 3}}));
    EXPECT_FALSE(thread_is_traced(globals));
    try {
        // The counterpart to the check above: an ordinary exception must not be taken for the quit
        // signal.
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
    // Runs in the worker at each stop. It counts the stop, wakes the test's thread and waits until
    // that thread has made its change.
    owner.before_command = [&] {
        // The interpreter lock is given up before the mutex is taken. The locals end in reverse
        // order, so the mutex is also released before the interpreter lock is taken back, and the
        // worker never holds both.
        const rt::GilRelease release;
        std::unique_lock hold(mutex);
        ++stops;
        // Clears the permission left over from the previous stop. Without this the second wait
        // would pass at once, before the test had changed the table.
        go = false;
        changed.notify_all();
        changed.wait(hold, [&] { return go; });
    };
    // Declared outside the block but built inside it, because making it needs the lock, which must
    // be free again before the worker starts.
    std::optional<Bdb> bdb;
    PyRef function;
    {
        rt::GilLock lock;
        bdb.emplace(owner);
        owner.bdb = &*bdb;
        owner._file = bdb->canonic(DEBUGGEE_FILE);
        // The namespace is a temporary here. The function object keeps its globals alive, so
        // holding the function is enough.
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
        // Waits for one numbered stop, makes the change with the interpreter lock, then lets the
        // worker go on. The time limit turns a stop that does not come into a failed check.
        std::unique_lock hold(mutex);
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return stops == stop; }))
            << "stop " << stop;
        // The mutex is let go before the interpreter lock is taken, the same rule that the worker
        // follows, so no thread waits for one of the two while holding the other.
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
    // Joined before the lock is taken below: the worker needs it to finish the debuggee.
    worker.join();

    rt::GilLock lock;
    EXPECT_EQ(result, "9");
    EXPECT_EQ(owner.visits, (std::vector<Visit>{{"main", 10}, {"leaf", 3}}));
    // The lock was declared last and so ends first. The reference is dropped here, while the lock
    // is still held, and not at the end of the scope.
    function = PyRef();
}

// --- debug session -----------------------------------------------------------------------------

constexpr char SESSION_FILE[] = "/virtual/session.py";
// An upper limit for waits on the worker, in seconds. It is reached only when a run hangs, so a
// generous value costs nothing in a passing test.
constexpr double WAIT_S = 60.0;

// Line numbers matter: the scenarios name them.
constexpr char SESSION_SOURCE[] = R"(def leaf(x):
    y = x + 1
    return y

def through_library(w):
    __marker__ = 1
    z = library.call(leaf, w)
    return z

def catching(x):
    try:
        y = leaf(x)
    except BaseException as e:
        y = type(e).__name__
    return y

def deferred(begin_trace, *rest):
    a = leaf(len(rest))
    begin_trace()
    b = leaf(a)
    begin_trace()
    return a + b

def never_begins(begin_trace):
    return leaf(1)

def hooked(x):
    hook()
    y = leaf(x)
    return y

def keeping(begin_trace):
    return begin_trace

def spinning(x):
    hook()
    i = 0
    while True:
        i += 1

def spinning_deferred(begin_trace):
    begin_trace()
    hook()
    i = 0
    while True:
        i += 1

def with_breakpoint(x):
    y = x + 1
    breakpoint()
    return y

def quitting(x):
    import bdb
    raise bdb.BdbQuit

def spinning_calls(x):
    hook()
    while True:
        x = leaf(x)
)";
// This is the line i += 1 of spinning. Lines added above it in SESSION_SOURCE move this number and
// the next, as well as the numbers in the scenarios.
constexpr int SPINNING_LOOP_LINE = 39;
constexpr int SPINNING_DEFERRED_LOOP_LINE = 46;

// Generated code whose caller goes on with scaffolding (line 5) after the call it makes.
constexpr char SCAFFOLDED_SOURCE[] = R"(def inner(x):
    return x + 1

def outer(x):
    y = inner(x)
    z = y
    return z

def main(x):
    v = outer(x)
    return v
)";
const LineMapping SCAFFOLDED_LINES = {{2, 2}, {5, 5}, {7, 7}, {10, 10}, {11, 11}};

// Generated code: lines 2 and 8 are scaffolding without a shown line, shown line 2 is the loop
// (executed lines 4 to 6), shown line 3 the executed lines 7 and 9.
constexpr char MAPPED_SOURCE[] = R"(def loop(n):
    setup = n
    total = 0
    for i in range(n):
        total += i
        total += 1
    first = total
    check = first
    second = first + 1
    return second
)";
const LineMapping MAPPED_LINES = {{3, 1}, {4, 2}, {5, 2}, {6, 2}, {7, 3}, {9, 3}, {10, 4}};

// Errors at every depth and in chains; lines matter.
constexpr char FAILING_SOURCE[] = R"(def inner(x):
    return 1 / x

def middle(x):
    return inner(x)

def entry(x):
    return middle(x)

def via_library(x):
    return library.fail(x)

def from_cause(x):
    try:
        inner(x)
    except ZeroDivisionError as e:
        raise ValueError('wrapped') from e

def while_handling(x):
    try:
        library.fail(x)
    except ValueError:
        raise KeyError('second')

def handled_in_library(x):
    return library.fail_while_handling(x)

def looping(x):
    a = ValueError('a')
    b = KeyError('b')
    a.__cause__ = b
    b.__cause__ = a
    raise a

def failing_untraced(begin_trace):
    return inner(0)
)";

using pmr_dui::DebugSession;
using Stop = std::tuple<StopReason, std::string, std::optional<int>>; // innermost frame

// What the callbacks of a session saw in its worker; the test's thread waits on it.
struct Recorder
{
    // The next stop not yet taken; null once the run has finished, or after WAIT_S.
    std::shared_ptr<const StopState> next()
    {
        // The condition also holds when the run has already finished, so a caller that asks after
        // the end gets its answer without waiting.
        std::unique_lock hold(lock);
        changed.wait_for(hold, std::chrono::duration<double>(WAIT_S),
                         [this] { return !stops.empty() || finish; });
        // Stops are looked at before the end of the run: one that was queued earlier is still
        // handed out, even when the finish has arrived in the meantime. Null therefore means that
        // the run is over or that the time has passed.
        if (stops.empty())
            return nullptr;
        std::shared_ptr<const StopState> stop = stops.front();
        stops.pop_front();
        return stop;
    }

    std::shared_ptr<const FinishState> finished()
    {
        // Does not wait. The result is null until on_finished has been called, so tests ask for it
        // after a join or after next() has returned null.
        const std::lock_guard hold(lock);
        return finish;
    }

    // Waits until on_listed has told of the frame at `index`; false after WAIT_S.
    bool wait_listed(int index)
    {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::duration<double>(WAIT_S), [&] {
            return std::find(listed.begin(), listed.end(), index) != listed.end();
        });
    }

    // Guards the records that the worker writes and the test's thread reads; each write is
    // followed by a notification so that the waits below look again.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<const StopState>> stops;
    std::vector<bool> paused_at_stops; // the session's paused inside on_stopped
    std::shared_ptr<const FinishState> finish;
    std::vector<int> listed;         // what on_listed told, in order
    // A plain pointer without ownership: the test owns the session, and the callbacks that use it
    // run only while the session does.
    DebugSession *session = nullptr; // set before start
    // The worker reads this without taking the lock, so it has to be set before the session
    // starts.
    std::function<void()> hook;      // what hook() of the debuggee runs, in the worker
};

// Describes what make_session compiles and how it is run. The defaults give leaf(1) with a stop at
// its first line, so a test names only what differs.
struct Debuggee
{
    const char *source = SESSION_SOURCE;
    const char *function = "leaf";
    const char *args = "(1,)";        // a tuple
    // Read during make_session, which copies the pairs into the source map. The list only has to
    // live that long.
    const LineMapping *map = nullptr; // none: every line shows as itself
    bool stop_at_start = true;
    // The function then gets begin_trace and runs untraced until it calls it.
    bool deferred = false;
};

// A session of debuggee.function compiled under SESSION_FILE, with `library` and hook() in its
// globals, whose callbacks feed `recorder`. Needs the lock.
std::unique_ptr<DebugSession> make_session(const std::shared_ptr<Recorder> &recorder,
                                           const Debuggee &debuggee,
                                           DebugSession::OnStopped on_stopped = {},
                                           DebugSession::OnFinished on_finished = {})
{
    // The callback shares ownership of the recorder, so hook() stays valid for as long as the
    // debuggee's globals do. The hook itself is looked up at each call, which lets a test set it
    // after the session was made.
    const PyRef globals = debuggee_namespace(
        [recorder] {
            if (recorder->hook)
                recorder->hook();
        },
        debuggee.source, SESSION_FILE);
    // Each item gets a reference of its own, because the tuple that holds them goes away with this
    // function while the session keeps the arguments.
    std::vector<PyRef> args;
    const PyRef tuple = eval(debuggee.args, globals);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i)
        args.push_back(PyRef::borrow(PyTuple_GET_ITEM(tuple.get(), i)));
    // A test's own callback replaces the recording one altogether. The recorder then learns of no
    // stops, so next() returns only at the end of the run.
    if (!on_stopped)
        on_stopped = [recorder](std::shared_ptr<const StopState> state) {
            // Asked before the recorder's lock is taken, so that no call into the session is made
            // while holding it.
            const bool paused = recorder->session->paused();
            const std::lock_guard hold(recorder->lock);
            recorder->paused_at_stops.push_back(paused);
            recorder->stops.push_back(std::move(state));
            recorder->changed.notify_all();
        };
    if (!on_finished)
        on_finished = [recorder](std::shared_ptr<const FinishState> state) {
            const std::lock_guard hold(recorder->lock);
            recorder->finish = std::move(state);
            recorder->changed.notify_all();
        };
    auto session = std::make_unique<DebugSession>(
        eval(debuggee.function, globals),
        SourceMap(SESSION_FILE, debuggee.source,
                  debuggee.map ? std::optional(*debuggee.map) : std::nullopt),
        DebugSession::Options{.args = std::move(args),
                              .stop_at_start = debuggee.stop_at_start,
                              .deferred_trace = debuggee.deferred,
                              .on_stopped = std::move(on_stopped),
                              .on_finished = std::move(on_finished),
                              .on_listed = [recorder](int frame_index) {
                                  const std::lock_guard hold(recorder->lock);
                                  recorder->listed.push_back(frame_index);
                                  recorder->changed.notify_all();
                              }});
    // Can be set only now that the session exists. That is early enough, as the callbacks that
    // read it run after start.
    recorder->session = session.get();
    return session;
}

// Starts the session and answers its stops with `commands`, then with CONTINUE, until the run
// has finished; returns the innermost frame of every stop. Call it without the lock.
std::vector<Stop> drive(DebugSession &session, Recorder &recorder,
                        const std::vector<Command> &commands = {})
{
    // The loop ends when next() gives null, which happens at the end of the run but also after a
    // timeout. The join that follows tells the two apart.
    session.start();
    std::vector<Stop> stops;
    std::size_t next = 0;
    while (const std::shared_ptr<const StopState> stop = recorder.next()) {
        // Frames are listed from the innermost outwards, so the first one is where the debuggee
        // stands.
        const FrameInfo &top = stop->frames.at(0);
        stops.emplace_back(stop->reason, top.function_name, top.shown_line);
        // Commands are used up one per stop. Once they run out, CONTINUE keeps a run with further
        // breakpoints from waiting for good.
        session.resume(next < commands.size() ? commands[next++] : Command::CONTINUE);
    }
    EXPECT_TRUE(session.join(WAIT_S));
    return stops;
}

// what() of the pmr_0::Error that `use` throws; empty when it throws none.
std::string message_of(const std::function<void()> &use)
{
    // Catching the common base class lets one helper serve errors of different types. The empty
    // text stands for no error.
    try {
        use();
    } catch (const pmr_0::Error &e) {
        return e.what();
    }
    return {};
}

// The same kind of table as for the tracer, now through the whole session: shown lines in place of
// executed ones, a reason for each stop, and the debuggee in a worker thread.
TEST(DebugSession, Scenarios)
{
    using C = Command;
    using R = StopReason;
    struct Scenario
    {
        const char *name;
        Debuggee debuggee;
        std::vector<int> breakpoints; // shown lines set before start
        // Set from the worker in the middle of the run, after the debuggee has been told to go on.
        // This differs from breakpoints set while it is paused.
        std::vector<int> hook_breaks; // shown lines that hook() sets while the run goes on
        std::vector<Command> commands;
        std::vector<Stop> stops;
        Outcome outcome;
        const char *result; // repr of the value, or the class of the error
    };
    const auto mapped = [](bool stop_at_start) {
        return Debuggee{MAPPED_SOURCE, "loop", "(2,)", &MAPPED_LINES, stop_at_start};
    };
    // deferred returns 2 * len(rest) + 3. The expected 3 therefore shows that begin_trace was the
    // single argument and that 7 and 8 were not passed on.
    const auto deferred = [](const char *function, bool stop_at_start) {
        return Debuggee{SESSION_SOURCE, function, "(7, 8)", nullptr, stop_at_start, true};
    };
    const std::vector<Scenario> scenarios = {
        {"START on a breakpoint line",
         {},
         {2},
         {},
         {},
         {{R::START, "leaf", 2}},
         Outcome::COMPLETED,
         "2"},
        {"no stop without breakpoints",
         {.stop_at_start = false},
         {},
         {},
         {},
         {},
         Outcome::COMPLETED,
         "2"},
        {"a breakpoint on the first line",
         {.stop_at_start = false},
         {2},
         {},
         {},
         {{R::BREAKPOINT, "leaf", 2}},
         Outcome::COMPLETED,
         "2"},
        {"step into through library code, out to it: only breakpoints stop then",
         {.function = "through_library"},
         {},
         {},
         {C::STEP, C::STEP, C::STEP, C::RETURN},
         {{R::START, "through_library", 6},
          {R::STEP, "through_library", 7},
          {R::STEP, "leaf", 2},
          {R::STEP, "leaf", 3}},
         Outcome::COMPLETED,
         "2"},
        {"next over a call, out to a debuggee caller",
         {.function = "hooked"},
         {},
         {},
         {C::NEXT, C::STEP, C::RETURN},
         {{R::START, "hooked", 28},
          {R::STEP, "hooked", 29},
          {R::STEP, "leaf", 2},
          {R::STEP, "hooked", 30}},
         Outcome::COMPLETED,
         "2"},
        {"executed lines of one shown line pass under one step, a loop back stops again, "
         "scaffolding never stops",
         mapped(true),
         {},
         {},
         std::vector<Command>(10, C::STEP),
         {{R::START, "loop", 1},
          {R::STEP, "loop", 2},
          {R::STEP, "loop", 2},
          {R::STEP, "loop", 2},
          {R::STEP, "loop", 3},
          {R::STEP, "loop", 4}},
         Outcome::COMPLETED,
         "4"},
        {"a breakpoint on a shown line of two executed lines: CONTINUE passes the second",
         mapped(false),
         {3},
         {},
         {},
         {{R::BREAKPOINT, "loop", 3}},
         Outcome::COMPLETED,
         "4"},
        {"breakpoints set after CONTINUE on an empty table stop the run",
         {.function = "hooked"},
         {},
         {2, 30},
         {C::CONTINUE},
         {{R::START, "hooked", 28}, {R::BREAKPOINT, "leaf", 2}, {R::BREAKPOINT, "hooked", 30}},
         Outcome::COMPLETED,
         "2"},
        {"a breakpoint set after CONTINUE in the running frame stops it",
         {.function = "hooked"},
         {},
         {30},
         {C::CONTINUE},
         {{R::START, "hooked", 28}, {R::BREAKPOINT, "hooked", 30}},
         Outcome::COMPLETED,
         "2"},
        {"RETURN into a caller that goes on with scaffolding stops in that caller",
         {SCAFFOLDED_SOURCE, "main", "(1,)", &SCAFFOLDED_LINES},
         {},
         {},
         {C::STEP, C::STEP, C::RETURN},
         {{R::START, "main", 10},
          {R::STEP, "outer", 5},
          {R::STEP, "inner", 2},
          {R::STEP, "outer", 7}},
         Outcome::COMPLETED,
         "2"},
        {"breakpoint() stops as a breakpoint, and the run is followed from there",
         {.function = "with_breakpoint", .stop_at_start = false},
         {},
         {},
         {C::NEXT},
         {{R::BREAKPOINT, "with_breakpoint", 50}, {R::STEP, "with_breakpoint", 51}},
         Outcome::COMPLETED,
         "2"},
        {"STOP at breakpoint()",
         {.function = "with_breakpoint", .stop_at_start = false},
         {},
         {},
         {C::STOP},
         {{R::BREAKPOINT, "with_breakpoint", 50}},
         Outcome::STOPPED,
         "None"},
        {"a quit signal that nobody asked for fails the run",
         {.function = "quitting", .stop_at_start = false},
         {},
         {},
         {},
         {},
         Outcome::FAILED,
         "BdbQuit"},
        {"a breakpoint set while stepping stops the run",
         {.function = "hooked"},
         {},
         {2},
         {C::NEXT, C::CONTINUE},
         {{R::START, "hooked", 28}, {R::STEP, "hooked", 29}, {R::BREAKPOINT, "leaf", 2}},
         Outcome::COMPLETED,
         "2"},
        {"STOP", {}, {}, {}, {C::STOP}, {{R::START, "leaf", 2}}, Outcome::STOPPED, "None"},
        {"a debuggee that catches the quit signal returns its value",
         {.function = "catching"},
         {},
         {},
         {C::STEP, C::STEP, C::STOP},
         {{R::START, "catching", 11}, {R::STEP, "catching", 12}, {R::STEP, "leaf", 2}},
         Outcome::STOPPED,
         "'BdbQuit'"},
        {"deferred: one argument, no stop before begin_trace, a second call steps",
         deferred("deferred", true),
         {2},
         {},
         {},
         {{R::START, "deferred", 20}, {R::BREAKPOINT, "leaf", 2}, {R::STEP, "deferred", 22}},
         Outcome::COMPLETED,
         "3"},
        {"deferred without stop at start: only the first handled line is a start line",
         deferred("deferred", false),
         {},
         {},
         {},
         {{R::STEP, "deferred", 22}},
         Outcome::COMPLETED,
         "3"},
        {"deferred, never calling begin_trace",
         deferred("never_begins", true),
         {2},
         {},
         {},
         {},
         Outcome::COMPLETED,
         "2"},
    };

    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        const auto recorder = std::make_shared<Recorder>();
        std::unique_ptr<DebugSession> session;
        {
            // The lock covers making the session and setting its breakpoints, and is given up
            // before drive, which waits for a worker that needs it.
            const rt::GilLock lock;
            session = make_session(recorder, s.debuggee);
            for (int line : s.breakpoints)
                EXPECT_TRUE(session->set_breakpoint(line));
        }
        // Both captures are references to locals of this pass of the loop. That holds because the
        // run, and with it hook(), is over when drive returns.
        recorder->hook = [&] {
            for (int line : s.hook_breaks)
                session->set_breakpoint(line);
        };
        EXPECT_EQ(drive(*session, *recorder, s.commands), s.stops);
        // One entry per stop, each true: the session already counts as paused while on_stopped
        // runs, so the callback may look at variables or resume.
        EXPECT_EQ(recorder->paused_at_stops, std::vector<bool>(s.stops.size(), true));
        const std::shared_ptr<const FinishState> finish = recorder->finished();
        ASSERT_TRUE(finish);
        EXPECT_EQ(finish->outcome, s.outcome);
        const rt::GilLock lock;
        // An error appears only with FAILED. A stopped run has none and gives None, unless the
        // debuggee caught the quit signal and returned a value of its own, which is then kept.
        if (s.outcome == Outcome::FAILED) {
            ASSERT_TRUE(finish->error);
            EXPECT_EQ(finish->error->class_name(), s.result);
        } else {
            EXPECT_EQ(repr_of(finish->result), s.result);
            EXPECT_FALSE(finish->error) << finish->error->traceback_text();
            EXPECT_FALSE(finish->error_frame);
        }
    }
}

// Generators, delegation, coroutines and asynchronous generators, with their consumers; line
// numbers matter.
constexpr char RESUMABLE_SOURCE[] = R"(import asyncio

def gen(n):
    for i in range(n):
        yield i
    return n

def for_consumer(n=1):
    total = 0
    for v in gen(n):
        total += v
    return total

def next_consumer(n=1):
    g = gen(n)
    a = next(g)
    b = next(g, -1)
    return a + b

def deleg(n):
    r = yield from gen(n)
    x = r + 1
    return x

def deleg_consumer(n=1):
    out = list(deleg(n))
    return out

async def inner(x):
    y = x + 1
    return y

async def outer(x):
    z = await inner(x)
    w = z * 2
    return w

def coro_consumer(x=1):
    return asyncio.run(outer(x))

async def agen(n):
    for i in range(n):
        yield i

async def agen_user(n):
    total = 0
    async for v in agen(n):
        total += v
    return total

def agen_consumer(n=1):
    return asyncio.run(agen_user(n))
)";

// Each case's stops are the line stops of pdb (Python 3.11) on the same file with the same
// breakpoint and commands; pdb's stops at call and return events ("--Call--", "--Return--") and
// at an exception raised while stepping have no counterpart here. Where a request waits in a
// resumable frame, its end stops in the frame that consumed or awaited it, at the line of the
// call or await; an end that only a C caller sees (next() with a default, list()) stops nowhere.
TEST(DebugSession, ReturnAndNextOutOfResumableFramesStopWherePdbStops)
{
    using C = Command;
    using R = StopReason;
    struct Case
    {
        const char *function;
        int breakpoint;
        std::vector<Command> commands;
        std::vector<Stop> stops;
    };
    const Case cases[] = {
        {"for_consumer",
         5,
         {C::RETURN, C::NEXT},
         {{R::BREAKPOINT, "gen", 5}, {R::STEP, "for_consumer", 10}, {R::STEP, "for_consumer", 12}}},
        {"for_consumer", 6, {C::NEXT}, {{R::BREAKPOINT, "gen", 6}, {R::STEP, "for_consumer", 10}}},
        {"next_consumer", 5, {C::RETURN}, {{R::BREAKPOINT, "gen", 5}}},
        {"deleg_consumer",
         5,
         {C::RETURN, C::NEXT, C::NEXT},
         {{R::BREAKPOINT, "gen", 5},
          {R::STEP, "deleg", 21},
          {R::STEP, "deleg", 22},
          {R::STEP, "deleg", 23}}},
        {"deleg_consumer",
         22,
         {C::NEXT, C::NEXT},
         {{R::BREAKPOINT, "deleg", 22}, {R::STEP, "deleg", 23}}},
        {"coro_consumer",
         30,
         {C::RETURN, C::NEXT},
         {{R::BREAKPOINT, "inner", 30}, {R::STEP, "outer", 34}, {R::STEP, "outer", 35}}},
        {"coro_consumer", 31, {C::NEXT}, {{R::BREAKPOINT, "inner", 31}, {R::STEP, "outer", 34}}},
        {"coro_consumer", 31, {C::STEP}, {{R::BREAKPOINT, "inner", 31}, {R::STEP, "outer", 35}}},
        {"agen_consumer",
         43,
         {C::RETURN},
         {{R::BREAKPOINT, "agen", 43}, {R::STEP, "agen_user", 47}}},
        {"agen_consumer",
         43,
         {C::NEXT, C::NEXT, C::NEXT},
         {{R::BREAKPOINT, "agen", 43},
          {R::STEP, "agen_user", 47},
          {R::STEP, "agen_user", 48},
          {R::STEP, "agen_user", 47}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.breakpoint));
        const auto recorder = std::make_shared<Recorder>();
        std::unique_ptr<DebugSession> session;
        {
            const rt::GilLock lock;
            // The consumers have defaults for their parameters, so an empty tuple calls them.
            // There is no stop at the start, which leaves the breakpoint as the first one.
            session = make_session(recorder, {RESUMABLE_SOURCE, c.function, "()", nullptr, false});
            EXPECT_TRUE(session->set_breakpoint(c.breakpoint));
        }
        std::vector<Command> commands = c.commands;
        // Past the table's commands the run goes on to its end.
        commands.push_back(C::CONTINUE);
        EXPECT_EQ(drive(*session, *recorder, commands), c.stops);
        const std::shared_ptr<const FinishState> finish = recorder->finished();
        ASSERT_TRUE(finish);
        EXPECT_EQ(finish->outcome, Outcome::COMPLETED);
    }
}

// A generator, a coroutine and an asynchronous generator, each with its consumers: a for loop,
// next(), yield from, await and an async for; line numbers matter.
constexpr char RESUMABLE_TABLE_SOURCE[] = R"(import asyncio

def gen(n):
    for i in range(n):
        x = i * 2
        yield x
    return 'done'

def for_consumer():
    total = 0
    for v in gen(2):
        total += v
    return total

def next_consumer():
    g = gen(1)
    a = next(g)
    try:
        next(g)
    except StopIteration as e:
        a += len(e.value)
    return a

def inner_gen():
    a = yield 1
    b = yield 2
    return 'inner'

def outer_gen():
    r = yield from inner_gen()
    s = r + '!'
    yield s

def deleg_consumer():
    out = []
    for v in outer_gen():
        out.append(v)
    return out

async def inner(x):
    y = x + 1
    await asyncio.sleep(0)
    return y

async def outer(x):
    z = await inner(x)
    w = z * 2
    return w

def coro_consumer():
    return asyncio.run(outer(1))

async def agen(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield i

async def agen_user():
    total = 0
    async for v in agen(2):
        total += v
    return total

def agen_consumer():
    return asyncio.run(agen_user())
)";

// Step, Next and Return from the first, a middle and the last line of each resumable function:
// a breakpoint on the line, the command three times, then Continue. Each row holds the line
// stops of pdb (Python 3.11) on the same file, with every other module skipped; a stop of pdb at
// a call or return event counts as none, and the same command goes on from it. A stop of pdb at
// the StopIteration that ends a resumable frame is a line stop here, at the same line.
TEST(DebugSession, StepsOutOfResumableFramesStopWherePdbStops)
{
    using C = Command;
    struct Case
    {
        const char *function;
        int breakpoint;
        Command command;
        // Holds the stops of the three commands and also those that the breakpoint causes after
        // them, once the run continues.
        std::vector<std::pair<std::string, int>> stops;
        // Checked as well as the stops, since tracing must not change what the debuggee computes.
        const char *result;
    };
    const Case cases[] = {
        {"for_consumer",
         4,
         C::STEP,
         {{"gen", 4}, {"gen", 5}, {"gen", 6}, {"for_consumer", 12}, {"gen", 4}, {"gen", 4}},
         "2"},
        {"for_consumer",
         4,
         C::NEXT,
         {{"gen", 4}, {"gen", 5}, {"gen", 6}, {"gen", 4}, {"gen", 4}},
         "2"},
        {"for_consumer",
         4,
         C::RETURN,
         {{"gen", 4}, {"gen", 4}, {"gen", 4}, {"for_consumer", 11}},
         "2"},
        {"for_consumer",
         5,
         C::STEP,
         {{"gen", 5}, {"gen", 6}, {"for_consumer", 12}, {"for_consumer", 11}, {"gen", 5}},
         "2"},
        {"for_consumer", 5, C::NEXT, {{"gen", 5}, {"gen", 6}, {"gen", 4}, {"gen", 5}}, "2"},
        {"for_consumer", 5, C::RETURN, {{"gen", 5}, {"gen", 5}, {"for_consumer", 11}}, "2"},
        {"for_consumer", 7, C::STEP, {{"gen", 7}, {"for_consumer", 11}, {"for_consumer", 13}}, "2"},
        {"for_consumer", 7, C::NEXT, {{"gen", 7}, {"for_consumer", 11}, {"for_consumer", 13}}, "2"},
        {"for_consumer", 7, C::RETURN, {{"gen", 7}, {"for_consumer", 11}}, "2"},
        {"next_consumer",
         4,
         C::STEP,
         {{"gen", 4}, {"gen", 5}, {"gen", 6}, {"next_consumer", 18}, {"gen", 4}},
         "4"},
        {"next_consumer", 4, C::NEXT, {{"gen", 4}, {"gen", 5}, {"gen", 6}, {"gen", 4}}, "4"},
        {"next_consumer", 4, C::RETURN, {{"gen", 4}, {"gen", 4}, {"next_consumer", 19}}, "4"},
        {"next_consumer",
         5,
         C::STEP,
         {{"gen", 5}, {"gen", 6}, {"next_consumer", 18}, {"next_consumer", 19}},
         "4"},
        {"next_consumer", 5, C::NEXT, {{"gen", 5}, {"gen", 6}, {"gen", 4}, {"gen", 7}}, "4"},
        {"next_consumer", 5, C::RETURN, {{"gen", 5}, {"next_consumer", 19}}, "4"},
        {"next_consumer",
         7,
         C::STEP,
         {{"gen", 7}, {"next_consumer", 19}, {"next_consumer", 20}, {"next_consumer", 21}},
         "4"},
        {"next_consumer",
         7,
         C::NEXT,
         {{"gen", 7}, {"next_consumer", 19}, {"next_consumer", 20}, {"next_consumer", 21}},
         "4"},
        {"next_consumer", 7, C::RETURN, {{"gen", 7}, {"next_consumer", 19}}, "4"},
        {"deleg_consumer",
         25,
         C::STEP,
         {{"inner_gen", 25}, {"deleg_consumer", 37}, {"deleg_consumer", 36}, {"inner_gen", 26}},
         "[1, 2, 'inner!']"},
        {"deleg_consumer",
         25,
         C::NEXT,
         {{"inner_gen", 25}, {"inner_gen", 26}, {"inner_gen", 27}, {"outer_gen", 30}},
         "[1, 2, 'inner!']"},
        {"deleg_consumer",
         25,
         C::RETURN,
         {{"inner_gen", 25}, {"outer_gen", 30}},
         "[1, 2, 'inner!']"},
        {"deleg_consumer",
         26,
         C::STEP,
         {{"inner_gen", 26}, {"deleg_consumer", 37}, {"deleg_consumer", 36}, {"inner_gen", 27}},
         "[1, 2, 'inner!']"},
        {"deleg_consumer",
         26,
         C::NEXT,
         {{"inner_gen", 26}, {"inner_gen", 27}, {"outer_gen", 30}, {"outer_gen", 31}},
         "[1, 2, 'inner!']"},
        {"deleg_consumer",
         26,
         C::RETURN,
         {{"inner_gen", 26}, {"outer_gen", 30}},
         "[1, 2, 'inner!']"},
        {"deleg_consumer",
         27,
         C::STEP,
         {{"inner_gen", 27}, {"outer_gen", 31}, {"outer_gen", 32}, {"deleg_consumer", 37}},
         "[1, 2, 'inner!']"},
        {"deleg_consumer",
         27,
         C::NEXT,
         {{"inner_gen", 27}, {"outer_gen", 30}, {"outer_gen", 31}, {"outer_gen", 32}},
         "[1, 2, 'inner!']"},
        {"deleg_consumer",
         27,
         C::RETURN,
         {{"inner_gen", 27}, {"outer_gen", 30}},
         "[1, 2, 'inner!']"},
        {"coro_consumer",
         41,
         C::STEP,
         {{"inner", 41}, {"inner", 42}, {"inner", 43}, {"outer", 47}},
         "4"},
        {"coro_consumer",
         41,
         C::NEXT,
         {{"inner", 41}, {"inner", 42}, {"inner", 43}, {"outer", 46}},
         "4"},
        {"coro_consumer", 41, C::RETURN, {{"inner", 41}, {"outer", 46}}, "4"},
        {"coro_consumer",
         42,
         C::STEP,
         {{"inner", 42}, {"inner", 43}, {"outer", 47}, {"outer", 48}},
         "4"},
        {"coro_consumer",
         42,
         C::NEXT,
         {{"inner", 42}, {"inner", 43}, {"outer", 46}, {"outer", 47}},
         "4"},
        {"coro_consumer", 42, C::RETURN, {{"inner", 42}, {"outer", 46}}, "4"},
        {"coro_consumer", 43, C::STEP, {{"inner", 43}, {"outer", 47}, {"outer", 48}}, "4"},
        {"coro_consumer",
         43,
         C::NEXT,
         {{"inner", 43}, {"outer", 46}, {"outer", 47}, {"outer", 48}},
         "4"},
        {"coro_consumer", 43, C::RETURN, {{"inner", 43}, {"outer", 46}}, "4"},
        {"agen_consumer",
         54,
         C::STEP,
         {{"agen", 54}, {"agen", 55}, {"agen", 56}, {"agen_user", 61}, {"agen", 54}, {"agen", 54}},
         "1"},
        {"agen_consumer",
         54,
         C::NEXT,
         {{"agen", 54}, {"agen", 55}, {"agen", 56}, {"agen_user", 60}, {"agen", 54}, {"agen", 54}},
         "1"},
        {"agen_consumer",
         54,
         C::RETURN,
         {{"agen", 54}, {"agen_user", 60}, {"agen", 54}, {"agen_user", 60}, {"agen", 54}},
         "1"},
        {"agen_consumer",
         55,
         C::STEP,
         {{"agen", 55}, {"agen", 56}, {"agen_user", 61}, {"agen_user", 60}, {"agen", 55}},
         "1"},
        {"agen_consumer",
         55,
         C::NEXT,
         {{"agen", 55}, {"agen", 56}, {"agen_user", 60}, {"agen_user", 61}, {"agen", 55}},
         "1"},
        {"agen_consumer",
         55,
         C::RETURN,
         {{"agen", 55}, {"agen_user", 60}, {"agen", 55}, {"agen_user", 60}},
         "1"},
        {"agen_consumer",
         56,
         C::STEP,
         {{"agen", 56}, {"agen_user", 61}, {"agen_user", 60}, {"agen", 54}, {"agen", 56}},
         "1"},
        {"agen_consumer",
         56,
         C::NEXT,
         {{"agen", 56}, {"agen_user", 60}, {"agen_user", 61}, {"agen_user", 60}, {"agen", 56}},
         "1"},
        {"agen_consumer",
         56,
         C::RETURN,
         {{"agen", 56}, {"agen_user", 60}, {"agen", 55}, {"agen", 56}},
         "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.breakpoint) + " " +
                     std::string(pmr_dui::to_text(c.command)));
        const auto recorder = std::make_shared<Recorder>();
        std::unique_ptr<DebugSession> session;
        {
            const rt::GilLock lock;
            session =
                make_session(recorder, {RESUMABLE_TABLE_SOURCE, c.function, "()", nullptr, false});
            EXPECT_TRUE(session->set_breakpoint(c.breakpoint));
        }
        std::vector<std::pair<std::string, int>> stops;
        // The reason is left out, as the rows hold function and line alone. No line mapping is
        // used here, so the 0 for a line without a shown one matches no row.
        for (const auto &[reason, function, line] :
             drive(*session, *recorder, {c.command, c.command, c.command}))
            stops.emplace_back(function, line.value_or(0));
        EXPECT_EQ(stops, c.stops);
        const std::shared_ptr<const FinishState> finish = recorder->finished();
        ASSERT_TRUE(finish);
        EXPECT_EQ(finish->outcome, Outcome::COMPLETED);
        const rt::GilLock lock;
        EXPECT_EQ(repr_of(finish->result), c.result);
    }
}

// Debuggees that save and restore the trace function, chain to it, run doctest (which restores
// it in its finally) or remove it; line numbers matter.
constexpr char TRACE_FUNCTION_SOURCE[] = R"(import doctest
import sys

def target(x):
    y = x + 1
    return y

def save_restore():
    old = sys.gettrace()
    sys.settrace(None)
    a = target(1)
    sys.settrace(old)
    b = target(2)
    return a + b

def chained():
    old = sys.gettrace()
    events = []
    def mine(frame, event, arg):
        events.append(event)
        return old(frame, event, arg) if old is not None else None
    sys.settrace(mine)
    try:
        a = target(1)
    finally:
        sys.settrace(old)
    b = target(2)
    return a + b + (len(events) > 0)

def documented():
    """
    >>> 1 + 1
    2
    """

def with_doctest():
    doctest.run_docstring_examples(documented, {}, name='documented')
    b = target(2)
    return b

def untraced():
    sys.settrace(None)
    a = target(1)
    return a
)";

// Each case's stops and result are those of pdb (Python 3.11) on the same file: with a
// breakpoint on line 5 from the start, and with Next from the first line on. Once the debuggee
// has removed the trace function, nothing stops until it puts it back.
TEST(DebugSession, DebuggeesThatSaveAndRestoreTheTraceFunctionRunAsUnderPdb)
{
    using C = Command;
    using R = StopReason;
    struct Case
    {
        const char *function;
        // Also decides whether the run stops at its start. With Next there is no breakpoint, so
        // what is seen comes from stepping alone.
        bool step; // Next from the first line; else Continue to the breakpoint
        std::vector<Stop> stops;
        const char *result;
    };
    // Builds the stops of one function stepped line by line: the first has the reason START, the
    // others STEP.
    const auto next = [](const char *function, std::vector<int> lines) {
        std::vector<Stop> stops;
        for (const int line : lines)
            stops.emplace_back(stops.empty() ? R::START : R::STEP, function, line);
        return stops;
    };
    const Stop at_target{R::BREAKPOINT, "target", 5};
    const Case cases[] = {
        {"save_restore", false, {at_target}, "5"},
        {"save_restore", true, next("save_restore", {9, 10, 13, 14}), "5"},
        {"chained", false, {at_target, at_target}, "6"},
        {"chained", true, next("chained", {17, 18, 19, 22, 23, 24, 26, 27, 28}), "6"},
        {"with_doctest", false, {at_target}, "3"},
        {"with_doctest", true, next("with_doctest", {37, 38, 39}), "3"},
        {"untraced", false, {}, "2"},
        {"untraced", true, next("untraced", {42}), "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + (c.step ? " next" : " continue"));
        const auto recorder = std::make_shared<Recorder>();
        std::unique_ptr<DebugSession> session;
        {
            const rt::GilLock lock;
            session =
                make_session(recorder, {TRACE_FUNCTION_SOURCE, c.function, "()", nullptr, c.step});
            if (!c.step) {
                EXPECT_TRUE(session->set_breakpoint(5));
            }
        }
        // Eight Next commands are enough for the longest case, chained, which has nine stops
        // counting the start. The ninth stop is answered with CONTINUE.
        EXPECT_EQ(drive(*session, *recorder, std::vector<Command>(c.step ? 8 : 0, C::NEXT)),
                  c.stops);
        const std::shared_ptr<const FinishState> finish = recorder->finished();
        ASSERT_TRUE(finish);
        const rt::GilLock lock;
        EXPECT_EQ(finish->outcome, Outcome::COMPLETED)
            << (finish->error ? finish->error->traceback_text() : "");
        EXPECT_EQ(repr_of(finish->result), c.result);
        // A debuggee that removes the trace function itself is not a failure of tracing, so
        // nothing may be reported here, not even for untraced, which does not put it back.
        EXPECT_FALSE(finish->tracing_error);
    }
}

// The error frame says where the debuggee should be shown for an error, which need not be where
// the final exception was raised.
TEST(DebugSession, ErrorFrames)
{
    struct Case
    {
        const char *name;
        const char *function;
        const char *args;
        std::optional<LineMapping> map;
        const char *error;
        // Empty when no line of the debuggee is in the traceback, as for a call that lacks an
        // argument and fails before the function's first line.
        std::optional<FrameInfo> frame;
        bool deferred = false;
    };
    const Case cases[] = {
        {"two calls deep", "entry", "(0,)", std::nullopt, "ZeroDivisionError",
         FrameInfo("inner", 2, 2)},
        {"two calls deep, on a line without a shown line", "entry", "(0,)",
         LineMapping{{5, 5}, {8, 8}}, "ZeroDivisionError", FrameInfo("inner", 2, std::nullopt)},
        {"raised in library code that a debuggee line calls", "via_library", "(0,)", std::nullopt,
         "ValueError", FrameInfo("via_library", 11, 11)},
        {"raise from: the cause's frame", "from_cause", "(0,)", std::nullopt, "ValueError",
         FrameInfo("inner", 2, 2)},
        {"raised while another is handled: the context's frame", "while_handling", "(0,)",
         std::nullopt, "KeyError", FrameInfo("while_handling", 21, 21)},
        {"a context whose traceback holds only library code", "handled_in_library", "(0,)",
         std::nullopt, "ValueError", FrameInfo("handled_in_library", 26, 26)},
        {"a chain looping back on itself", "looping", "(0,)", std::nullopt, "ValueError",
         FrameInfo("looping", 33, 33)},
        {"a call failing before its first line", "entry", "()", std::nullopt, "TypeError",
         std::nullopt},
        {"a deferred run failing before begin_trace", "failing_untraced", "()", std::nullopt,
         "ZeroDivisionError", FrameInfo("inner", 2, 2), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto recorder = std::make_shared<Recorder>();
        std::unique_ptr<DebugSession> session;
        {
            const rt::GilLock lock;
            session = make_session(recorder, {FAILING_SOURCE, c.function, c.args,
                                              c.map ? &*c.map : nullptr, false, c.deferred});
        }
        // No breakpoints and no stop at the start, so an error alone must not pause the run; it is
        // reported at the end.
        EXPECT_TRUE(drive(*session, *recorder).empty());
        const std::shared_ptr<const FinishState> finish = recorder->finished();
        ASSERT_TRUE(finish);
        EXPECT_EQ(finish->outcome, Outcome::FAILED);
        ASSERT_TRUE(finish->error);
        EXPECT_EQ(finish->error->class_name(), c.error);
        EXPECT_EQ(finish->error_frame, c.frame);
        const rt::GilLock lock;
        EXPECT_EQ(finish->result.get(), Py_None);
        // The error is the interpreter's own exception, with its traceback.
        EXPECT_TRUE(PyException_GetTraceback(finish->error->exception().get()));
    }
}

TEST(DebugSession, BreakpointsAreNotCounted)
{
    const auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        session = make_session(recorder, {MAPPED_SOURCE, "loop", "(2,)", &MAPPED_LINES, false});
        EXPECT_FALSE(session->set_breakpoint(5)); // no executed line
        EXPECT_TRUE(session->set_breakpoint(3));
        EXPECT_TRUE(session->set_breakpoint(3));
        EXPECT_TRUE(session->set_breakpoint(4));
        session->clear_breakpoint(3);
        session->clear_breakpoint(1); // never set
    }
    EXPECT_EQ(drive(*session, *recorder), (std::vector<Stop>{{StopReason::BREAKPOINT, "loop", 4}}));
}

// Walks the session through its states, before the start, while running and after the end, and
// checks which calls each of them refuses.
TEST(DebugSession, StartAndResumeOnlyInTheirStates)
{
    // The messages are compared word for word, so a change to the texts in the session has to be
    // made here too.
    constexpr char NOT_PAUSED[] = "Debuggee ist nicht angehalten";
    constexpr char STARTED[] = "DebugSession läuft bereits";
    const auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        session = make_session(recorder, {.function = "hooked", .stop_at_start = false});
    }
    EXPECT_FALSE(session->paused());
    EXPECT_FALSE(session->finished());
    EXPECT_EQ(message_of([&] { session->resume(Command::STEP); }), NOT_PAUSED);
    EXPECT_EQ(message_of([&] { session->join(); }), "cannot join thread before it is started");

    std::vector<std::string> while_running;
    // The hook runs in the worker, in the middle of the debuggee, where the session is neither
    // paused nor finished. The list it fills is read only after drive has joined the worker, so it
    // needs no lock.
    recorder->hook = [&] {
        while_running.push_back(message_of([&] { session->resume(Command::STEP); }));
        while_running.push_back(message_of([&] { session->start(); }));
        while_running.push_back(session->paused() || session->finished() ? "paused or finished"
                                                                         : "running");
    };
    EXPECT_TRUE(drive(*session, *recorder).empty());
    EXPECT_EQ(while_running, (std::vector<std::string>{NOT_PAUSED, STARTED, "running"}));
    EXPECT_TRUE(session->finished());
    EXPECT_FALSE(session->paused());
    EXPECT_EQ(message_of([&] { session->resume(Command::STEP); }), NOT_PAUSED);
    // A session runs once: a finished one refuses a second start with the same error as a running
    // one.
    EXPECT_EQ(message_of([&] { session->start(); }), STARTED);
    // With the run over, even a join that allows no time succeeds.
    EXPECT_TRUE(session->join(0));
}

TEST(DebugSession, BeginTraceOutsideItsRunDoesNothing)
{
    const auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        // keeping returns the begin_trace that it was given, so the function outlives its run as
        // the result.
        session = make_session(recorder, {.function = "keeping", .args = "()", .deferred = true});
    }
    EXPECT_TRUE(drive(*session, *recorder).empty());
    const std::shared_ptr<const FinishState> finish = recorder->finished();
    ASSERT_TRUE(finish);
    const rt::GilLock lock;
    // Called from the test's thread after the run has ended. It must neither fail nor start
    // tracing this thread.
    rt::check(PyObject_CallNoArgs(finish->result.get()));
    EXPECT_FALSE(thread_is_traced(new_namespace()));
}

TEST(DebugSession, StoppedFramesVariablesAndValues)
{
    const auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    // Used before the start and after the end: without a stop the queries give empty answers, not
    // errors.
    const auto not_paused = [&] {
        const rt::GilLock lock;
        EXPECT_TRUE(session->variables().empty());
        EXPECT_EQ(repr_of(session->frame_locals()), "{}");
        EXPECT_FALSE(session->value("x"));
    };
    {
        const rt::GilLock lock;
        session = make_session(recorder, {.function = "through_library", .stop_at_start = false});
        session->set_breakpoint(2);
    }
    not_paused();
    session->start();
    const std::shared_ptr<const StopState> stop = recorder->next();
    ASSERT_TRUE(stop);
    // The library frame between the two is not counted.
    EXPECT_EQ(stop->frames, (std::vector<FrameInfo>{{"leaf", 2, 2}, {"through_library", 7, 7}}));
    // The debuggee is waiting at its breakpoint, so the short join runs out of time and says so.
    EXPECT_FALSE(session->join(0.1));
    EXPECT_FALSE(session->finished());
    {
        const rt::GilLock lock;
        using Rows = std::vector<VariableRow>;
        EXPECT_EQ(session->variables(), (Rows{{"x", "int", "1"}}));
        // The frame also holds __marker__, as frame_locals shows just below. The listing leaves it
        // out because the session's default filter hides dunder names, while the plain locals are
        // not filtered.
        EXPECT_EQ(session->variables(1), (Rows{{"w", "int", "1"}}));
        // Negative indexes count from the outermost frame, as in a Python list: with two frames,
        // -1 is the same as 1.
        EXPECT_EQ(session->variables(-1), session->variables(1));
        EXPECT_EQ(repr_of(session->frame_locals(1)), "{'w': 1, '__marker__': 1}");
        EXPECT_EQ(repr_of(session->value("w", 1)), "1");
        // The lookup stays in the one frame asked for. w belongs to the caller, so the innermost
        // frame gives an empty reference.
        EXPECT_FALSE(session->value("w"));
        // With two frames the valid indexes run from -2 to 1, so 2 and -3 lie just outside on
        // either side.
        for (const auto &use : std::vector<std::function<void()>>{
                 [&] { session->variables(2); }, [&] { session->frame_locals(-3); },
                 [&] { session->value("x", 2); }}) {
            try {
                use();
                ADD_FAILURE() << "no error";
            } catch (const pmr_0::IndexError &e) {
                EXPECT_STREQ(e.what(), "list index out of range");
            }
        }
    }
    session->resume(Command::CONTINUE);
    EXPECT_TRUE(session->join());
    EXPECT_TRUE(session->finished());
    not_paused();
}

// A caller's value that counts its texts; line numbers matter.
constexpr char LISTED_SOURCE[] = R"(class Counted:
    texts = 0
    def __repr__(self):
        Counted.texts += 1
        return 'counted'

def helper(n):
    a = n + 1
    b = a + 1
    return b

def caller():
    held = Counted()
    return helper(1)
)";

// A stop lists the shown frame alone, so that a step does not wait for the texts of its
// callers' values. Another frame is listed when it is asked for, at most once per stop, still in
// the worker while the debuggee waits.
TEST(DebugSession, AStopListsTheShownFrameAloneAndAnotherWhenAskedFor)
{
    using Rows = std::vector<VariableRow>;
    const auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        session = make_session(recorder, {LISTED_SOURCE, "caller", "()", nullptr, false});
        EXPECT_TRUE(session->set_breakpoint(8));
    }
    // How often the caller's value has been turned into a text.
    const auto texts = [&session] {
        const rt::GilLock lock;
        const PyRef held = session->value("held", 1);
        return repr_of(rt::check(
            PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(held.get())), "texts")));
    };
    session->start();
    ASSERT_TRUE(recorder->next());
    {
        const rt::GilLock lock;
        EXPECT_EQ(session->variables(), (Rows{{"n", "int", "1"}}));
    }
    // The caller's frame holds the counted value. The zero shows that listing frame 0 has not
    // touched it.
    EXPECT_EQ(texts(), "0");
    session->resume(Command::NEXT);
    ASSERT_TRUE(recorder->next());
    EXPECT_EQ(texts(), "0");
    // False means that the rows are not there yet and that on_listed will tell when they are. The
    // wait is made without the lock, which the worker needs to build the texts.
    EXPECT_FALSE(session->request_variables(1));
    ASSERT_TRUE(recorder->wait_listed(1));
    EXPECT_EQ(texts(), "1");
    // The frame has been listed at this stop, so the answer is true at once and the counter does
    // not move, neither here nor for the two forms of the index below.
    EXPECT_TRUE(session->request_variables(1));
    {
        const rt::GilLock lock;
        EXPECT_EQ(session->variables(1), (Rows{{"held", "Counted", "counted"}}));
        EXPECT_EQ(session->variables(-1), session->variables(1));
    }
    EXPECT_EQ(texts(), "1");
    // At the next stop, variables waits for the worker to list the frame.
    session->resume(Command::NEXT);
    // A new stop drops the earlier listing without making a new one, which is why the counter
    // still stands at 1 afterwards.
    ASSERT_TRUE(recorder->next());
    EXPECT_EQ(texts(), "1");
    {
        const rt::GilLock lock;
        // The worker runs Python code to build the text, so this call has to let go of the lock
        // held here while it waits.
        EXPECT_EQ(session->variables(1), (Rows{{"held", "Counted", "counted"}}));
    }
    EXPECT_EQ(texts(), "2");
    session->resume(Command::CONTINUE);
    EXPECT_TRUE(session->join(WAIT_S));
    ASSERT_TRUE(recorder->finished());
    EXPECT_EQ(recorder->finished()->outcome, Outcome::COMPLETED);
    // One entry for each of the two stops at which frame 1 was listed. The repeated request added
    // none, and the listing of frame 0 that belongs to a stop is not told.
    EXPECT_EQ(recorder->listed, (std::vector<int>{1, 1}));
    EXPECT_TRUE(session->request_variables(1)); // not paused
}

TEST(DebugSession, OnStoppedMayResumeItself)
{
    const auto recorder = std::make_shared<Recorder>();
    // Counted in the worker and read by the test's thread, hence atomic.
    std::atomic<int> stops{0};
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        session = make_session(recorder, {}, [&](std::shared_ptr<const StopState>) {
            ++stops;
            // Resumes from inside the callback, before the worker has begun to wait for a command.
            // The session must keep this command, or the run would hang at its first stop.
            recorder->session->resume(Command::STEP);
        });
    }
    // The callback replaces the recording one, so drive sees no stops and has nothing to answer
    // itself.
    EXPECT_TRUE(drive(*session, *recorder).empty());
    EXPECT_EQ(stops, 2); // the two lines of leaf
    ASSERT_TRUE(recorder->finished());
    EXPECT_EQ(recorder->finished()->outcome, Outcome::COMPLETED);
}

TEST(DebugSession, FailingCallbacksEndTheRunButNotTheProcess)
{
    // An error of on_stopped enters the debuggee at the stopped line.
    auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        // The C++ error takes the place of an answer to the stop. It is raised in the debuggee as
        // a Python ValueError, so the run fails with it and the error frame is the stopped line.
        session = make_session(recorder, {}, [](std::shared_ptr<const StopState>) {
            throw pmr_0::ValueError("stop failed");
        });
    }
    EXPECT_TRUE(drive(*session, *recorder).empty());
    std::shared_ptr<const FinishState> finish = recorder->finished();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->outcome, Outcome::FAILED);
    ASSERT_TRUE(finish->error);
    EXPECT_EQ(finish->error->what(), std::string("ValueError: stop failed"));
    EXPECT_EQ(finish->error_frame, FrameInfo("leaf", 2, 2));
    // An error in the callback must not leave the session in its paused state, since nobody would
    // then resume it.
    EXPECT_FALSE(session->paused());
    EXPECT_TRUE(session->finished());

    // One of on_finished is written to standard error as an uncaught error of the thread.
    recorder = std::make_shared<Recorder>();
    {
        const rt::GilLock lock;
        session = make_session(recorder, {.stop_at_start = false}, {},
                               [](std::shared_ptr<const FinishState> state) {
                                   EXPECT_EQ(state->outcome, Outcome::COMPLETED);
                                   throw pmr_0::ValueError("finish failed");
                               });
    }
    testing::internal::CaptureStderr();
    // Started and joined by hand: the callback does not fill the recorder, so drive would wait in
    // next() for a finish that is not recorded until its time ran out.
    session->start();
    EXPECT_TRUE(session->join(WAIT_S));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Exception in thread ")) << err;
    EXPECT_NE(err.find("ValueError: finish failed"), std::string::npos) << err;
    // The run counts as finished although its last callback threw, so a join or a later query does
    // not hang.
    EXPECT_TRUE(session->finished());
}

// Starts a session of `function` that signals from hook() when it runs, and waits for that.
struct Spinning
{
    // Returns once the debuggee has reached hook(), so a test can act on a run that is surely
    // going on. The caller must not hold the interpreter lock, because the worker needs it to get
    // there.
    explicit Spinning(const char *function, bool deferred = false)
        : recorder(std::make_shared<Recorder>())
    {
        // Refers to this object, so it has to stay in place while the debuggee may still call
        // hook(). The flag keeps the signal for a wait that begins after the hook has run.
        recorder->hook = [this] {
            const std::lock_guard hold(lock);
            running = true;
            changed.notify_all();
        };
        {
            const rt::GilLock lock;
            session = make_session(recorder, {.function = function,
                                              .args = deferred ? "()" : "(1,)",
                                              .stop_at_start = false,
                                              .deferred = deferred});
        }
        session->start();
        std::unique_lock hold(lock);
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::duration<double>(WAIT_S),
                                     [this] { return running; }));
    }

    std::shared_ptr<Recorder> recorder;
    std::unique_ptr<DebugSession> session;
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;
};

TEST(DebugSession, RequestStopEndsARunThatGoesOn)
{
    // An endless loop that runs untraced.
    Spinning spinning("spinning");
    EXPECT_FALSE(spinning.session->paused());
    // The loop makes no calls and is not traced, so the request has to reach the running thread
    // from outside. Waiting for the next traced line would not end it.
    spinning.session->request_stop();
    ASSERT_TRUE(spinning.session->join(WAIT_S));
    std::shared_ptr<const FinishState> finish = spinning.recorder->finished();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->outcome, Outcome::STOPPED);
    EXPECT_FALSE(finish->error);
    {
        const rt::GilLock lock;
        EXPECT_EQ(finish->result.get(), Py_None);
    }
    spinning.session->request_stop(); // after the end: nothing

    // A session that goes while its run goes on stops it.
    auto recorder = std::make_unique<Spinning>("spinning")->recorder;
    std::shared_ptr<const StopState> none = recorder->next(); // waits for the end
    EXPECT_FALSE(none);
    finish = recorder->finished();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->outcome, Outcome::STOPPED);

    // One that goes while paused answers the stop with STOP.
    recorder = std::make_shared<Recorder>();
    {
        std::unique_ptr<DebugSession> session;
        {
            const rt::GilLock lock;
            session = make_session(recorder, {});
        }
        session->start();
        ASSERT_TRUE(recorder->next());
    }
    // Null here is the end of the run, and the finish read next confirms that it was not merely
    // the time limit.
    EXPECT_FALSE(recorder->next());
    finish = recorder->finished();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->outcome, Outcome::STOPPED);
}

// The debuggee is already inside its loop, with no trace function at work, when the breakpoint is
// set. The session has to begin tracing a thread that is running, including frames entered long
// before.
TEST(DebugSession, ABreakpointSetWhileTheRunGoesOnUntracedStopsIt)
{
    struct Case
    {
        const char *function;
        bool deferred;
        // Differs from function where the line lies in something that the loop calls.
        const char *stopped; // the function of the breakpoint's line
        int line;
    };
    const Case cases[] = {
        {"spinning", false, "spinning", SPINNING_LOOP_LINE},
        {"spinning_deferred", true, "spinning_deferred", SPINNING_DEFERRED_LOOP_LINE},
        // In a function that the loop calls: the stop, and again after CONTINUE.
        {"spinning_calls", false, "leaf", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        Spinning spinning(c.function, c.deferred);
        {
            const rt::GilLock lock;
            EXPECT_TRUE(spinning.session->set_breakpoint(c.line));
        }
        // Two stops at the same line: the first shows that the breakpoint takes hold, the second,
        // after CONTINUE, that it stays in force for the next pass of the loop. The second is left
        // unanswered for the STOP below.
        for (int stops = 0; stops < 2; ++stops) {
            const std::shared_ptr<const StopState> stop = spinning.recorder->next();
            ASSERT_TRUE(stop);
            EXPECT_EQ(stop->reason, StopReason::BREAKPOINT);
            EXPECT_EQ(stop->frames.at(0), FrameInfo(c.stopped, c.line, c.line));
            if (stops == 0)
                spinning.session->resume(Command::CONTINUE);
        }
        spinning.session->resume(Command::STOP);
        ASSERT_TRUE(spinning.session->join(WAIT_S));
        ASSERT_TRUE(spinning.recorder->finished());
        EXPECT_EQ(spinning.recorder->finished()->outcome, Outcome::STOPPED);
    }
}

TEST(DebugSession, BreakpointHookIsTheSessionsOnlyWhileARunGoesOn)
{
    const rt::GilLock lock;
    const PyRef globals = new_namespace();
    // Keeps the hook object itself, so the checks compare identity and would also notice an
    // equivalent replacement.
    run("import sys\nbefore = sys.breakpointhook\n", globals);
    {
        // Starting the run and joining it both wait for the worker, so the lock is given up for
        // this block and taken again just for the check in the middle.
        const rt::GilRelease release;
        Spinning spinning("spinning");
        {
            const rt::GilLock relock;
            EXPECT_EQ(repr_of(eval("sys.breakpointhook is before", globals)), "False");
        }
        spinning.session->request_stop();
        ASSERT_TRUE(spinning.session->join(WAIT_S));
    }
    // Checked after the join, by which time the session must have put back the very hook it found.
    EXPECT_EQ(repr_of(eval("sys.breakpointhook is before", globals)), "True");
}

// pdb, the hook before, would read the host's standard input, here at its end, and its quit
// would end the thread before its work.
TEST(DebugSession, BreakpointInAnotherThreadIsPassedOverWithOneWarning)
{
    // Each thread appends its number after breakpoint(), so [0, 1] shows that both got past it.
    // The empty text beside it shows that no debugger prompt was written. The streams are swapped
    // for the whole process and restored in the finally.
    constexpr char source[] = R"(import io, sys, threading
done = []
def work(i):
    breakpoint()
    done.append(i)
def main():
    stdin, stdout = sys.stdin, sys.stdout
    sys.stdin, sys.stdout = io.StringIO(), io.StringIO()
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for each in threads:
            each.start()
        for each in threads:
            each.join()
        return (sorted(done), sys.stdout.getvalue())
    finally:
        sys.stdin, sys.stdout = stdin, stdout
)";
    // Made before the session so that it is in place for the whole run.
    pmr_testing::LogCapture log;
    const auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        session = make_session(recorder, {source, "main", "()", nullptr, false});
    }
    EXPECT_EQ(drive(*session, *recorder), std::vector<Stop>{});
    const std::shared_ptr<const FinishState> finish = recorder->finished();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->outcome, Outcome::COMPLETED);
    {
        const rt::GilLock lock;
        EXPECT_EQ(repr_of(finish->result), "([0, 1], '')");
    }
    const QStringList warnings = log.messages(QStringLiteral("pmr_dui.debug_session"));
    // Two threads call breakpoint() but one message is expected, so the warning is given once per
    // run and not per call.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith("breakpoint() in a thread other than"))
        << warnings[0].toStdString();
}

// Recursion to the limit, caught; line numbers matter.
constexpr char RECURSION_SOURCE[] = R"(import sys
def deep(n):
    return deep(n + 1)
def target():
    x = 1
    return x
def main():
    try:
        deep(0)
    except RecursionError:
        pass
    return target()
def deep_stopping(n):
    return deep_stopping(n + 1)
def main_stopping():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(150)
    try:
        deep_stopping(0)
    except RecursionError:
        pass
    finally:
        sys.setrecursionlimit(limit)
    return target()
)";

// Calls that cannot reach a breakpoint are answered without running the tracer's Python code,
// which would fail near the limit and end tracing; where it must run there, the end of the run
// says that breakpoints were off.
TEST(DebugSession, BreakpointsAfterACaughtRecursionError)
{
    using R = StopReason;
    {
        const auto recorder = std::make_shared<Recorder>();
        std::unique_ptr<DebugSession> session;
        {
            const rt::GilLock lock;
            session = make_session(recorder, {RECURSION_SOURCE, "main", "()", nullptr, false});
            // Both lines run after the RecursionError was caught, so they stop only if tracing has
            // survived the deep calls. The recursion in deep has no breakpoint and gives no stop.
            session->set_breakpoint(12);
            session->set_breakpoint(5);
        }
        EXPECT_EQ(drive(*session, *recorder),
                  (std::vector<Stop>{{R::BREAKPOINT, "main", 12}, {R::BREAKPOINT, "target", 5}}));
        ASSERT_TRUE(recorder->finished());
        EXPECT_EQ(recorder->finished()->outcome, Outcome::COMPLETED);
        EXPECT_EQ(recorder->finished()->tracing_error, std::nullopt);
    }
    const auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        session = make_session(recorder, {RECURSION_SOURCE, "main_stopping", "()", nullptr, false});
        // The line recurses, so every level stops and the tracer's own code has to run closer and
        // closer to the limit, until it fails there. main_stopping lowers the limit to 150 to keep
        // the number of stops small.
        session->set_breakpoint(14);
        session->set_breakpoint(5);
    }
    const std::vector<Stop> stops = drive(*session, *recorder);
    // Many levels stop before the limit is met, hence a lower bound and no exact number, as the
    // tracer's own frames take their share of the 150.
    EXPECT_GT(stops.size(), 100u);
    EXPECT_EQ(std::count(stops.begin(), stops.end(), Stop{R::BREAKPOINT, "deep_stopping", 14}),
              std::ptrdiff_t(stops.size()));
    ASSERT_TRUE(recorder->finished());
    EXPECT_EQ(recorder->finished()->outcome, Outcome::COMPLETED);
    // The run itself completes, since the debuggee caught its error. The class name here is the
    // only sign that later breakpoints were not in force.
    EXPECT_EQ(recorder->finished()->tracing_error, "RecursionError");
}

TEST(DebugSession, NullFunctionOrArgumentIsRefused)
{
    const rt::GilLock lock;
    // The first pass has a null function and no arguments, the second a valid function with a null
    // as its second argument, so each kind of null is refused on its own.
    const std::vector<std::vector<PyRef>> arguments = {{}, {rt::none(), PyRef()}};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        SCOPED_TRACE(i);
        const PyRef function = i == 0 ? PyRef() : eval("len", new_namespace());
        std::string error;
        try {
            // Refused when the session is built, before any thread exists, so a null cannot turn
            // up later in the worker.
            DebugSession(function, SourceMap(SESSION_FILE, ""), {.args = arguments[i]});
        } catch (const pmr_0::ValueError &e) {
            error = e.what();
        }
        EXPECT_FALSE(error.empty());
    }
}

// Runs in a process of its own, because what matters is how the process ends after a paused
// session has been destroyed.
PMR_CHILD(debug_session_destroyed_while_paused)
{
    const auto recorder = std::make_shared<Recorder>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        session = make_session(recorder, {});
    }
    session->start();
    // A separate exit code tells a run that did not reach its first stop from a clean end.
    if (!recorder->next())
        return 2;
    session.reset(); // its worker waits on for good, without the interpreter's lock
    // Taking the lock and evaluating Python code after the session is gone shows that the
    // interpreter is still usable from this thread.
    const rt::GilLock lock;
    std::fputs(rt::utf8_of(eval("'alive'", new_namespace()).get()).c_str(), stdout);
    return 0;
}

TEST(DebugSession, ASessionDestroyedWhilePausedKeepsNoProcessFromEnding)
{
    // A process kept alive by the worker would show as a timeout here, where it would hang the
    // whole test program if it were done in place.
    const pmr_testing::ChildResult result =
        pmr_testing::run_child("debug_session_destroyed_while_paused");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "alive");
}

} // namespace
