// The inspector's core: answers and events of the request handler, the line splitter, and the
// endpoints with their files and sockets. Endpoints lie in each test's own folder. The cases
// with files and servers of another user need root (chown, setuid) and are skipped otherwise.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/errors.h>
#include <pmr_0/pmr_0.h>
#include <pmr_0/utf8_paths.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace rt = pmr_0::python_runtime;

namespace pmr_0 {
// GoogleTest finds this printer by argument-dependent lookup when a comparison of events fails, so
// it has to stand in the namespace of `RemotingEvent` and not in the unnamed one below.
void PrintTo(const RemotingEvent &event, std::ostream *out)
{
    // An absent text prints as none without quotes, which keeps it apart from a present text
    // "none", printed with them.
    const auto text = [](const std::optional<std::string> &t) {
        return t ? '"' + *t + '"' : "none";
    };
    *out << "{" << event.is_eval << ", \"" << event.code << "\", " << text(event.result) << ", "
         << text(event.exception) << "}";
}
} // namespace pmr_0

namespace {

using pmr_0::LineFramer;
using pmr_0::Remoter;
using pmr_0::RemotingEvent;
using pmr_0::RemotingTransport;
using pmr_0::Socket;
using pmr_0::TcpAddress;
using rt::PyRef;

// The request lines below spell this value out in their JSON, so a change here has to be made in
// them too.
constexpr char TOKEN[] = "tok";
constexpr uid_t OTHER_USER = 65534; // nobody

// Takes the interpreter lock itself, so a caller need not hold it. One test calls it with the lock
// already held, so the lock has to nest.
PyRef new_namespace()
{
    const rt::GilLock lock;
    return rt::check(PyDict_New());
}

// The value of `expression` in `globals`, as its repr.
std::string repr_in(const PyRef &globals, const std::string &expression)
{
    // Declared before `value`, so it is destroyed after it: the reference is dropped while the
    // interpreter lock is still held.
    const rt::GilLock lock;
    const PyRef value =
        rt::run_code(rt::compile_source(expression, "<test>", rt::CodeMode::EVAL), globals);
    return rt::utf8_of(rt::check(PyObject_Repr(value.get())).get());
}

// Used to compare the closing line of a traceback, whose text ends in a newline.
std::string last_line(const std::string &text)
{
    // Trailing newlines go first, or the search below would find the last of them and return
    // nothing. For "a\nb\n" this leaves "a\nb". A text of newlines alone gives npos, and npos + 1
    // is 0, so the result is empty.
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    // For "a\nb" the newline is at 1 and the rest from 2 is "b". Without a newline npos + 1 wraps
    // to 0 and the whole text is the last line.
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

// A handler with the token TOKEN that records its events.
struct Recorder
{
    // Declared before `remoter`, so the vector exists before the callback can run and outlives the
    // handler that holds it.
    std::vector<RemotingEvent> events;
    // The callback keeps `this`, so a recorder has to stay where it was built; a copy or a move
    // would leave its handler writing to the old object.
    Remoter remoter{new_namespace(), TOKEN,
                    [this](const RemotingEvent &e) { events.push_back(e); }};
};

// Runs `body` and returns the message of the `Error` it throws (a failure when it throws none).
template<class Error>
std::string message_of(const std::function<void()> &body)
{
    // An exception of another type passes through and fails the calling test with its own message.
    // Types derived from `Error` are caught as well.
    try {
        body();
    } catch (const Error &e) {
        return e.what();
    }
    // This failure does not end the test. The empty text returned next then fails the caller's
    // comparison too, which shows the message that was expected.
    ADD_FAILURE() << "no error";
    return {};
}

TEST(PythonRemoting, HandlerAnswersEachRequest)
{
    struct Case
    {
        // A string rather than a C pointer, because some cases hold a NUL byte in the middle or at
        // the end, where a C string would be cut.
        std::string line;
        // The exact answer line without its "\n"; for an exception answer, what follows the
        // traceback text.
        const char *answer;
        // Null means that `answer` is the complete line and is compared exactly.
        const char *traceback_end; // exception answers: the traceback's last line
        // Empty means that the request must leave no event at all.
        std::optional<RemotingEvent> event;
    };
    using E = RemotingEvent;
    // Events show code and errors as one trimmed line, so a newline in the code becomes a space
    // there while the interpreter gets the code with its newline. The positions in the JSON errors
    // count characters: the request ending in "1"} has 30 of them, so a NUL after it is char 30,
    // column 31. In the unfinished one the opening quote is char 26 and the NUL char 27, column
    // 28.
    const Case cases[] = {
        {R"~({"secret": "tok", "eval": "1+1"})~",
         R"~({"result": "2", "stdout": "", "stderr": ""})~", nullptr, E{true, "1+1", "2", {}}},
        {R"~({"secret": "tok", "exec": "x = 5"})~", R"~({"stdout": "", "stderr": ""})~", nullptr,
         E{false, "x = 5", {}, {}}},
        {R"~({"secret": "tok", "eval": " \t x \t "})~",
         R"~({"result": "5", "stdout": "", "stderr": ""})~", nullptr, E{true, "x", "5", {}}},
        {R"~({"secret": "tok", "eval": "print('hi')"})~",
         R"~({"result": "None", "stdout": "hi\n", "stderr": ""})~", nullptr,
         E{true, "print('hi')", "None", {}}},
        {R"~({"secret": "tok", "exec": "import sys\nsys.stderr.write('e')"})~",
         R"~({"stdout": "", "stderr": "e"})~", nullptr,
         E{false, "import sys sys.stderr.write('e')", {}, {}}},
        {R"~({"secret": "tok", "exec": "y = 1", "eval": "2"})~",
         R"~({"result": "2", "stdout": "", "stderr": ""})~", nullptr, E{true, "2", "2", {}}},
        {R"~({"secret": "tok", "eval": "1", "eval": "7"})~",
         R"~({"result": "7", "stdout": "", "stderr": ""})~", nullptr, E{true, "7", "7", {}}},
        {"{\"secret\": \"tok\", \"eval\": \"3\"}\r\n",
         R"~({"result": "3", "stdout": "", "stderr": ""})~", nullptr, E{true, "3", "3", {}}},
        // Keys as the JSON reader reads them: escaped, the last of equal ones, only at the top
        // level; values it alone reads (NaN, nesting deep enough).
        {R"~({"secret": "tok", "ev\u0061l": "4"})~",
         R"~({"result": "4", "stdout": "", "stderr": ""})~", nullptr, E{true, "4", "4", {}}},
        {R"~({"secret": "tok", "x": {"eval": "0", "secret": "bad"}, "eval": "9"})~",
         R"~({"result": "9", "stdout": "", "stderr": ""})~", nullptr, E{true, "9", "9", {}}},
        {R"~({"secret": "tok", "eval": "9", "x": [{"eval": 0}]})~",
         R"~({"result": "9", "stdout": "", "stderr": ""})~", nullptr, E{true, "9", "9", {}}},
        {R"~({"secret": "tok", "eval": "6", "x": NaN})~",
         R"~({"result": "6", "stdout": "", "stderr": ""})~", nullptr, E{true, "6", "6", {}}},
        {R"~({"secret": "tok", "x": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]], "eval": "8"})~",
         R"~({"result": "8", "stdout": "", "stderr": ""})~", nullptr, E{true, "8", "8", {}}},
        {R"~({"secret": "tok", "eval": "'\u00e9'"})~",
         R"~({"result": "'\u00e9'", "stdout": "", "stderr": ""})~", nullptr,
         E{true, "'\xc3\xa9'", "'\xc3\xa9'", {}}},
        // Refused requests: no event.
        {R"~({"eval": "1"})~", R"~({"error": "unauthorized"})~", nullptr, {}},
        {R"~({"secret": 5, "eval": "1"})~", R"~({"error": "unauthorized"})~", nullptr, {}},
        {R"~({"secret": null, "eval": "1"})~", R"~({"error": "unauthorized"})~", nullptr, {}},
        {R"~({"secret": "tok2", "eval": "1"})~", R"~({"error": "unauthorized"})~", nullptr, {}},
        {R"~({"secret": "to", "eval": "1"})~", R"~({"error": "unauthorized"})~", nullptr, {}},
        {R"~({"secret": "tok\udc80", "eval": "1"})~",
         R"~({"error": "unauthorized"})~",
         nullptr,
         {}},
        {R"~({"secret": "bad"})~", R"~({"error": "unauthorized"})~", nullptr, {}},
        {R"~({"secret": "tok"})~", R"~({"error": "expected 'eval' or 'exec' key"})~", nullptr, {}},
        {"",
         R"~({"error": "invalid JSON: Expecting value: line 1 column 1 (char 0)"})~",
         nullptr,
         {}},
        {"{",
         R"~({"error": "invalid JSON: Expecting property name enclosed in double quotes: )~"
         R"~(line 1 column 2 (char 1)"})~",
         nullptr,
         {}},
        {"\xef\xbb\xbf{}",
         R"~({"error": "invalid JSON: Unexpected UTF-8 BOM (decode using utf-8-sig): )~"
         R"~(line 1 column 1 (char 0)"})~",
         nullptr,
         {}},
        // A NUL byte is a character like any other to the interpreter's reader.
        {std::string(R"~({"secret": "tok", "eval": "1"})~") + '\0' + "more",
         R"~({"error": "invalid JSON: Extra data: line 1 column 31 (char 30)"})~",
         nullptr,
         {}},
        {std::string(R"~({"secret": "tok", "eval": "1"})~") + '\0',
         R"~({"error": "invalid JSON: Extra data: line 1 column 31 (char 30)"})~",
         nullptr,
         {}},
        {std::string(R"~({"secret": "tok", "eval": ")~") + '\0' + "\"}",
         R"~({"error": "invalid JSON: Invalid control character at: line 1 column 28 (char 27)"})~",
         nullptr,
         {}},
        // Code that raised: the traceback, and the output written before.
        {R"~({"secret": "tok", "eval": "1/0"})~", R"~(", "stdout": "", "stderr": ""})~",
         "ZeroDivisionError: division by zero",
         E{true, "1/0", {}, "ZeroDivisionError: division by zero"}},
        {R"~({"secret": "tok", "eval": "1 +"})~", R"~(", "stdout": "", "stderr": ""})~",
         "SyntaxError: invalid syntax",
         E{true, "1 +", {}, "SyntaxError: invalid syntax (<string>, line 1)"}},
        {R"~({"secret": "tok", "exec": " z = 1"})~", R"~(", "stdout": "", "stderr": ""})~",
         "IndentationError: unexpected indent",
         E{false, "z = 1", {}, "IndentationError: unexpected indent (<string>, line 1)"}},
        {R"~({"secret": "tok", "exec": "print('before')\nraise ValueError"})~",
         R"~(", "stdout": "before\n", "stderr": ""})~", "ValueError",
         E{false, "print('before') raise ValueError", {}, "ValueError:"}},
        {R"~({"secret": "tok", "eval": 5})~", R"~(", "stdout": "", "stderr": ""})~",
         "TypeError: compile() arg 1 must be a string, bytes or AST object",
         E{true, "5", {}, "TypeError: compile() arg 1 must be a string, bytes or AST object"}},
        {R"~({"secret": "tok", "eval": "1", "eval": 5})~", R"~(", "stdout": "", "stderr": ""})~",
         "TypeError: compile() arg 1 must be a string, bytes or AST object",
         E{true, "5", {}, "TypeError: compile() arg 1 must be a string, bytes or AST object"}},
        {R"~({"secret": "tok", "exec": ["a", null]})~", R"~(", "stdout": "", "stderr": ""})~",
         "TypeError: compile() arg 1 must be a string, bytes or AST object",
         E{false,
           "['a', None]",
           {},
           "TypeError: compile() arg 1 must be a string, bytes or AST object"}},
        // A lone surrogate cannot be compiled; the event shows it escaped.
        {R"~({"secret": "tok", "exec": "'\udc80'"})~", R"~(", "stdout": "", "stderr": ""})~",
         "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 1: "
         "surrogates not allowed",
         E{false,
           "'\\udc80'",
           {},
           "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 1: "
           "surrogates not allowed"}},
        // Values whose repr fails.
        {R"~({"secret": "tok", "exec": "class R:\n  def __repr__(s): raise ValueError\n)~"
         R"~(  def __str__(s): return 'plain'\nclass N(R):\n  def __str__(s): raise KeyError"})~",
         R"~({"stdout": "", "stderr": ""})~", nullptr,
         E{false,
           "class R: def __repr__(s): raise ValueError def __str__(s): return 'plain' class N(R): "
           "def __str__(s): raise KeyError",
           {},
           {}}},
        {R"~({"secret": "tok", "eval": "R()"})~",
         R"~({"result": "plain", "stdout": "", "stderr": ""})~", nullptr,
         E{true, "R()", "plain", {}}},
        {R"~({"secret": "tok", "eval": "N()"})~",
         R"~({"result": "<unrepr-able>", "stdout": "", "stderr": ""})~", nullptr,
         E{true, "N()", "<unrepr-able>", {}}},
    };
    // One handler serves the whole table, so the order of the cases counts: `x = 5` must run
    // before `x` is evaluated, and the classes R and N must be defined before the two cases that
    // make their objects.
    Recorder recorder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Counted anew for each case, since events pile up over the table and only the growth by
        // this request matters.
        const std::size_t events_before = recorder.events.size();
        const std::string answer = recorder.remoter.handle_line(c.line);
        // The token check of a connection's first line passes what the handler lets pass.
        const bool refused = std::string_view(c.answer) == R"~({"error": "unauthorized"})~" ||
                             std::string_view(c.answer).starts_with(R"~({"error": "invalid JSON)~");
        // The two may differ from whether code ran: a request with the right token but neither
        // code key gets an error answer and no event, yet its token is accepted.
        EXPECT_EQ(recorder.remoter.holds_token(c.line), !refused);
        // The lines below take the last byte and the size minus one, which an empty answer would
        // not bear, so the test stops here.
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.back(), '\n');
        // Control characters, DEL and non-ASCII bytes must arrive escaped. A byte from 0x80 fails
        // whether `char` is signed (it is negative, below the space) or unsigned (it is above the
        // tilde).
        for (const char byte : answer)
            EXPECT_TRUE((byte >= ' ' && byte <= '~') || byte == '\n') << int(byte);
        const std::string body = answer.substr(0, answer.size() - 1);
        if (!c.traceback_end) {
            EXPECT_EQ(body, c.answer);
        } else {
            // The frames in the middle of a traceback are not compared; the fixed head, the end of
            // the answer and the last line of the traceback are.
            const std::string head = R"~({"exception": "Traceback (most recent call last):\n)~";
            EXPECT_EQ(body.substr(0, head.size()), head);
            // The expected end begins with the quote that closes the traceback string, so this
            // also checks that the captured output follows it directly.
            EXPECT_TRUE(body.ends_with(c.answer)) << body;
            // Qt's reader undoes the escapes, turning each \n of the JSON text into a real newline
            // that `last_line` can split at. It also shows that a second JSON reader accepts the
            // answer.
            const QJsonObject parsed =
                QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
            const std::string traceback = parsed["exception"].toString().toStdString();
            EXPECT_TRUE(traceback.ends_with("\n"));
            EXPECT_EQ(last_line(traceback), c.traceback_end) << traceback;
        }
        if (c.event) {
            // Exactly one event, also when the code raised. The test stops otherwise, as `back()`
            // needs an element.
            ASSERT_EQ(recorder.events.size(), events_before + 1);
            EXPECT_EQ(recorder.events.back(), *c.event);
        } else {
            EXPECT_EQ(recorder.events.size(), events_before);
        }
    }
}

TEST(PythonRemoting, NestingTooDeepForTheReaderIsInvalidJson)
{
    Recorder recorder;
    // Both cases share this text and differ in the word after it, which names the kind of value
    // whose nesting went too deep.
    const std::string reason = "maximum recursion depth exceeded while decoding a JSON ";
    // None of the 100000 levels is ever closed. The depth limit has to be hit before the reader
    // comes to the end of the text, or the message would be another one.
    std::string deep_objects;
    for (int i = 0; i < 100000; ++i)
        deep_objects += R"({"a": )";
    const struct
    {
        std::string line;
        std::string kind;
    } cases[] = {
        {std::string(100000, '['), "array"},
        {R"({"secret": "tok", "eval": "1", "x": )" + deep_objects, "object"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(recorder.remoter.handle_line(c.line), R"({"error": "invalid JSON: )" + reason +
                                                            c.kind + R"( from a unicode string"})" +
                                                            "\n");
    }
    // The second case carries the right token and valid code ahead of the deep value, yet nothing
    // runs: a line has to be read in full before any part of it counts.
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(recorder.remoter.handle_line(R"({"secret": "tok", "eval": "1+1"})"),
              "{\"result\": \"2\", \"stdout\": \"\", \"stderr\": \"\"}\n")
        << "the interpreter is usable after it";
}

TEST(PythonRemoting, AnswersAreWrittenAsTheInterpretersJsonWriterDoes)
{
    Recorder recorder;
    {
        // Quotes, backslashes, control characters, DEL, non-ASCII, beyond the basic plane, lone
        // surrogates.
        const rt::GilLock lock;
        // Runs in the handler's own namespace, so that the request below finds `t` and `sys`, and
        // the comparison after it finds `json`.
        rt::run_code(rt::compile_source("import json, sys\n"
                                        R"~(t = '"\\ \x00\x1f\x7f\x80 \u00e9 \u2028 )~"
                                        R"~(\U0001f600 \ud800 \udfff')~",
                                        "<test>"),
                     recorder.remoter.namespace_);
    }
    // Two layers of escapes are undone here: the JSON reader turns \\t into \t, which the Python
    // source then reads as a tab. The \n between the two statements is already a real newline
    // after the first layer.
    const std::string answer = recorder.remoter.handle_line(
        R"~({"secret": "tok", "exec": "sys.stdout.write(t)\nsys.stderr.write('\\t')"})~");
    const rt::GilLock lock;
    // The interpreter's own `json.dumps` gives the expected bytes, with its default spacing and
    // its escapes for non-ASCII text. The keys stand in the order of the answer, as a dict keeps
    // its insertion order.
    const PyRef expected =
        rt::run_code(rt::compile_source(R"~(json.dumps({'stdout': t, 'stderr': '\t'}))~", "<test>",
                                        rt::CodeMode::EVAL),
                     recorder.remoter.namespace_);
    // The writer's output is plain ASCII, lone surrogates included, so turning it into UTF-8 here
    // cannot fail on them.
    EXPECT_EQ(answer, rt::utf8_of(expected.get()) + "\n");
}

TEST(PythonRemoting, CodeSentAgainRunsAsIfCompiledAnew)
{
    Recorder recorder;
    Remoter &remoter = recorder.remoter;
    // `code` is put into the JSON text as it is, so a caller has to escape it for JSON itself;
    // this is why the longer sources below write \\n for a newline.
    const auto eval = [&](const std::string &code) {
        return remoter.handle_line(R"~({"secret": "tok", "eval": ")~" + code + R"~("})~");
    };
    const auto exec = [&](const std::string &code) {
        return remoter.handle_line(R"~({"secret": "tok", "exec": ")~" + code + R"~("})~");
    };
    // The same source as statements and as an expression.
    EXPECT_EQ(exec("7"), "{\"stdout\": \"\", \"stderr\": \"\"}\n");
    // As statements the source gives no result, as an expression it gives 7. Compiled code that is
    // kept for reuse therefore has to be kept apart by mode, not by source text alone.
    EXPECT_EQ(eval("7"), "{\"result\": \"7\", \"stdout\": \"\", \"stderr\": \"\"}\n");
    // A warning of the compiler shows each time, and the warning filters hold as they change.
    const std::string warned = "SyntaxWarning: \\\"is\\\" with a literal";
    // The warning comes from compiling, not from running, so a second pass that reused the first
    // one's code silently would lack it. The quotes in `warned` carry backslashes because the text
    // is searched for inside a JSON string.
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(eval("1 is 1").find(warned), std::string::npos) << i;
    // `filters[:]` saves a copy, since `simplefilter` changes the list itself and a plain
    // reference would change along with it.
    exec("import warnings\\nsaved = warnings.filters[:]\\nwarnings.simplefilter('ignore')");
    // This source is new to the handler, and its first compile happens under the ignoring filter.
    // The next step sends the same source under a stricter filter.
    EXPECT_EQ(eval("2 is 2"), "{\"result\": \"True\", \"stdout\": \"\", \"stderr\": \"\"}\n");
    exec("warnings.simplefilter('error')");
    // Accepted a moment ago, the source must now fail. Code kept from the call before would answer
    // True and miss the changed filter.
    const std::string refused = eval("2 is 2");
    // The filters belong to the interpreter, which the other tests in this process share, so they
    // are put back before the expectations. Assigning to the slice refills the same list object.
    exec("warnings.filters[:] = saved");
    EXPECT_TRUE(refused.starts_with("{\"exception\": ")) << refused;
    // Under the 'error' filter the compiler reports this warning as a SyntaxError, not as a
    // SyntaxWarning.
    EXPECT_NE(refused.find("SyntaxError: \\\"is\\\" with a literal"), std::string::npos) << refused;
}

TEST(PythonRemoting, ResultsAreAnsweredWholeAndPreviewedShort)
{
    Recorder recorder;
    const std::string answer =
        recorder.remoter.handle_line(R"~({"secret": "tok", "eval": "'a' * 4998"})~");
    // The repr adds two quotes to the 4998 letters, so the result has 5000 characters, and the
    // answer must carry them all.
    const std::string result = "'" + std::string(4998, 'a') + "'";
    EXPECT_EQ(answer, R"~({"result": ")~" + result + R"~(", "stdout": "", "stderr": ""})~" + "\n");
    ASSERT_EQ(recorder.events.size(), 1u);
    // The preview is the opening quote, 199 letters and the three dots. The closing quote is cut
    // off with the rest.
    EXPECT_EQ(recorder.events[0].result, result.substr(0, 200) + "...");
}

TEST(PythonRemoting, HandlerWithoutTokenOrObserver)
{
    // Held for the whole test because of the direct calls into the interpreter below. The handler
    // is thus also called by a thread that already has the lock.
    const rt::GilLock lock;
    const PyRef globals = new_namespace();
    Remoter open(globals);
    EXPECT_EQ(open.handle_line(R"~({"eval": "6*7"})~"),
              "{\"result\": \"42\", \"stdout\": \"\", \"stderr\": \"\"}\n");
    // Code that fails is still answered when there is no observer to tell about it.
    EXPECT_TRUE(open.handle_line(R"~({"eval": 5})~").starts_with(R"~({"exception": )~"));
    EXPECT_TRUE(open.holds_token("not a request")) << "no token is wanted";
    // The token in the line is right, but the line as a whole does not decode. `holds_token` says
    // no in that case, where `handle_line` throws for a line like this.
    EXPECT_FALSE(Remoter(globals, TOKEN).holds_token("{\"secret\": \"tok\", \"x\": \"\xff\"}"))
        << "not UTF-8";

    // The namespace is held, not copied: the host sees what requests bind, and requests see
    // what the host puts in.
    open.handle_line(R"~({"exec": "bound = 'by request'"})~");
    EXPECT_EQ(repr_in(globals, "bound"), "'by request'");
    // The dict takes its own reference to the value, so the temporary may drop its one at the end
    // of this statement.
    PyDict_SetItemString(globals.get(), "host", rt::str_from_utf8("given").get());
    EXPECT_EQ(open.handle_line(R"~({"eval": "host"})~"),
              "{\"result\": \"'given'\", \"stdout\": \"\", \"stderr\": \"\"}\n");

    // Parsed requests give the answer object.
    const PyRef request = rt::run_code(
        rt::compile_source("{'eval': '1+2'}", "<test>", rt::CodeMode::EVAL), new_namespace());
    // This entry takes a Python dict and gives one back, with no JSON text on either side. The
    // repr also fixes the order of the keys.
    const PyRef answer = open.handle_request(request);
    EXPECT_EQ(rt::utf8_of(rt::check(PyObject_Repr(answer.get())).get()),
              "{'result': '3', 'stdout': '', 'stderr': ''}");
}

TEST(PythonRemoting, FailuresThatAreNoAnswerReachTheCaller)
{
    Recorder recorder;
    // These lines are valid JSON, so they get no "invalid JSON" answer. They carry no token
    // either, yet the error is about their type: that check comes before the one of the token.
    for (const char *line : {"[1]", "5", "\"x\"", "null"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(message_of<pmr_0::ValueError>([&] { recorder.remoter.handle_line(line); }),
                  "request is not a JSON object");
    }
    EXPECT_EQ(
        message_of<pmr_0::ValueError>([&] { recorder.remoter.handle_line("{\"a\": \"\xff\"}"); }),
        "request line is not valid UTF-8");
    {
        // The list is made here and dropped here, and both need the interpreter lock.
        const rt::GilLock lock;
        EXPECT_EQ(message_of<pmr_0::ValueError>(
                      [&] { recorder.remoter.handle_request(rt::check(PyList_New(0))); }),
                  "request is not a JSON object");
    }

    // An exit request or an interrupt leaves the handler, not the process, with the streams back.
    struct Stop
    {
        const char *line;
        const char *class_name;
    };
    for (const Stop &stop :
         {Stop{R"~({"secret": "tok", "exec": "print('lost')\nraise SystemExit(3)"})~",
               "SystemExit"},
          Stop{R"~({"secret": "tok", "eval": "exit()"})~", "SystemExit"},
          Stop{R"~({"secret": "tok", "exec": "raise KeyboardInterrupt"})~", "KeyboardInterrupt"}}) {
        SCOPED_TRACE(stop.line);
        try {
            recorder.remoter.handle_line(stop.line);
            // Reached only when the handler turned the stop into an answer line, which would hide
            // it from the host.
            ADD_FAILURE() << "answered";
        } catch (const rt::PythonError &e) {
            EXPECT_EQ(e.class_name(), stop.class_name);
            // `ordinary()` tells the stops, which the caller has to deal with, from exceptions
            // such as ZeroDivisionError, which become answers.
            EXPECT_FALSE(e.ordinary());
        }
    }
    // Neither the refused values nor the stopped code left an event. This has to be checked before
    // the next request, which succeeds and records one.
    EXPECT_TRUE(recorder.events.empty());
    // Binds `sys` in the handler's namespace for the expression that follows.
    recorder.remoter.handle_line(R"~({"secret": "tok", "exec": "import sys"})~");
    EXPECT_EQ(repr_in(recorder.remoter.namespace_,
                      "sys.stdout is sys.__stdout__ and sys.stderr is sys.__stderr__"),
              "True");

    // A failing observer: its error passes on, the streams are back, the code's effect stays.
    recorder.remoter.on_handled = [](const RemotingEvent &) {
        throw pmr_0::RuntimeError("observer failed");
    };
    EXPECT_EQ(message_of<pmr_0::RuntimeError>([&] {
                  recorder.remoter.handle_line(R"~({"secret": "tok", "exec": "done = 1"})~");
              }),
              "observer failed");
    // `done` is bound although the call threw: the code runs before the observer is told. A caller
    // that sees an observer's error must not take it to mean that the code did not run.
    EXPECT_EQ(repr_in(recorder.remoter.namespace_, "(done, sys.stdout is sys.__stdout__)"),
              "(1, True)");
}

TEST(PythonRemoting, PreviewsAreOneShortLine)
{
    const std::string e_acute = "\xc3\xa9";
    const std::string grin = "\xf0\x9f\x98\x80"; // beyond the basic plane
    // Repeats whole characters, so that the expected previews below can be counted in characters
    // and not in bytes.
    const auto times = [](const std::string &piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    struct Case
    {
        std::string text;
        std::string preview;
    };
    // The limit is 200 characters after the white space is folded, whatever their size in bytes:
    // 200 two-byte letters pass whole, 201 are cut. "ab " a hundred times folds to 299 characters;
    // 66 times "ab " makes 198 of the 200 kept, and "ab" fills the rest.
    const Case cases[] = {
        {"  a \t\n b\r\n", "a b"},
        // The interpreter's white space: ideographic space, file separator, next line, line
        // separator, no-break space; a zero-width space is none.
        {"\xe3\x80\x80x\x1cy\xc2\x85z\xe2\x80\xa8w\xc2\xa0v", "x y z w v"},
        {"a\xe2\x80\x8b b", "a\xe2\x80\x8b b"},
        {times(e_acute, 200), times(e_acute, 200)},
        {times(e_acute, 201), times(e_acute, 200) + "..."},
        {times(grin, 250), times(grin, 200) + "..."},
        {times("ab ", 100), times("ab ", 66) + "ab..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pmr_0::detail::preview(c.text), c.preview);
    }
}

TEST(PythonRemoting, FramerSplitsReadsIntoLines)
{
    using Lines = std::vector<std::string>;
    struct Feed
    {
        std::string data;
        Lines lines;
        // Null means that the read succeeds and gives `lines`. When it is set, `lines` is not
        // looked at.
        const char *error = nullptr; // the ValueError instead of lines
    };
    // The feeds of one inner list go to one framer in turn, so what follows the last newline is
    // carried over: "b" waits for "c\n" and gives "bc". A character split between two reads is no
    // error, as bytes are checked once their line is complete. The last three cases are an encoded
    // surrogate, an overlong form and a value beyond U+10FFFF.
    const std::vector<std::vector<Feed>> cases = {
        {{"a\nb", {"a"}}, {"c\n\n", {"bc", ""}}},
        {{"\xc3", {}}, {"\xa9\n", {"\xc3\xa9"}}},
        {{"x\r\n", {"x\r"}}, {"", {}}},
        // Not UTF-8: the lines of that read are dropped, the tail stays.
        {{"ok\n\xff\nta", {}, "request line is not valid UTF-8"}, {"il\n", {"tail"}}},
        {{"\xed\xa0\x80\n", {}, "request line is not valid UTF-8"}},
        {{"\xc0\xaf\n", {}, "request line is not valid UTF-8"}},
        {{"\xf4\x90\x80\x80\n", {}, "request line is not valid UTF-8"}},
    };
    for (const auto &feeds : cases) {
        // A new framer for each list, so that no tail leaks from one case into the next.
        LineFramer framer;
        for (const Feed &feed : feeds) {
            // The data is printed escaped, since some of it is not valid UTF-8.
            SCOPED_TRACE(testing::PrintToString(feed.data));
            if (feed.error)
                EXPECT_EQ(message_of<pmr_0::ValueError>([&] { framer.feed(feed.data); }),
                          feed.error);
            else
                EXPECT_EQ(framer.feed(feed.data), feed.lines);
        }
    }
}

TEST(PythonRemoting, FramerKeepsABoundedTail)
{
    const std::size_t max = LineFramer::MAX_TAIL_BYTES;
    LineFramer framer;
    // One byte below the limit, then one more: a tail of exactly the maximum is still accepted.
    EXPECT_TRUE(framer.feed(std::string(max - 1, 'a')).empty());
    EXPECT_TRUE(framer.feed("a").empty());
    // The newline completes the full-size line, and "b" stays behind as the new tail, which the
    // overflow below counts on.
    const std::vector<std::string> lines = framer.feed("\nb");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), max);
    EXPECT_LE(framer.capacity(), LineFramer::KEPT_BYTES) << "the long line's room is given back";

    // With the "b" left from before, these bytes make a tail of max + 1, one too many. The read
    // alone would just fit.
    EXPECT_EQ(message_of<pmr_0::RequestTooLongError>([&] { framer.feed(std::string(max, 'c')); }),
              "request line longer than 16777216 bytes");
    // The line is "d" alone. Had the "b" or any of the long read stayed, it would stand in front.
    EXPECT_EQ(framer.feed("d\n"), std::vector<std::string>{"d"}) << "the long tail was dropped";
}

TEST(PythonRemoting, EventsAreValues)
{
    const RemotingEvent event{true, "1+1", "2", {}};
    const RemotingEvent same = event;
    // The same text "2", but as the exception instead of the result. Equality has to look at which
    // of the two fields holds it.
    const RemotingEvent failed{true, "1+1", {}, "2"};
    EXPECT_EQ(event, same);
    EXPECT_NE(event, failed);
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_NE(event, (RemotingEvent{false, "1+1", "2", {}}));
    const std::unordered_set<RemotingEvent> set{event, same, failed};
    // `event` and `same` fall together, which takes a hash that agrees with equality; `failed`
    // stays apart from them.
    EXPECT_EQ(set.size(), 2u);

    const QVariant variant = QVariant::fromValue(event);
    EXPECT_EQ(variant.metaType(), QMetaType::fromType<RemotingEvent>());
    EXPECT_EQ(variant.value<RemotingEvent>(), event);
    // The registered name includes the namespace, so code that looks the type up by name has to
    // spell it out in full.
    EXPECT_STREQ(QMetaType::fromType<RemotingEvent>().name(), "pmr_0::RemotingEvent");
}

// --- Endpoints ------------------------------------------------------------------------------

TEST(PythonRemoting, DefaultEndpointsAndTransports)
{
    EXPECT_TRUE(pmr_0::unix_sockets_available());
    EXPECT_EQ(pmr_0::default_transport(), RemotingTransport::UNIX);
    // The Unix path is expected under /tmp literally. The TCP file is looked for in Qt's temporary
    // folder instead, which can lie elsewhere, for instance through TMPDIR.
    EXPECT_EQ(pmr_0::default_endpoint_path("app"), "/tmp/app_python_remoting.sock");
    EXPECT_EQ(pmr_0::default_endpoint_path("app", RemotingTransport::UNIX),
              "/tmp/app_python_remoting.sock");
    const fs::path tcp = pmr_0::default_endpoint_path("app", RemotingTransport::TCP);
    EXPECT_EQ(tcp.parent_path(), pmr_0::path_of(QDir::tempPath()));
    EXPECT_EQ(tcp.filename(), "app_python_remoting.endpoint");
    // The suffix is added to the whole file name, so x.sock becomes x.sock.secret and not
    // x.secret.
    EXPECT_EQ(pmr_0::secret_path_for_socket("/tmp/x.sock"), "/tmp/x.sock.secret");
    EXPECT_EQ(pmr_0::secret_path_for_socket(tcp),
              tcp.parent_path() / "app_python_remoting.endpoint.secret");

    EXPECT_EQ(pmr_0::to_text(RemotingTransport::UNIX), "unix");
    EXPECT_EQ(pmr_0::remoting_transport_from_text("tcp"), RemotingTransport::TCP);

    // A platform without Unix-domain sockets.
    using pmr_0::detail::require_transport;
    // The second argument says whether Unix sockets exist, which lets the fallback be tried on a
    // platform that has them. With no choice made the answer is TCP.
    EXPECT_EQ(require_transport(std::nullopt, false), RemotingTransport::TCP);
    EXPECT_EQ(require_transport(RemotingTransport::TCP, false), RemotingTransport::TCP);
    // A Unix transport asked for by name is an error here and is not quietly replaced by TCP.
    EXPECT_EQ(message_of<pmr_0::IoError>([] { require_transport(RemotingTransport::UNIX, false); }),
              "AF_UNIX is not available on this platform; use RemotingTransport.TCP.");
    EXPECT_EQ(require_transport(std::nullopt, true), RemotingTransport::UNIX);
}

TEST(PythonRemoting, EnvironmentSwitchesOrMovesTheEndpoint)
{
    constexpr char VAR[] = "PMR_TEST_PYTHON_REMOTING_SOCKET";
    const std::optional<fs::path> fallback = fs::path("/x/default.sock");
    struct Case
    {
        const char *value; // null: unset
        std::optional<fs::path> default_path;
        std::optional<fs::path> expected;
    };
    // Unset and empty differ: unset gives the default, while empty, blank, "off" in any case and
    // "0" give no endpoint. White space and case are set aside for this test alone; another value
    // is taken as the path unchanged, so " /run/x.sock " keeps its spaces and "00" or "false" name
    // files.
    const Case cases[] = {
        {nullptr, {}, {}},
        {nullptr, fallback, fallback},
        {"", fallback, {}},
        {"  \t ", fallback, {}},
        {"OFF", fallback, {}},
        {" Off ", fallback, {}},
        {"0", fallback, {}},
        {"\xe3\x80\x80off\n", fallback, {}},
        {"00", fallback, fs::path("00")},
        {"false", fallback, fs::path("false")},
        {"no", {}, fs::path("no")},
        {" /run/x.sock ", fallback, fs::path(" /run/x.sock ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The last argument lets each case overwrite the value left by the one before.
        if (c.value)
            ::setenv(VAR, c.value, 1);
        else
            ::unsetenv(VAR);
        EXPECT_EQ(pmr_0::socket_path_from_env(VAR, c.default_path), c.expected);
    }
    ::unsetenv(VAR);
}

TEST(PythonRemoting, SecretsAreFreshUrlSafeTokens)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string secret = pmr_0::make_secret();
        // 43 characters of 6 bits each are what 32 bytes need without padding: 256 / 6, rounded
        // up.
        EXPECT_EQ(secret.size(), 43u);
        // npos means that no character lies outside the set, so a token needs no escape in JSON or
        // in a URL.
        EXPECT_EQ(secret.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << secret;
        seen.insert(secret);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(PythonRemoting, TcpEndpointFilesAreRead)
{
    const pmr_testing::TempDir temp;
    struct Case
    {
        const char *content;
        std::optional<TcpAddress> address; // none: malformed
    };
    // The last colon divides host and port, so "::1:9" is host "::1" and port 9. The port must be
    // digits alone, which rules out both signs, and a line end after it is dropped. The reader
    // accepts up to 2147483647, the largest 32-bit int, so a port it returns may still be above
    // 65535.
    const Case cases[] = {
        {"127.0.0.1:8080", TcpAddress{"127.0.0.1", 8080}},
        {"127.0.0.1:8080\r\n", TcpAddress{"127.0.0.1", 8080}},
        {"::1:9", TcpAddress{"::1", 9}},
        {"nocolon", {}},
        {":80", {}},
        {"host:", {}},
        {"host:8a", {}},
        {"host:-1", {}},
        {"host:+1", {}},
        {"host:2147483647", TcpAddress{"host", 2147483647}},
    };
    // The cases write the same file in turn, so each one reads what it has just written.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        const fs::path path = temp.write("endpoint", c.content);
        if (c.address)
            EXPECT_EQ(pmr_0::read_tcp_endpoint(path), *c.address);
        else
            EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::read_tcp_endpoint(path); }),
                      "malformed TCP endpoint file " + path.string());
    }
    // Digits beyond what a port number holds are no malformed file.
    const fs::path far = temp.write("endpoint", "127.0.0.1:99999999999999999999");
    // The 20 digits pass as a port by their form and fail by their size, which gets its own
    // message so that the two causes can be told apart.
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::read_tcp_endpoint(far); }),
              "port out of range in TCP endpoint file " + far.string());
    const fs::path missing = temp / "missing";
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::read_tcp_endpoint(missing); }),
              "No such file or directory: '" + missing.string() + "'");
}

// Looks at the path itself and does not follow a link. The result holds the file type along with
// the permissions, so callers mask it with 07777 to compare permissions. If the call fails, the
// zeroed structure makes the result 0.
mode_t mode_of(const fs::path &path)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

// A point in time, not a duration, as the sends below take a deadline. It is far enough off for a
// slow machine, yet ends a test that would hang.
std::chrono::steady_clock::time_point soon()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// The next `size` bytes from `socket`, fewer when it ends or nothing comes for 30 s.
std::string receive_bytes(const Socket &socket, std::size_t size)
{
    std::string got;
    // One deadline for the whole loop, so that a peer sending byte by byte cannot stretch the
    // wait.
    const auto give_up = soon();
    while (got.size() < size && std::chrono::steady_clock::now() < give_up) {
        // `receive` does not wait, so the pause is made here. It lasts 100 ms at most, after which
        // the loop looks at the deadline again.
        pollfd readable = {socket.native_handle(), POLLIN, 0};
        ::poll(&readable, 1, 100);
        // Asks just for the bytes still missing, which leaves anything sent beyond them for the
        // next call. No value means that nothing has come yet; an empty string means that the peer
        // has closed.
        const std::optional<std::string> part = socket.receive(size - got.size());
        if (part && part->empty())
            break;
        got += part.value_or("");
    }
    return got;
}

// One line from `client` through the server's accepted connection and back.
void expect_round_trip(const Socket &server, const Socket &client)
{
    // The client is connected before this runs and waits in the server's queue, so one thread can
    // play both sides.
    const Socket connection = server.accept();
    client.send_all("ping\n", soon());
    EXPECT_EQ(receive_bytes(connection, 5), "ping\n");
    connection.send_all("pong\n", soon());
    EXPECT_EQ(receive_bytes(client, 5), "pong\n");
}

TEST(PythonRemoting, ServersReplaceLeftoversOfEarlierRuns)
{
    const pmr_testing::TempDir temp;
    const fs::path unix_path = temp / "app.sock";
    // The returned socket is dropped at once, which leaves the file with no server behind it, as a
    // run that has ended would.
    pmr_0::make_server_socket(unix_path, RemotingTransport::UNIX); // closed, its file stays
    // Without a leftover in place the next step would prove nothing, so the test stops here if it
    // is missing.
    ASSERT_TRUE(S_ISSOCK(mode_of(unix_path)));
    {
        const Socket server = pmr_0::make_server_socket(unix_path);
        // Readable and writable for the owner alone, whatever mode the leftover had.
        EXPECT_EQ(mode_of(unix_path) & 07777, 0600u);
        expect_round_trip(server, pmr_0::connect_client_socket(unix_path));
    }

    // For TCP the endpoint is a regular file, so the leftover is plain text, made readable by
    // everyone on the next line to see whether the new server narrows it.
    const fs::path tcp_path = temp.write("app.endpoint", "stale");
    ::chmod(tcp_path.c_str(), 0644);
    const Socket server = pmr_0::make_server_socket(tcp_path, RemotingTransport::TCP);
    // The port is not known beforehand; the file the server wrote is where a client learns it.
    const TcpAddress address = pmr_0::read_tcp_endpoint(tcp_path);
    EXPECT_EQ(address.host, "127.0.0.1");
    EXPECT_GT(address.port, 0);
    // The file holds host and port and nothing else, without a line end, though the reader would
    // accept one.
    EXPECT_EQ(pmr_testing::read_text(tcp_path), "127.0.0.1:" + std::to_string(address.port));
    EXPECT_EQ(mode_of(tcp_path) & 07777, 0600u);
    expect_round_trip(server, pmr_0::connect_client_socket(tcp_path, RemotingTransport::TCP));
}

TEST(PythonRemoting, ALaterServerTakesTheEndpointAndTheEarlierKeepsItsConnections)
{
    const pmr_testing::TempDir temp;
    const fs::path path = temp / "app.sock";
    const Socket first = pmr_0::make_server_socket(path);
    const Socket old_client = pmr_0::connect_client_socket(path);
    // Accepted before the second server appears, so this connection no longer depends on the path.
    const Socket old_connection = first.accept();

    // The first server is still open here, and its socket file is replaced all the same.
    const Socket second = pmr_0::make_server_socket(path);
    // A client that reached the first server would leave the second one without a connection, so
    // the round trip shows which of them holds the path.
    expect_round_trip(second, pmr_0::connect_client_socket(path));
    old_connection.send_all("still\n", soon());
    EXPECT_EQ(receive_bytes(old_client, 6), "still\n");
}

TEST(PythonRemoting, ServersLeaveWhatNoInspectorMade)
{
    const pmr_testing::TempDir temp;
    const fs::path target = temp.write("target", "user data");
    const fs::path link = temp / "link";
    fs::create_symlink(target, link);
    const fs::path folder = temp / "folder";
    fs::create_directory(folder);
    const fs::path file = temp.write("file", "user data");
    const fs::path socket_file = temp / "socket";
    // Leaves a real socket file, which a Unix server would replace. For a TCP server it is not the
    // kind of file it makes, so it has to be left alone.
    pmr_0::make_server_socket(socket_file, RemotingTransport::UNIX);

    struct Case
    {
        fs::path path;
        RemotingTransport transport;
    };
    for (const Case &c :
         {Case{file, RemotingTransport::UNIX}, Case{folder, RemotingTransport::UNIX},
          Case{link, RemotingTransport::UNIX}, Case{link, RemotingTransport::TCP},
          Case{folder, RemotingTransport::TCP}, Case{socket_file, RemotingTransport::TCP}}) {
        SCOPED_TRACE(c.path.string() + " " + pmr_0::to_text(c.transport));
        EXPECT_EQ(
            message_of<pmr_0::IoError>([&] { pmr_0::make_server_socket(c.path, c.transport); }),
            "not an inspector endpoint, left in place: '" + c.path.string() + "'");
        // Asks about the path itself, so that the link counts as present only if the link is still
        // there, not merely its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
    }
    EXPECT_EQ(pmr_testing::read_text(file), "user data");
    EXPECT_EQ(pmr_testing::read_text(target), "user data");

    // The name alone has 120 bytes, more than the 108 that a Unix socket address holds on Linux.
    // The path is refused, not cut, since a cut one would name another file.
    const fs::path long_path = temp / std::string(120, 'l');
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::make_server_socket(long_path); }),
              "AF_UNIX path too long: '" + long_path.string() + "'");
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::connect_client_socket(long_path); }),
              "AF_UNIX path too long: '" + long_path.string() + "'");
}

TEST(PythonRemoting, TokenFilesArePrivate)
{
    const pmr_testing::TempDir temp;
    const fs::path endpoint = temp / "app.sock";
    const fs::path secret_file = temp / "app.sock.secret";
    // A missing token file is no error: the reader answers with no value, which is how a caller
    // can tell it from a file it must not use.
    EXPECT_EQ(pmr_0::read_secret_file(endpoint), std::nullopt);

    pmr_0::write_secret_file(endpoint, "first token");
    EXPECT_EQ(pmr_testing::read_text(secret_file), "first token");
    EXPECT_EQ(mode_of(secret_file) & 07777, 0600u);
    ::chmod(secret_file.c_str(), 0644);
    // The shorter token has to replace the longer one completely, with no rest of "first token"
    // behind it, and the mode widened on the line above has to be narrowed again.
    pmr_0::write_secret_file(endpoint, "new");
    EXPECT_EQ(pmr_testing::read_text(secret_file), "new");
    EXPECT_EQ(mode_of(secret_file) & 07777, 0600u);

    temp.write("app.sock.secret", " tok\n");
    ::chmod(secret_file.c_str(), 0600);
    // The text comes back exactly as stored, space and newline included, so a caller that wants
    // them gone has to trim it.
    EXPECT_EQ(pmr_0::read_secret_file(endpoint), " tok\n");
    // One mode lets the group read and the other lets everyone else read. Either alone is enough
    // for a refusal.
    for (const mode_t mode : {0640, 0604}) {
        ::chmod(secret_file.c_str(), mode);
        EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::read_secret_file(endpoint); }),
                  "readable by other users: '" + secret_file.string() + "'");
    }

    // A planted link is neither followed nor read through.
    const fs::path elsewhere = temp.write("elsewhere", "planted");
    ::chmod(elsewhere.c_str(), 0600);
    // A second endpoint name, so that the link does not collide with the token file used above.
    const fs::path linked = temp / "linked.sock";
    fs::create_symlink(elsewhere, pmr_0::secret_path_for_socket(linked));
    // The link points to a private regular file of this user, which would pass the checks of owner
    // and mode. It is refused for being a link.
    EXPECT_THROW(pmr_0::write_secret_file(linked, "token"), pmr_0::IoError);
    EXPECT_THROW(pmr_0::read_secret_file(linked), pmr_0::IoError);
    EXPECT_EQ(pmr_testing::read_text(elsewhere), "planted");

    // A hard link to another file of ours, planted by someone who can read that file: the token
    // goes into a new file, never through the link, and the linked file keeps its text.
    const fs::path hard = temp / "hard.sock";
    fs::create_hard_link(elsewhere, pmr_0::secret_path_for_socket(hard));
    pmr_0::write_secret_file(hard, "token");
    EXPECT_EQ(pmr_testing::read_text(elsewhere), "planted");
    // The count was 2 while both names led to one file. Back at 1, the token's name now belongs to
    // a new file.
    EXPECT_EQ(fs::hard_link_count(elsewhere), 1u);
    EXPECT_EQ(pmr_0::read_secret_file(hard), "token");
    EXPECT_EQ(fs::hard_link_count(pmr_0::secret_path_for_socket(hard)), 1u);
}

TEST(PythonRemoting, FilesOfAnotherUserAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    const pmr_testing::TempDir temp;
    const auto foreign = [&](const std::string &name) {
        const fs::path path = temp.write(name, "planted");
        ::chmod(path.c_str(), 0600);
        // The owner changes last, after the text and the mode are set, so the file differs from an
        // acceptable one by its owner alone.
        EXPECT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0);
        return path;
    };
    const fs::path endpoint = temp / "app.sock";
    const fs::path secret_file = foreign("app.sock.secret");
    // Writing and reading give the same message, as both refuse the file on the same ground.
    const std::string refused = "not a regular file of this user: '" + secret_file.string() + "'";
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::write_secret_file(endpoint, "token"); }),
              refused);
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::read_secret_file(endpoint); }), refused);
    EXPECT_EQ(pmr_testing::read_text(secret_file), "planted");

    const fs::path tcp_endpoint = foreign("app.endpoint");
    EXPECT_EQ(message_of<pmr_0::IoError>(
                  [&] { pmr_0::make_server_socket(tcp_endpoint, RemotingTransport::TCP); }),
              "not an inspector endpoint, left in place: '" + tcp_endpoint.string() + "'");
    EXPECT_EQ(pmr_testing::read_text(tcp_endpoint), "planted");

    // Kept open to the end, so that the address in the copied file is live and the refusal cannot
    // come from a failed connection.
    const Socket server = pmr_0::make_server_socket(temp / "real.endpoint", RemotingTransport::TCP);
    const fs::path copied = foreign("copied.endpoint");
    // The text goes into the file that already exists, so the file keeps its foreign owner while
    // its content is a working address.
    fs::copy_file(temp / "real.endpoint", copied, fs::copy_options::overwrite_existing);
    EXPECT_EQ(message_of<pmr_0::IoError>(
                  [&] { pmr_0::connect_client_socket(copied, RemotingTransport::TCP); }),
              "not a regular file of this user: '" + copied.string() + "'");
}

// argv[0]: the endpoint. Serves it as another user until one client has connected.
PMR_CHILD(python_remoting_foreign_server)
{
    // The group has to change first: once the user is no longer root, the process may not change
    // its group any more. The exit code 2 makes a failure here show up in the parent, which
    // expects 0.
    if (::setgid(OTHER_USER) != 0 || ::setuid(OTHER_USER) != 0)
        return 2;
    const Socket server = pmr_0::make_server_socket(argv[0]);
    // The connection itself is not used. Waiting for it keeps the server alive until the client
    // has had its look at who serves the socket.
    server.accept();
    return 0;
}

TEST(PythonRemoting, ClientsRefuseASocketServedByAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to serve as another user";
    const pmr_testing::TempDir temp;
    ::chmod(temp.path().c_str(), 0755);
    // The other user must be able to pass through the temporary folder and to create a socket in
    // this one, hence the two wide modes around this line.
    const fs::path shared = temp / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    const fs::path path = shared / "app.sock";

    // Written by the thread below and read after `join`, so it needs no lock.
    pmr_testing::ChildResult result;
    std::thread server([&] {
        result = pmr_testing::run_child("python_remoting_foreign_server", {path.string()});
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The child needs time to start, so the client waits until the socket's file is there, and for
    // 30 seconds at most.
    while (!fs::exists(fs::symlink_status(path)) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The client is refused after it has connected: the child leaves `accept` for this connection,
    // and without one the `join` below would not return.
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::connect_client_socket(path); }),
              "served by another user: '" + path.string() + "'");
    server.join();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// --- Socket I/O -----------------------------------------------------------------------------

std::pair<Socket, Socket> socket_pair()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Each end goes to a `Socket`, which owns the descriptor from here on.
    return {Socket(fds[0]), Socket(fds[1])};
}

TEST(PythonRemoting, SocketsReceiveWithoutWaitingAndSendWholeOrFail)
{
    auto [a, b] = socket_pair();
    // No value stands for nothing yet, which is not the same as the empty string at the end of a
    // stream, checked further down.
    EXPECT_EQ(b.receive(16), std::nullopt) << "nothing has arrived";
    a.send_all("hello", soon());
    // The size is an upper bound, and what it leaves over waits for the next call.
    EXPECT_EQ(b.receive(3), "hel");
    EXPECT_EQ(b.receive(16), "lo");

    // A peer that does not read: the send gives up at its deadline.
    const std::string big(64 * 1024 * 1024, 'x');
    // 64 MiB are far more than the socket's buffers hold, so the send is stuck until its deadline
    // 200 ms later. Part of the text has gone out by then, so after such an error the stream has
    // no defined place to go on from.
    EXPECT_EQ(message_of<pmr_0::IoError>([&] {
                  a.send_all(big,
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
              }),
              "Connection timed out");

    // A peer that has gone: an error, not a signal that ends the process.
    b.close();
    EXPECT_FALSE(b);
    // The deadline is 30 seconds off, so the error comes from the closed peer and not from the
    // time running out.
    EXPECT_THROW(a.send_all(big, soon()), pmr_0::IoError);

    // One send that does not wait: what the socket takes, then nothing while the peer does not
    // read, and an error once it has gone.
    auto [e, f] = socket_pair();
    std::size_t taken = 0;
    // Each pass offers the whole text again from its start; what counts is how much the socket
    // takes, not what is sent. The loop ends with the first send that takes nothing.
    for (std::size_t sent = e.send_some(big); sent > 0; sent = e.send_some(big))
        taken += sent;
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, big.size());
    // A full socket gives 0 and no error, so a caller can try again once the peer has read.
    EXPECT_EQ(e.send_some("x"), 0u);
    f.close();
    EXPECT_THROW(e.send_some("x"), pmr_0::IoError);

    auto [c, d] = socket_pair();
    d.close();
    // The peer closed without sending anything, and this reads as an empty string, which is what
    // ends the loop in `receive_bytes`.
    EXPECT_EQ(c.receive(16), "") << "end of stream";
    const Socket::native_handle_type handle = c.native_handle();
    Socket moved = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(moved.native_handle(), handle);
    // `release` hands the descriptor over without closing it and leaves `moved` empty, so a single
    // owner remains to close it. Two owners would close it twice.
    const Socket adopted(moved.release());
    EXPECT_FALSE(moved);
    EXPECT_EQ(adopted.native_handle(), handle);
}

} // namespace
