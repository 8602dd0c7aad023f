#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/debug_value_text.h>

#include <pmr_0/text_lines.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace pmr_dui {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;
using rt::PythonError;

namespace {

constexpr char CUT_MARK[] = "...";
constexpr char REPR_FAILED_PREFIX[] = "<repr failed: ";
// Enough of a text's first characters for the cut, one more than it keeps.
constexpr Py_ssize_t PREFIX = MAX_REPR_LENGTH + 1;
// Enough of a Counter's most common items for the cut: each one after the first adds at least
// six characters ("k: v, ").
constexpr Py_ssize_t COUNTER_ITEMS = MAX_REPR_LENGTH / 6 + 2;

// `text` (UTF-8) cut after MAX_REPR_LENGTH code points, with CUT_MARK then.
std::string _cut(std::string text)
{
    const std::size_t kept =
        pmr_0::first_code_points(text, static_cast<std::size_t>(MAX_REPR_LENGTH)).size();
    if (kept < text.size()) {
        text.resize(kept);
        text += CUT_MARK;
    }
    return text;
}

// The beginning of a repr() text, as far as the cut needs it: once it holds more than
// MAX_REPR_LENGTH characters, nothing further is written.
struct ReprWriter
{
    bool full() const { return characters > static_cast<std::size_t>(MAX_REPR_LENGTH); }
    void write(std::string_view utf8)
    {
        for (const char byte : utf8)
            if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
                ++characters;
        text += utf8;
    }
    void write_repr_of(PyObject *value)
    {
        const PyRef repr = rt::check(PyObject_Repr(value));
        write(rt::utf8_lossy_of(repr.get()));
    }

    std::string text;
    std::size_t characters = 0;
};

// Enters a container for its repr, as repr() does: the recursion limit, and the marker of the
// containers being written, which a container met again inside itself finds.
class ReprEntered
{
public:
    explicit ReprEntered(PyObject *container)
        : _container(container)
    {
        if (Py_EnterRecursiveCall(" while getting the repr of an object"))
            throw rt::fetch_error();
        const int status = Py_ReprEnter(container);
        if (status < 0) {
            Py_LeaveRecursiveCall();
            throw rt::fetch_error();
        }
        _again = status > 0;
    }
    ~ReprEntered()
    {
        if (!_again)
            Py_ReprLeave(_container);
        Py_LeaveRecursiveCall();
    }
    ReprEntered(const ReprEntered &) = delete;
    ReprEntered &operator=(const ReprEntered &) = delete;

    // The container is being written already, further out.
    bool again() const { return _again; }

private:
    PyObject *_container;
    bool _again = false;
};

// The classes of the standard library whose texts are written here, and the __repr__ functions
// of those written in Python. Made on first use, with the lock, and kept for the process's life.
struct KnownClasses
{
    PyRef deque;
    PyRef ordered_dict;
    PyRef default_dict;
    PyRef counter;
    PyRef counter_repr;
    PyRef user_list;
    PyRef user_dict;
    PyRef user_string;
    PyRef user_list_repr;
    PyRef user_dict_repr;
    PyRef user_string_repr;
    PyRef array;
};

const KnownClasses &_known()
{
    static rt::KeptForProcess<KnownClasses> known;
    return known.get([] {
        const PyRef collections = rt::check(PyImport_ImportModule("collections"));
        const PyRef array = rt::check(PyImport_ImportModule("array"));
        const auto attribute = [](const PyRef &object, const char *name) {
            return rt::check(PyObject_GetAttrString(object.get(), name));
        };
        KnownClasses made;
        made.deque = attribute(collections, "deque");
        made.ordered_dict = attribute(collections, "OrderedDict");
        made.default_dict = attribute(collections, "defaultdict");
        made.counter = attribute(collections, "Counter");
        made.counter_repr = attribute(made.counter, "__repr__");
        made.user_list = attribute(collections, "UserList");
        made.user_dict = attribute(collections, "UserDict");
        made.user_string = attribute(collections, "UserString");
        made.user_list_repr = attribute(made.user_list, "__repr__");
        made.user_dict_repr = attribute(made.user_dict, "__repr__");
        made.user_string_repr = attribute(made.user_string, "__repr__");
        made.array = attribute(array, "array");
        return made;
    });
}

PyTypeObject *_type(const PyRef &type)
{
    return reinterpret_cast<PyTypeObject *>(type.get());
}

// The class's name as the C containers write it: its tp_name after the last dot.
std::string _short_name(PyTypeObject *type)
{
    const char *name = type->tp_name;
    const char *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// The class's __name__, as the containers written in Python write it.
std::string _class_name(PyObject *value)
{
    return rt::utf8_lossy_of(rt::check(PyType_GetName(Py_TYPE(value))).get());
}

// Whether `value` is an instance of `cls` whose class keeps `repr`, the __repr__ of `cls`.
bool _keeps_repr(PyObject *value, const PyRef &cls, const PyRef &repr)
{
    if (!PyObject_TypeCheck(value, _type(cls)))
        return false;
    const PyRef own =
        rt::check(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value)), "__repr__"));
    return own.get() == repr.get();
}

void _write_repr(PyObject *value, ReprWriter &writer);

// The repr of a long text from that of its first characters: each character is written on its
// own, by the quote that the whole value chooses (' unless it holds ' and no "). `value` is a
// str, or with `bytes` the `size` bytes at `data`.
void _write_long_text_repr(PyObject *value, bool bytes, const char *data, Py_ssize_t size,
                           ReprWriter &writer)
{
    const auto holds = [&](PyObject *text, char quote) {
        if (!text)
            return std::memchr(data, quote, static_cast<std::size_t>(size)) != nullptr;
        if (bytes)
            return std::memchr(PyBytes_AS_STRING(text), quote,
                               static_cast<std::size_t>(PyBytes_GET_SIZE(text))) != nullptr;
        const Py_ssize_t at =
            PyUnicode_FindChar(text, static_cast<Py_UCS4>(quote), 0, PyUnicode_GET_LENGTH(text), 1);
        if (at == -2)
            throw rt::fetch_error();
        return at >= 0;
    };
    const auto double_quoted = [&](PyObject *text) {
        return holds(text, '\'') && !holds(text, '"');
    };
    const bool whole_double = double_quoted(bytes ? nullptr : value);
    PyRef prefix = rt::check(bytes ? PyBytes_FromStringAndSize(data, std::min(size, PREFIX))
                                   : PyUnicode_Substring(value, 0, PREFIX));
    const bool prefix_double = double_quoted(prefix.get());
    if (whole_double == prefix_double) {
        writer.write_repr_of(prefix.get());
        return;
    }
    if (!whole_double) {
        // The prefix holds ' but no ": one " more makes it choose ' and escape the others.
        const PyRef quote =
            rt::check(bytes ? PyBytes_FromString("\"") : PyUnicode_FromString("\""));
        prefix = rt::check(PySequence_Concat(prefix.get(), quote.get()));
        writer.write_repr_of(prefix.get());
        return;
    }
    // The prefix holds neither quote: only its own quotes differ.
    const PyRef repr = rt::check(PyObject_Repr(prefix.get()));
    std::string text = rt::utf8_lossy_of(repr.get());
    text[bytes ? 1 : 0] = '"';
    writer.write(text);
}

// The items of `iterable`, as far as the writer takes them, separated by ", "; with `pairs`,
// each item is a (key, value) pair written as "key: value".
void _write_iterated(PyObject *iterable, ReprWriter &writer, bool pairs = false)
{
    const PyRef iterator = rt::check(PyObject_GetIter(iterable));
    for (bool first = true; !writer.full(); first = false) {
        const PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred())
                throw rt::fetch_error();
            return;
        }
        if (!first)
            writer.write(", ");
        if (!pairs) {
            _write_repr(item.get(), writer);
            continue;
        }
        const PyRef pair = rt::check(PySequence_Tuple(item.get()));
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "an item is not a (key, value) pair");
            throw rt::fetch_error();
        }
        _write_repr(PyTuple_GET_ITEM(pair.get(), 0), writer);
        writer.write(": ");
        _write_repr(PyTuple_GET_ITEM(pair.get(), 1), writer);
    }
}

void _write_items(PyObject *sequence, bool list, ReprWriter &writer)
{
    const Py_ssize_t size = list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
    // A list's items may change while their reprs run: its size is read anew each time.
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(sequence) : size) && !writer.full(); ++i) {
        if (i > 0)
            writer.write(", ");
        const PyRef item =
            PyRef::borrow(list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
        _write_repr(item.get(), writer);
    }
}

// The body of a dict's repr, "{...}", from its own storage, as dict's repr reads it.
void _write_dict(PyObject *dict, ReprWriter &writer)
{
    if (PyDict_GET_SIZE(dict) == 0)
        return writer.write("{}");
    const ReprEntered entered(dict);
    if (entered.again())
        return writer.write("{...}");
    writer.write("{");
    Py_ssize_t at = 0;
    PyObject *key = nullptr;
    PyObject *item = nullptr;
    for (bool first = true; !writer.full() && PyDict_Next(dict, &at, &key, &item); first = false) {
        const PyRef held_key = PyRef::borrow(key);
        const PyRef held_item = PyRef::borrow(item);
        if (!first)
            writer.write(", ");
        _write_repr(held_key.get(), writer);
        writer.write(": ");
        _write_repr(held_item.get(), writer);
    }
    writer.write("}");
}

void _write_set(PyObject *set, ReprWriter &writer)
{
    const std::string name = Py_TYPE(set)->tp_name;
    if (PySet_GET_SIZE(set) == 0)
        return writer.write(name + "()");
    const ReprEntered entered(set);
    if (entered.again())
        return writer.write(name + "(...)");
    const bool plain = PySet_CheckExact(set);
    writer.write(plain ? "{" : name + "({");
    _write_iterated(set, writer);
    writer.write(plain ? "}" : "})");
}

// collections.deque: "deque([...])", with ", maxlen=N" when it has one.
void _write_deque(PyObject *deque, ReprWriter &writer)
{
    const ReprEntered entered(deque);
    if (entered.again())
        return writer.write("[...]");
    writer.write(_short_name(Py_TYPE(deque)) + "([");
    _write_iterated(deque, writer);
    writer.write("]");
    if (writer.full())
        return;
    const PyRef maxlen = rt::check(PyObject_GetAttrString(deque, "maxlen"));
    if (maxlen.get() != Py_None) {
        writer.write(", maxlen=");
        writer.write_repr_of(maxlen.get());
    }
    writer.write(")");
}

// collections.OrderedDict: "OrderedDict([(key, value), ...])".
void _write_ordered_dict(PyObject *dict, ReprWriter &writer)
{
    const std::string name = _short_name(Py_TYPE(dict));
    if (PyDict_GET_SIZE(dict) == 0)
        return writer.write(name + "()");
    const ReprEntered entered(dict);
    if (entered.again())
        return writer.write("...");
    writer.write(name + "([");
    const PyRef items = rt::check(PyObject_CallMethod(dict, "items", nullptr));
    const PyRef iterator = rt::check(PyObject_GetIter(items.get()));
    for (bool first = true; !writer.full(); first = false) {
        const PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred())
                throw rt::fetch_error();
            break;
        }
        if (!first)
            writer.write(", ");
        _write_repr(item.get(), writer);
    }
    writer.write("])");
}

// collections.defaultdict: "defaultdict(<factory>, {...})".
void _write_default_dict(PyObject *dict, ReprWriter &writer)
{
    writer.write(_short_name(Py_TYPE(dict)) + "(");
    const PyRef factory = rt::check(PyObject_GetAttrString(dict, "default_factory"));
    if (factory.get() == Py_None) {
        writer.write("None");
    } else {
        const ReprEntered entered(factory.get());
        if (entered.again())
            writer.write("...");
        else
            _write_repr(factory.get(), writer);
    }
    if (writer.full())
        return;
    writer.write(", ");
    _write_dict(dict, writer);
    writer.write(")");
}

// collections.Counter: "Counter({key: count, ...})", most common first, as its repr orders
// them (by insertion when the counts do not compare).
void _write_counter(PyObject *counter, ReprWriter &writer)
{
    const std::string name = _class_name(counter);
    if (PyDict_GET_SIZE(counter) == 0)
        return writer.write(name + "()");
    PyObject *common = PyObject_CallMethod(counter, "most_common", "n", COUNTER_ITEMS);
    if (!common) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw rt::fetch_error();
        PyErr_Clear();
    }
    const PyRef held = PyRef::steal(common);
    writer.write(name + "(");
    if (held) {
        writer.write("{");
        _write_iterated(held.get(), writer, true);
        if (!writer.full() && PyDict_GET_SIZE(counter) > PyList_GET_SIZE(held.get())) {
            // Shorter texts than counted on: the others follow, in their order.
            const PyRef all = rt::check(PyObject_CallMethod(counter, "most_common", nullptr));
            const PyRef rest =
                rt::check(PyList_GetSlice(all.get(), PyList_GET_SIZE(held.get()), PY_SSIZE_T_MAX));
            writer.write(", ");
            _write_iterated(rest.get(), writer, true);
        }
        writer.write("}");
    } else {
        _write_dict(counter, writer);
    }
    writer.write(")");
}

// array.array: "array('i', [1, 2])", "array('u', 'text')", or "array('i')" when empty.
void _write_array(PyObject *array, ReprWriter &writer)
{
    const std::string name = _short_name(Py_TYPE(array));
    const PyRef typecode = rt::check(PyObject_GetAttrString(array, "typecode"));
    const std::string code = rt::utf8_lossy_of(typecode.get());
    const Py_ssize_t size = rt::check_status(PySequence_Size(array));
    if (size == 0)
        return writer.write(name + "('" + code + "')");
    writer.write(name + "('" + code + "', ");
    if (code == "u") {
        const PyRef text = rt::check(PyObject_CallMethod(array, "tounicode", nullptr));
        _write_repr(text.get(), writer);
    } else {
        writer.write("[");
        for (Py_ssize_t i = 0; i < size && !writer.full(); ++i) {
            if (i > 0)
                writer.write(", ");
            const PyRef item = rt::check(PySequence_GetItem(array, i));
            _write_repr(item.get(), writer);
        }
        writer.write("]");
    }
    writer.write(")");
}

// repr() of `value`, written only as far as the writer takes it.
void _write_repr(PyObject *value, ReprWriter &writer)
{
    if (writer.full())
        return;
    PyTypeObject *const type = Py_TYPE(value);
    const reprfunc repr = type->tp_repr;
    if (repr == PyUnicode_Type.tp_repr) {
        if (PyUnicode_GET_LENGTH(value) > PREFIX)
            return _write_long_text_repr(value, false, nullptr, 0, writer);
        if (PyUnicode_CheckExact(value))
            return writer.write_repr_of(value);
        const PyRef exact = rt::check(PyUnicode_Substring(value, 0, PREFIX));
        return writer.write_repr_of(exact.get());
    }
    if (repr == PyBytes_Type.tp_repr) {
        const Py_ssize_t size = PyBytes_GET_SIZE(value);
        return _write_long_text_repr(value, true, PyBytes_AS_STRING(value), size, writer);
    }
    if (repr == PyByteArray_Type.tp_repr) {
        // The repr of bytes of the same content, except that ' is escaped also between
        // double quotes.
        ReprWriter bytes;
        _write_long_text_repr(value, true, PyByteArray_AS_STRING(value),
                              PyByteArray_GET_SIZE(value), bytes);
        std::string text = _short_name(type) + "(b" + bytes.text[1];
        for (const char each : std::string_view(bytes.text).substr(2)) {
            if (each == '\'' && bytes.text[1] == '"')
                text += '\\';
            text += each;
        }
        writer.write(text);
        writer.write(")");
        return;
    }
    const bool list = repr == PyList_Type.tp_repr;
    const bool tuple = repr == PyTuple_Type.tp_repr;
    if (list || tuple) {
        const Py_ssize_t size = list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
        if (size == 0)
            return writer.write(list ? "[]" : "()");
        const ReprEntered entered(value);
        if (entered.again())
            return writer.write(list ? "[...]" : "(...)");
        writer.write(list ? "[" : "(");
        _write_items(value, list, writer);
        writer.write(list ? "]" : PyTuple_GET_SIZE(value) == 1 ? ",)" : ")");
        return;
    }
    if (repr == PyDict_Type.tp_repr)
        return _write_dict(value, writer);
    if (repr == PySet_Type.tp_repr)
        return _write_set(value, writer);
    const KnownClasses &known = _known();
    const auto written_as = [repr](const PyRef &cls) { return repr == _type(cls)->tp_repr; };
    if (written_as(known.deque) && PyObject_TypeCheck(value, _type(known.deque)))
        return _write_deque(value, writer);
    if (written_as(known.ordered_dict) && PyObject_TypeCheck(value, _type(known.ordered_dict)))
        return _write_ordered_dict(value, writer);
    if (written_as(known.default_dict) && PyObject_TypeCheck(value, _type(known.default_dict)))
        return _write_default_dict(value, writer);
    if (written_as(known.array) && PyObject_TypeCheck(value, _type(known.array)))
        return _write_array(value, writer);
    if (_keeps_repr(value, known.counter, known.counter_repr))
        return _write_counter(value, writer);
    if (_keeps_repr(value, known.user_list, known.user_list_repr) ||
        _keeps_repr(value, known.user_dict, known.user_dict_repr) ||
        _keeps_repr(value, known.user_string, known.user_string_repr)) {
        const PyRef data = rt::check(PyObject_GetAttrString(value, "data"));
        return _write_repr(data.get(), writer);
    }
    writer.write_repr_of(value);
}

} // namespace

namespace detail {

std::string value_text(const PyRef &value)
{
    try {
        ReprWriter writer;
        _write_repr(value.get(), writer);
        return _cut(std::move(writer.text));
    } catch (const PythonError &e) {
        if (!e.ordinary())
            throw;
        return _cut(std::string(REPR_FAILED_PREFIX) + e.class_name() + ">");
    }
}

} // namespace detail

} // namespace pmr_dui
