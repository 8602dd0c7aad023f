/*
 * Answers request lines that carry Python code to evaluate or execute, and provides the sockets,
 * endpoint files and token files through which a client reaches the server. LineFramer cuts
 * received bytes into lines. Remoter then reads an ordinary request natively and leaves every
 * other line to a Python helper module, which is loaded once and kept. Both ways end in an
 * (answer, event) tuple: the answer becomes one JSON line, and the event goes to on_handled once
 * the interpreter's lock taken for the call is given back. With TCP the endpoint path names a file
 * holding host:port, with AF_UNIX the socket itself.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/python_remoting.h>

#include <pmr_0/python_remoting_p.h>
// HELPER_SOURCE, from python_remoting.py: the handler's steps in the interpreter (the JSON
// reading of what the reader below passes on, the token check for it, the capture of the
// standard streams, compiling and running, so that a syntax error's traceback has its header as
// for any other error, and the rendering of results and previews).
#include <pmr_0/python_remoting_py.h>
#include <pmr_0/text_lines.h>
#include <pmr_0/utf8_paths.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QRandomGenerator>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace pmr_0 {

namespace {

namespace fs = std::filesystem;
namespace rt = python_runtime;
using rt::PyRef;

constexpr char NOT_AN_OBJECT[] = "request is not a JSON object";
constexpr char NAMESPACE_NOT_A_DICT[] = "the inspector's namespace is not a dict";
constexpr char LINE_NOT_UTF8[] = "request line is not valid UTF-8";
constexpr char TAIL_TOO_LONG[] = "request line longer than ";
constexpr char UNIX_NOT_AVAILABLE[] =
    "AF_UNIX is not available on this platform; use RemotingTransport.TCP.";
constexpr char MALFORMED_ENDPOINT[] = "malformed TCP endpoint file ";
constexpr char PORT_OUT_OF_RANGE[] = "port out of range in TCP endpoint file ";
constexpr char SECRET_NOT_UTF8[] = "the token file is not UTF-8: ";
constexpr char ENDPOINT_STEM[] = "_python_remoting";
constexpr char SECRET_SUFFIX[] = ".secret";
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
// Must be a multiple of four, since make_secret() fills it as 32-bit words.
constexpr int SECRET_BYTES = 32;

std::chrono::milliseconds g_admission_timeout{5000};

// References to the helper module's functions. helper() fills them by position, so the order of
// the fields must match the order there.
struct Helper
{
    PyRef handle_line;
    PyRef handle_request;
    PyRef run_request;
    PyRef event_text;
    PyRef holds_token;
};

// With the lock held. Made once and kept for the process.
const Helper &helper()
{
    static rt::KeptForProcess<Helper> helper;
    return helper.get([] {
        const PyRef module = rt::run_module(
            "pmr_0._python_remoting", "<pmr_0.python_remoting>", detail::HELPER_SOURCE,
            {{"EVENT_PREVIEW_MAX_LEN",
              rt::check(PyLong_FromSize_t(detail::EVENT_PREVIEW_MAX_LEN))}},
            rt::ModuleRegistration::NONE);
        // The module object itself is not kept: each function holds on to the module's global
        // namespace, which is all that later calls need.
        const auto function = [&](const char *name) {
            return rt::check(PyObject_GetAttrString(module.get(), name));
        };
        return Helper{function("handle_line"), function("handle_request"), function("run_request"),
                      function("event_text"), function("holds_token")};
    });
}

// Takes the length from the object, so NUL bytes inside are kept. The macros check nothing: the
// argument must be a bytes object.
std::string bytes_of(PyObject *bytes)
{
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

std::optional<std::string> optional_bytes_of(PyObject *bytes)
{
    if (bytes == Py_None)
        return std::nullopt;
    return bytes_of(bytes);
}

// The event tuple of the helper, or None.
std::optional<RemotingEvent> event_of(PyObject *event)
{
    if (event == Py_None)
        return std::nullopt;
    // Relies on the helper's tuple without checks: a bool, a bytes object, then two items that are
    // bytes or None. The first counts as true only if it is the True object itself.
    return RemotingEvent{PyTuple_GET_ITEM(event, 0) == Py_True,
                         bytes_of(PyTuple_GET_ITEM(event, 1)),
                         optional_bytes_of(PyTuple_GET_ITEM(event, 2)),
                         optional_bytes_of(PyTuple_GET_ITEM(event, 3))};
}

// The fields of a request line that the handler needs, read without the interpreter: the last
// value of each of the keys "secret", "eval" and "exec" at the top level of the object. Gives
// up (sax_parse returns false) on whatever the interpreter's JSON reader must answer itself:
// invalid JSON, a value that is not an object, nesting deeper than it surely reads.
class RequestFields
{
public:
    struct Field
    {
        // ABSENT means the key did not occur, OTHER that its value is not a string. passed_code()
        // needs the difference: with "eval": null it does not go on to "exec" but leaves the
        // request to the interpreter.
        enum { ABSENT, TEXT, OTHER } kind = ABSENT;
        std::string text;
    };

    Field secret, eval, exec;

    // Whether the request holds the token `wanted` (compared in constant time).
    bool holds(const std::string &wanted) const
    {
        // The sizes are compared first because CRYPTO_memcmp() reads the same number of bytes from
        // both sides.
        return secret.kind == Field::TEXT && secret.text.size() == wanted.size() &&
               CRYPTO_memcmp(secret.text.data(), wanted.data(), wanted.size()) == 0;
    }

    // The code of a request with the token (when one is wanted) and code as a string, else null.
    const Field *passed_code(const std::optional<std::string> &wanted) const
    {
        if (wanted && !holds(*wanted))
            return nullptr;
        // "eval" goes before "exec": a request with both as strings gives the code of "eval". Null
        // is no refusal in itself; handle_line() then lets the helper decide on the answer.
        if (eval.kind != Field::ABSENT)
            return eval.kind == Field::TEXT ? &eval : nullptr;
        return exec.kind == Field::TEXT ? &exec : nullptr;
    }

    // The functions from here to parse_error() are called by sax_parse() in the order of the text;
    // returning false ends the parse. A bare value such as 5 has depth 0 and therefore ends it at
    // once.
    bool null() { return other(); }
    bool boolean(bool) { return other(); }
    bool number_integer(std::int64_t) { return other(); }
    bool number_unsigned(std::uint64_t) { return other(); }
    bool number_float(double, const std::string &) { return other(); }
    bool binary(nlohmann::json::binary_t &) { return other(); }
    bool string(std::string &text)
    {
        if (_depth == 0)
            return false;
        // Assigning a whole new Field makes the last of several equal keys win, also when an
        // earlier value was of another kind. Strings inside nested values have a greater depth and
        // are passed over.
        if (_depth == 1 && _field)
            *_field = Field{Field::TEXT, std::move(text)};
        return true;
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return _depth > 0 && open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string &name)
    {
        // Keys of nested objects are ignored: in {"eval": {"secret": "x"}} the inner key comes at
        // depth 2 and leaves the token field untouched. An unknown key at the top level clears the
        // target, so its value is not stored under the previous key.
        if (_depth == 1)
            _field = name == "secret" ? &secret
                     : name == "eval" ? &eval
                     : name == "exec" ? &exec
                                      : nullptr;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        return false;
    }

private:
    // Far below the depth at which the interpreter's reader gives up.
    static constexpr int MAX_DEPTH = 32;

    bool other()
    {
        if (_depth == 1 && _field)
            *_field = Field{Field::OTHER, {}};
        return _depth > 0;
    }
    bool open()
    {
        // Runs before the depth grows, so that an object or array given for a known key marks that
        // field as OTHER. Its result is ignored, because the request object itself opens at depth
        // 0.
        other();
        // The request object is level 1, so 32 levels are read and the 33rd ends the parse; the
        // line then goes to the interpreter's reader.
        return ++_depth <= MAX_DEPTH;
    }
    bool close()
    {
        --_depth;
        return true;
    }

    // The number of open objects and arrays: 0 before the request, 1 directly inside it.
    int _depth = 0;
    Field *_field = nullptr; // the field that a value at the top level goes to
};

// Appends `text` (a str) as a JSON string in the interpreter's JSON writer's ASCII form: what
// is not printable ASCII, quotes and backslashes escaped, code points beyond the BMP as
// surrogate pairs, lone surrogates as themselves.
void append_json_string(std::string &out, PyObject *text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    const auto append_escape = [&out](Py_UCS4 unit) {
        const char escape[] = {'\\',
                               'u',
                               HEX[(unit >> 12) & 0xf],
                               HEX[(unit >> 8) & 0xf],
                               HEX[(unit >> 4) & 0xf],
                               HEX[unit & 0xf]};
        out.append(escape, sizeof escape);
    };
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    out += '"';
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out += char(c);
            continue;
        }
        const char *const short_escape = c == '\\'   ? "\\\\"
                                         : c == '"'  ? "\\\""
                                         : c == '\b' ? "\\b"
                                         : c == '\f' ? "\\f"
                                         : c == '\n' ? "\\n"
                                         : c == '\r' ? "\\r"
                                         : c == '\t' ? "\\t"
                                                     : nullptr;
        if (short_escape) {
            out += short_escape;
        } else if (c >= 0x10000) {
            append_escape(0xd800 | ((c - 0x10000) >> 10));
            append_escape(0xdc00 | ((c - 0x10000) & 0x3ff));
        } else {
            append_escape(c);
        }
    }
    out += '"';
}

// The answer line of the helper's answer, a dict of str, as the interpreter's JSON writer
// would write it: keys in their order, ", " and ": " between.
std::string answer_line_of(PyObject *answer)
{
    std::string line = "{";
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    // Key and value are borrowed, and the dict must not change during the walk; nothing in the
    // loop runs Python code that could change it.
    while (PyDict_Next(answer, &position, &key, &value)) {
        if (line.size() > 1)
            line += ", ";
        append_json_string(line, key);
        line += ": ";
        append_json_string(line, value);
    }
    // Line feeds within the texts have been escaped, so this is the only one and marks the end of
    // the answer.
    line += "}\n";
    return line;
}

// Whether the fast reader may read `line`: the interpreter's reader refuses a byte-order mark,
// and the fast one would take a NUL byte for the end of its input.
bool fast_readable(std::string_view line)
{
    return !line.starts_with(UTF8_BOM) && line.find('\0') == std::string_view::npos;
}

bool is_utf8(std::string_view bytes)
{
    return QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())).isValidUtf8();
}

[[noreturn]] void throw_malformed(const fs::path &path)
{
    throw IoError(MALFORMED_ENDPOINT + utf8_of(path));
}

TcpAddress parse_tcp_endpoint(const std::optional<std::string> &content, const fs::path &path)
{
    if (!content)
        detail::throw_io_error(std::generic_category().message(ENOENT), path);
    const std::string_view text = strip_white_space(*content);
    // The last colon separates the port, so a host may contain colons itself: "::1:8080" gives the
    // host "::1" and the port 8080.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        throw_malformed(path);
    const std::string_view port = text.substr(colon + 1);
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars() accepts a minus sign, which is ruled out here. It also reads all digits of a
    // number too large for int, so "99999999999" passes this check and gets the out-of-range
    // message, while "99999999999x" is malformed.
    if (port.empty() || port.front() == '-' || end != port.data() + port.size())
        throw_malformed(path);
    if (error == std::errc::result_out_of_range)
        throw IoError(PORT_OUT_OF_RANGE + utf8_of(path));
    if (error != std::errc())
        throw_malformed(path);
    return TcpAddress{std::string(text.substr(0, colon)), number};
}

} // namespace

// --- Request handler --------------------------------------------------------------------------

Remoter::Remoter(PyRef namespace_, std::optional<std::string> secret,
                 std::function<void(const RemotingEvent &)> on_handled)
    : namespace_(std::move(namespace_))
    , secret(std::move(secret))
    , on_handled(std::move(on_handled))
{}

// The reference has to go while the interpreter's lock is held; the member's own destructor runs
// after this body, without the lock, and must find nothing left. An empty reference needs no lock.
Remoter::~Remoter()
{
    if (namespace_) {
        const rt::GilLock lock;
        namespace_ = PyRef();
    }
}

namespace {

// Calls the helper's `function` with the namespace, `request`, the token and whether an event
// is wanted; returns its (answer, event) tuple.
PyRef call_helper(const PyRef &function, const Remoter &remoter, const PyRef &request)
{
    // Needs the interpreter's lock, which both callers hold. The namespace is checked on each call
    // because it is a member that can be empty or hold an object of another type.
    if (!remoter.namespace_ || !PyDict_Check(remoter.namespace_.get()))
        throw ValueError(NAMESPACE_NOT_A_DICT);
    const PyRef secret =
        remoter.secret
            ? rt::check(PyBytes_FromStringAndSize(remoter.secret->data(),
                                                  static_cast<Py_ssize_t>(remoter.secret->size())))
            : rt::none();
    // The null pointer ends the variable argument list and is not passed to the function. A
    // missing token goes over as None.
    return rt::check(PyObject_CallFunctionObjArgs(
        function.get(), remoter.namespace_.get(), request.get(), secret.get(),
        remoter.on_handled ? Py_True : Py_False, nullptr));
}

} // namespace

// Called without need of the interpreter's lock, which is taken only after the native reading.
// What cannot be answered at all throws ValueError: a line that is not UTF-8, a request that is
// not an object, or a namespace that is not a dict.
std::string Remoter::handle_line(std::string_view line)
{
    // An ordinary request (a JSON object with the token and code as strings) is read here;
    // everything else goes to the interpreter's JSON reader, which gives the answer for it.
    RequestFields fields;
    // Points into `fields`, which must therefore stay alive and unchanged until the call below.
    // Null covers both a line the fast reader gave up on and one whose token or code did not pass.
    const RequestFields::Field *code =
        fast_readable(line) && nlohmann::json::sax_parse(line.begin(), line.end(), &fields)
            ? fields.passed_code(secret)
            : nullptr;
    std::string answer;
    std::optional<RemotingEvent> event;
    {
        const rt::GilLock lock;
        PyRef outcome;
        if (code) {
            // The same check as in call_helper(), which this path does not use.
            if (!namespace_ || !PyDict_Check(namespace_.get()))
                throw ValueError(NAMESPACE_NOT_A_DICT);
            const PyRef text = rt::str_from_utf8(code->text);
            // The address tells which of the two fields was chosen, and so whether the code is
            // evaluated or executed.
            PyObject *const args[] = {namespace_.get(), code == &fields.eval ? Py_True : Py_False,
                                      text.get(), on_handled ? Py_True : Py_False};
            outcome = rt::check(
                PyObject_Vectorcall(helper().run_request.get(), args, std::size(args), nullptr));
        } else {
            PyRef text;
            try {
                text = rt::str_from_utf8(line);
            } catch (const rt::PythonError &) {
                throw ValueError(LINE_NOT_UTF8);
            }
            outcome = call_helper(helper().handle_line, *this, text);
        }
        PyObject *answer_object = PyTuple_GET_ITEM(outcome.get(), 0);
        // None instead of an answer is how the helper says that the JSON value was not an object.
        if (answer_object == Py_None)
            throw ValueError(NOT_AN_OBJECT);
        // Answer and event are turned into C++ values inside this block, so nothing after it
        // touches a Python object.
        answer = answer_line_of(answer_object);
        event = event_of(PyTuple_GET_ITEM(outcome.get(), 1));
    }
    // Comes after the block so that the callback does not run under the lock taken there. If it
    // throws, the caller gets the exception in place of the answer, though the code has already
    // run.
    if (event && on_handled)
        on_handled(*event);
    return answer;
}

// Unlike handle_line(), this expects the caller to hold the interpreter's lock, as it takes and
// returns Python objects; the lock is released only around the callback.
PyRef Remoter::handle_request(const PyRef &request)
{
    if (!PyDict_Check(request.get()))
        throw ValueError(NOT_AN_OBJECT);
    const PyRef outcome = call_helper(helper().handle_request, *this, request);
    // The tuple owns the item, so the answer needs a reference of its own to outlast `outcome`.
    PyRef answer = PyRef::borrow(PyTuple_GET_ITEM(outcome.get(), 0));
    const std::optional<RemotingEvent> event = event_of(PyTuple_GET_ITEM(outcome.get(), 1));
    if (event && on_handled) {
        const rt::GilRelease release;
        on_handled(*event);
    }
    return answer;
}

// Without a configured token every line passes. An ordinary line is decided without the
// interpreter; its lock is taken only where the fast reader gives up, for example on deep nesting,
// since such a line may still hold the token.
bool Remoter::holds_token(std::string_view line) const
{
    if (!secret)
        return true;
    RequestFields fields;
    if (fast_readable(line) && nlohmann::json::sax_parse(line.begin(), line.end(), &fields))
        return fields.holds(*secret);
    // Such a line counts as one without the token, where handle_line() would throw for it.
    if (!is_utf8(line))
        return false;
    const rt::GilLock lock;
    const PyRef text = rt::str_from_utf8(line);
    const PyRef wanted = rt::check(
        PyBytes_FromStringAndSize(secret->data(), static_cast<Py_ssize_t>(secret->size())));
    const PyRef held = rt::check(PyObject_CallFunctionObjArgs(helper().holds_token.get(),
                                                              text.get(), wanted.get(), nullptr));
    return held.get() == Py_True;
}

// Bytes after the last line feed wait for the next call: feed("a\nb") returns "a", and feed("c\n")
// then returns "bc". The line feeds themselves are not returned.
std::vector<std::string> LineFramer::feed(std::string_view data)
{
    _buffer.append(data);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only the new bytes can hold a line feed that was not seen before.
    std::size_t end = _buffer.find('\n', _searched);
    while (end != std::string::npos) {
        lines.emplace_back(_buffer, start, end - start);
        start = end + 1;
        end = _buffer.find('\n', start);
    }
    _buffer.erase(0, start);
    // What remains has no line feed, so the next search starts behind it and a line arriving in
    // many pieces is not scanned again and again.
    _searched = _buffer.size();
    // The limit is on the unfinished rest alone; a complete line may be longer. Throwing also
    // drops the lines cut in this call.
    if (_buffer.size() > _max_tail_bytes) {
        std::string().swap(_buffer);
        _searched = 0;
        throw RequestTooLongError(TAIL_TOO_LONG + std::to_string(_max_tail_bytes) + " bytes");
    }
    // erase() keeps the capacity, so a copy of the short rest is swapped in to give the memory
    // back.
    if (!lines.empty() && _buffer.capacity() > KEPT_BYTES)
        std::string(_buffer).swap(_buffer); // a large line has gone
    // Checked per complete line, because a piece of input may end in the middle of a character.
    // Cutting at the byte is sound, as UTF-8 never uses a line feed's byte inside a longer
    // sequence.
    for (const std::string &line : lines)
        if (!is_utf8(line))
            throw ValueError(LINE_NOT_UTF8);
    return lines;
}

namespace detail {

void throw_io_error(const std::string &reason, const fs::path &path)
{
    throw IoError(reason + ": '" + utf8_of(path) + "'");
}

} // namespace detail

namespace detail {

std::chrono::milliseconds admission_timeout()
{
    return g_admission_timeout;
}

void set_admission_timeout(std::chrono::milliseconds timeout)
{
    g_admission_timeout = timeout;
}

// Built by hand without escaping, which holds only as long as nothing but numbers is inserted. The
// closing line feed lets a client read it like any other answer.
std::string refusal_answer(AdmissionRule rule)
{
    if (rule == AdmissionRule::LENGTH)
        return "{\"error\": \"first line longer than " + std::to_string(UNADMITTED_TAIL_BYTES) +
               " bytes: a connection's first line must hold the token within " +
               std::to_string(UNADMITTED_TAIL_BYTES) + " bytes\"}\n";
    const std::string bound = std::to_string(g_admission_timeout.count()) + " ms";
    return "{\"error\": \"no first line within " + bound +
           ": a connection's first line must come whole within " + bound + "\"}\n";
}

std::string preview(std::string_view text)
{
    const rt::GilLock lock;
    const PyRef line =
        rt::check(PyObject_CallOneArg(helper().event_text.get(), rt::str_from_utf8(text).get()));
    return bytes_of(line.get());
}

RemotingTransport require_transport(std::optional<RemotingTransport> transport,
                                    bool unix_sockets_available)
{
    // Only an explicit request for UNIX can fail; with no transport given, a platform without such
    // sockets gets TCP.
    const RemotingTransport chosen = transport.value_or(
        unix_sockets_available ? RemotingTransport::UNIX : RemotingTransport::TCP);
    if (chosen == RemotingTransport::UNIX && !unix_sockets_available)
        throw IoError(UNIX_NOT_AVAILABLE);
    return chosen;
}

RemotingTransport require_transport(std::optional<RemotingTransport> transport)
{
    return require_transport(transport, unix_sockets_available());
}

// To be called from within a catch block only: `throw;` without a current exception ends the
// process. The same holds for caught_error_line().
std::string caught_error_details()
{
    try {
        throw;
    } catch (const rt::PythonError &error) {
        return error.traceback_text();
    } catch (...) {
        return describe_caught_error().report;
    }
}

std::string caught_error_line()
{
    std::string line;
    try {
        throw;
    } catch (const rt::PythonError &error) {
        line = error.class_name() + ": " + error.python_message();
    } catch (...) {
        line = describe_caught_error().message;
    }
    // Each character is replaced singly, so "\r\n" becomes two spaces and the text stays on one
    // line.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return line;
}

} // namespace detail

// --- Endpoints and tokens ---------------------------------------------------------------------

std::string to_text(RemotingTransport transport)
{
    return transport == RemotingTransport::UNIX ? "unix" : "tcp";
}

// The match is exact, so "TCP" in capitals throws. It goes through to_text(), which keeps both
// directions in agreement.
RemotingTransport remoting_transport_from_text(std::string_view text)
{
    for (const RemotingTransport transport : {RemotingTransport::UNIX, RemotingTransport::TCP})
        if (text == to_text(transport))
            return transport;
    throw ValueError("unknown transport: " + std::string(text));
}

Socket &Socket::operator=(Socket &&other) noexcept
{
    // Without this test, assigning a socket to itself would close its own handle.
    if (this != &other) {
        close();
        _handle = other.release();
    }
    return *this;
}

// Leaves this object empty, so closing the returned handle is up to the caller.
Socket::native_handle_type Socket::release() noexcept
{
    return std::exchange(_handle, INVALID_HANDLE);
}

Socket::operator bool() const noexcept
{
    return _handle != INVALID_HANDLE;
}

bool unix_sockets_available()
{
    return detail::unix_sockets_available();
}

RemotingTransport default_transport()
{
    return unix_sockets_available() ? RemotingTransport::UNIX : RemotingTransport::TCP;
}

fs::path default_endpoint_path(const std::string &app_name,
                               std::optional<RemotingTransport> transport)
{
    const std::string stem = app_name + ENDPOINT_STEM;
    // The UNIX path is fixed to /tmp, so two processes with different temporary directories in
    // their environments still agree on it. The TCP file lies in QDir::tempPath(), which follows
    // the environment.
    if (transport.value_or(default_transport()) == RemotingTransport::UNIX)
        return path_from_utf8("/tmp/" + stem + detail::UNIX_SOCKET_SUFFIX);
    return (path_of(QDir::tempPath()) / path_from_utf8(stem + detail::TCP_ENDPOINT_SUFFIX))
        .make_preferred();
}

Socket make_server_socket(const fs::path &path, std::optional<RemotingTransport> transport)
{
    namespace platform = detail;
    const RemotingTransport chosen = detail::require_transport(transport);
    // Has to come before listening: binding an AF_UNIX socket fails while its path exists.
    platform::remove_endpoint_leftover(path, chosen);
    if (chosen == RemotingTransport::UNIX)
        return platform::listen_unix(path);
    TcpAddress bound;
    Socket socket = platform::listen_tcp(bound, path);
    // Written only after listening has begun: the address is known from `bound` then, and a client
    // that finds the file can already connect.
    platform::write_private_file(path, bound.host + ":" + std::to_string(bound.port));
    return socket;
}

TcpAddress read_tcp_endpoint(const fs::path &path)
{
    return parse_tcp_endpoint(detail::read_file(path, detail::FileTrust::ANY), path);
}

Socket connect_client_socket(const fs::path &path, std::optional<RemotingTransport> transport)
{
    namespace platform = detail;
    if (detail::require_transport(transport) == RemotingTransport::UNIX)
        return platform::connect_unix(path);
    // Read with FileTrust::OWN, where read_tcp_endpoint() takes ANY, because here the address is
    // not just reported but connected to.
    const TcpAddress address =
        parse_tcp_endpoint(platform::read_file(path, platform::FileTrust::OWN), path);
    return platform::connect_tcp(address, path);
}

fs::path secret_path_for_socket(const fs::path &socket_path)
{
    fs::path secret_path = socket_path;
    // += appends to the file name, giving "x.sock.secret" for "x.sock"; the / operator would name
    // a file inside it.
    secret_path += SECRET_SUFFIX;
    return secret_path;
}

void write_secret_file(const fs::path &socket_path, const std::string &secret)
{
    detail::write_private_file(secret_path_for_socket(socket_path), secret);
}

std::optional<std::string> read_secret_file(const fs::path &socket_path)
{
    const fs::path path = secret_path_for_socket(socket_path);
    std::optional<std::string> secret = detail::read_file(path, detail::FileTrust::PRIVATE);
    // A token is compared with a string from a JSON request, which is UTF-8, so one that is not
    // could never match. No white space is trimmed here: a line feed at the end would belong to
    // the token.
    if (secret && !is_utf8(*secret))
        throw ValueError(SECRET_NOT_UTF8 + utf8_of(path));
    return secret;
}

std::string make_secret()
{
    // Eight words of four bytes, filled from the system's generator. The 32 bytes make 43
    // characters of letters, digits, "-" and "_", which need no escaping in JSON.
    std::array<quint32, SECRET_BYTES / sizeof(quint32)> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray bytes(reinterpret_cast<const char *>(words.data()), SECRET_BYTES);
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::optional<fs::path> socket_path_from_env(const std::string &env_var,
                                             const std::optional<fs::path> &default_path)
{
    std::optional<fs::path> value = detail::environment_value(env_var);
    if (!value)
        return default_path;
    // Only this copy is trimmed and lowered, so " OFF " switches the socket off while a real path
    // is returned exactly as it was set. An unset variable gives the default instead.
    std::string switch_text(strip_white_space(utf8_of(*value)));
    for (char &c : switch_text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (switch_text.empty() || switch_text == "off" || switch_text == "0")
        return std::nullopt;
    return value;
}

} // namespace pmr_0

std::size_t
std::hash<pmr_0::RemotingEvent>::operator()(const pmr_0::RemotingEvent &event) const noexcept
{
    const std::hash<std::optional<std::string>> optional_hash;
    std::size_t seed = std::hash<bool>()(event.is_eval);
    // Each part is mixed with the seed so far, so the order counts: swapping result and exception
    // generally gives another hash.
    for (const std::size_t part : {std::hash<std::string>()(event.code),
                                   optional_hash(event.result), optional_hash(event.exception)})
        seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
