/*
 * Lets Python code work with live QObjects through view objects. Reading an attribute goes from
 * view_getattro to attribute, which looks for a helper, a meta-method, a declared property and a
 * dynamic property, in that order. A method call runs through call_method, to_variant and invoke,
 * and its result comes back through to_python. A view does not own its object, so attribute access
 * and calls first ask Target::usable whether it can be used here. The class cache is shared by all
 * views under the interpreter's lock. Python.h precedes the Qt headers, whose slots macro would
 * clash with it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/python_qt_objects.h>

#include <pmr_dui/screenshot.h>

#include <pmr_0/errors.h>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QMetaType>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pmr_dui::python_qt_objects {

namespace {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

// call_method skips calls with more arguments than this, so the fixed array in invoke cannot be
// overrun.
constexpr std::size_t MAX_CALL_ARGUMENTS = 10; // what QMetaMethod::invoke takes

// --- Objects and their classes ----------------------------------------------------------------

// The object of a view, or of a callable made from it, checked at each use.
struct Target
{
    // Becomes null by itself when the object is destroyed; it does not keep the object alive.
    QPointer<QObject> object;
    const QMetaObject *meta; // the object's class, still known after the object is gone

    std::string class_name() const { return meta->className(); }

    // The object, for use in the calling thread.
    QObject *usable() const
    {
        QObject *alive = object.data();
        // The null test comes first because thread() reads the object itself.
        if (!alive)
            throw pmr_0::RuntimeError("the " + class_name() + " was deleted");
        // A QObject is to be used from the thread it lives in. A view may be handed to another
        // Python thread, which then gets this error before any property or method is touched.
        if (alive->thread() != QThread::currentThread())
            throw pmr_0::RuntimeError(
                "the " + class_name() +
                " belongs to another thread and cannot be used from this one");
        return alive;
    }
};

// clang-format off
struct ViewObject
{
    // Must stay the first member: the interpreter passes PyObject pointers that are cast to
    // ViewObject and back.
    PyObject_HEAD
    Target target;
    const QObject *address; // for equality and repr, also once the object is gone
};
// clang-format on

// Names looked up by a string_view without making a string.
struct NameHash
{
    using is_transparent = void;
    // Stored strings and searched views both pass through this one hash, so equal names land in
    // the same bucket.
    std::size_t operator()(std::string_view name) const noexcept
    {
        return std::hash<std::string_view>()(name);
    }
};
// Lookup by string_view needs both the transparent hash and the transparent std::equal_to<>. With
// either one missing, find() would accept only a std::string.
template<class Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

// The meta-methods and properties of a class by name, the most derived class's first.
struct ClassInfo
{
    // Holds every index under a name, since overloads share it; call_method tries them in the
    // stored order.
    NameMap<std::vector<int>> methods;
    // One index is enough here: a name stands for a single property, the most derived one.
    NameMap<int> properties;
};

// Under the lock. Kept for the process, like the classes.
const ClassInfo &class_info(const QMetaObject *meta)
{
    // The map is allocated and never freed, so no destructor runs at process exit while Python or
    // Qt may still be shutting down.
    static auto *const cache = new std::unordered_map<const QMetaObject *, ClassInfo>;
    const auto found = cache->find(meta);
    if (found != cache->end())
        return found->second;
    ClassInfo info;
    // Qt numbers the methods of a base class before those of the class derived from it, so
    // counting down puts the most derived ones first. A method with default arguments has a
    // further entry for each shorter form, which is how calls that leave them out find a match.
    for (int i = meta->methodCount() - 1; i >= 0; --i)
        info.methods[meta->method(i).name().toStdString()].push_back(i);
    // emplace keeps the entry already there, so with the same downward count a property redeclared
    // in a derived class hides the one of its base.
    for (int i = meta->propertyCount() - 1; i >= 0; --i)
        info.properties.emplace(meta->property(i).name(), i);
    // Elements of an unordered_map stay where they are when it grows, so references handed out
    // earlier remain valid as more classes are added.
    return cache->emplace(meta, std::move(info)).first->second;
}

// Being [[noreturn]], it can end functions that must give a value, such as attribute and
// call_method.
[[noreturn]] void throw_python(PyObject *type, const std::string &message)
{
    throw rt::python_error(type, message);
}

std::string type_name(PyObject *value)
{
    return Py_TYPE(value)->tp_name;
}

// --- Values -----------------------------------------------------------------------------------

// A value that does not convert to the type a property or parameter needs.
struct Unconvertible
{
    std::string message;
};

// Throws a plain C++ value and sets no Python error. That lets call_method drop one overload and
// try the next, while set_attribute turns the message into a TypeError.
[[noreturn]] void unconvertible(PyObject *value, std::string_view target)
{
    throw Unconvertible{"cannot convert " + type_name(value) + " to " + std::string(target)};
}

PyRef text(const QString &value)
{
    return rt::str_from_utf8(value.toStdString());
}

// Encodes in memory. A null image cannot be saved, so it gives an empty bytes object, not an
// error.
PyRef png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return rt::check(PyBytes_FromStringAndSize(bytes.constData(), bytes.size()));
}

// Carries integer coordinates as doubles too, which hold every 32-bit int exactly; `integers` only
// decides whether Python gets int or float items.
PyRef tuple_of(std::initializer_list<double> numbers, bool integers)
{
    PyRef tuple = rt::check(PyTuple_New(static_cast<Py_ssize_t>(numbers.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference, hence release(). If making a number throws, the
    // partly filled tuple is freed with its remaining slots null, which Python allows.
    for (const double number : numbers)
        PyTuple_SET_ITEM(tuple.get(), i++,
                         integers ? rt::check(PyLong_FromDouble(number)).release()
                                  : rt::check(PyFloat_FromDouble(number)).release());
    return tuple;
}

// Declared ahead because list_of and dict_of call it for their items, and it calls them for nested
// containers.
PyRef to_python(const QVariant &value);

template<class Items>
PyRef list_of(const Items &items)
{
    // The list starts with null slots and each is filled once. Should an item fail to convert, the
    // exception drops the unfinished list before Python code can see it.
    PyRef list = rt::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const auto &item : items)
        PyList_SET_ITEM(list.get(), i++, to_python(QVariant(item)).release());
    return list;
}

template<class Map>
PyRef dict_of(const Map &map)
{
    PyRef dict = rt::check(PyDict_New());
    // Serves maps and hashes alike, as both iterators have key() and value(). PyDict_SetItem takes
    // references of its own, so the temporaries may go afterwards, unlike with PyList_SET_ITEM
    // above.
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        rt::check_status(
            PyDict_SetItem(dict.get(), text(it.key()).get(), to_python(it.value()).get()));
    return dict;
}

PyRef to_python(const QVariant &value)
{
    const QMetaType type = value.metaType();
    // Built-in types are chosen by id. Enumerations and QObject pointers have ids given at
    // registration, so they are recognised by their flags after the switch.
    switch (type.id()) {
    case QMetaType::UnknownType:
    case QMetaType::Void:
    case QMetaType::Nullptr:
        return rt::none();
    case QMetaType::Bool:
        return PyRef::borrow(value.toBool() ? Py_True : Py_False);
    // The signed types widen to long long without loss. The character types come out as numbers,
    // not as text; only QChar becomes a str.
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
        return rt::check(PyLong_FromLongLong(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        return rt::check(PyLong_FromUnsignedLongLong(value.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return rt::check(PyFloat_FromDouble(value.toDouble()));
    case QMetaType::QChar:
    case QMetaType::QString:
        return text(value.toString());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return rt::check(PyBytes_FromStringAndSize(bytes.constData(), bytes.size()));
    }
    case QMetaType::QStringList:
        return list_of(value.toStringList());
    case QMetaType::QVariantList:
        return list_of(value.toList());
    case QMetaType::QVariantMap:
        return dict_of(value.toMap());
    case QMetaType::QVariantHash:
        return dict_of(value.toHash());
    // Geometry becomes plain tuples, for example QPoint(3, 4) gives (3, 4), in the item order that
    // to_variant reads back.
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return tuple_of({double(p.x()), double(p.y())}, true);
    }
    case QMetaType::QPointF: {
        const QPointF p = value.toPointF();
        return tuple_of({p.x(), p.y()}, false);
    }
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return tuple_of({double(s.width()), double(s.height())}, true);
    }
    case QMetaType::QSizeF: {
        const QSizeF s = value.toSizeF();
        return tuple_of({s.width(), s.height()}, false);
    }
    // The items are x, y, width and height, not two corners.
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        return tuple_of({double(r.x()), double(r.y()), double(r.width()), double(r.height())},
                        true);
    }
    case QMetaType::QRectF: {
        const QRectF r = value.toRectF();
        return tuple_of({r.x(), r.y(), r.width(), r.height()}, false);
    }
    // name() gives the form #rrggbb, so the alpha part of the colour is not passed on.
    case QMetaType::QColor:
        return text(value.value<QColor>().name());
    case QMetaType::QUrl:
        return text(value.toUrl().toString());
    case QMetaType::QPixmap:
        return png(value.value<QPixmap>().toImage());
    case QMetaType::QImage:
        return png(value.value<QImage>());
    default:
        break;
    }
    // Enumerations reach Python as plain ints, and integer() takes them back the same way.
    if (type.flags() & QMetaType::IsEnumeration)
        return rt::check(PyLong_FromLongLong(value.toLongLong()));
    // The variant holds a pointer to some QObject subclass. Qt's meta-object compiler requires
    // QObject to be the first base, so the stored pointer can be read as a QObject pointer. A null
    // pointer becomes None in view_of.
    if (type.flags() & QMetaType::PointerToQObject)
        return view_of(*static_cast<QObject *const *>(value.constData()));
    throw_python(PyExc_TypeError, std::string("cannot convert a value of type ") + type.name() +
                                      " to a Python value");
}

QString text_of(PyObject *value)
{
    return QString::fromStdString(rt::utf8_of(value));
}

// `value` must have passed is_bytes. The QByteArray is a copy, so it stays valid when the Python
// object changes or goes away while the interpreter's lock is released.
QByteArray bytes_of(PyObject *value)
{
    if (PyByteArray_Check(value))
        return QByteArray(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value));
    return QByteArray(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
}

bool is_bytes(PyObject *value)
{
    return PyBytes_Check(value) || PyByteArray_Check(value);
}

bool is_sequence(PyObject *value)
{
    return PyList_Check(value) || PyTuple_Check(value);
}

// The items of a list or tuple.
std::vector<PyObject *> items_of(PyObject *value)
{
    // The caller must have checked is_sequence, since these macros read a list or tuple directly.
    // The pointers are borrowed: they hold only while the container keeps its items.
    std::vector<PyObject *> items;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < size; ++i)
        items.push_back(PySequence_Fast_GET_ITEM(value, i));
    return items;
}

const Target *target_of(PyObject *value);

// The object of a view argument: alive and usable here.
QObject *view_argument(PyObject *value)
{
    // Gives null for anything that is no view, so callers can go on to other types, but throws for
    // a view whose object is gone or lives in another thread.
    const Target *target = target_of(value);
    return target ? target->usable() : nullptr;
}

// `value` as the Qt value it most plainly is, for a dynamic property or a QVariant parameter.
QVariant natural(PyObject *value)
{
    if (value == Py_None)
        return QVariant();
    // Must come before the int test: bool is a subclass of int in Python, so True would otherwise
    // become the number 1.
    if (PyBool_Check(value))
        return QVariant(value == Py_True);
    if (PyLong_Check(value)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        // Here an int outside the signed 64-bit range is refused, as there is no target type that
        // could ask for an unsigned one.
        if (overflow != 0)
            unconvertible(value, "qlonglong");
        // Small numbers become int, the type Qt code mostly expects, and larger ones qlonglong:
        // 2147483647 is stored as int, 2147483648 as qlonglong.
        if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max())
            return QVariant(int(number));
        return QVariant(qlonglong(number));
    }
    if (PyFloat_Check(value))
        return QVariant(PyFloat_AS_DOUBLE(value));
    if (PyUnicode_Check(value))
        return QVariant(text_of(value));
    if (is_bytes(value))
        return QVariant(bytes_of(value));
    if (QObject *object = view_argument(value))
        return QVariant::fromValue(object);
    // Items convert by the same rules at any depth, and one that cannot be converted refuses the
    // whole list.
    if (is_sequence(value)) {
        QVariantList list;
        for (PyObject *item : items_of(value))
            list.append(natural(item));
        return list;
    }
    if (PyDict_Check(value)) {
        // A QVariantMap sorts by key, so the insertion order of the dict is lost.
        QVariantMap map;
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *item = nullptr;
        // PyDict_Next lends key and item without new references, and the dict must not change
        // during the loop.
        while (PyDict_Next(value, &position, &key, &item)) {
            if (!PyUnicode_Check(key))
                unconvertible(key, "a QVariantMap key");
            map.insert(text_of(key), natural(item));
        }
        return map;
    }
    unconvertible(value, "a Qt value");
}

// A Python int as the integer or enumeration type `target`, refused when out of its range.
QVariant integer(PyObject *value, QMetaType target)
{
    // A bool passes this test as a subclass of int, so True given for an int parameter becomes 1.
    if (!PyLong_Check(value))
        unconvertible(value, target.name());
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    QVariant given;
    if (overflow == 0) {
        given = QVariant(qlonglong(number));
    } else {
        // The number does not fit a signed 64-bit integer, but from 2^63 to 2^64 - 1 it still fits
        // an unsigned one. Anything else makes Python raise an error, which is cleared because the
        // refusal travels as Unconvertible.
        const unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(value);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            unconvertible(value, target.name());
        }
        given = QVariant(qulonglong(unsigned_number));
    }
    // The range test is a round trip, as the conversion itself may cut bits off. For a uchar, 300
    // becomes 44, which read back differs from 300 and is refused. When the type has no conversion
    // at all, `back` stays invalid and differs as well.
    QVariant converted = given;
    QVariant back;
    if (converted.convert(target)) {
        back = converted;
        back.convert(given.metaType());
    }
    if (back != given)
        throw Unconvertible{"int " + rt::utf8_of(rt::check(PyObject_Repr(value)).get()) +
                            " is out of range for " + target.name()};
    return converted;
}

// A tuple or list of `count` numbers (ints only when `integers`).
std::array<double, 4> numbers_of(PyObject *value, std::size_t count, bool integers,
                                 const char *target)
{
    // The size is checked before the loop below writes into an array of four, so `count` must not
    // exceed 4.
    if (!is_sequence(value) || std::size_t(PySequence_Fast_GET_SIZE(value)) != count)
        unconvertible(value, target);
    std::array<double, 4> numbers = {};
    std::size_t i = 0;
    for (PyObject *item : items_of(value)) {
        const bool number = PyLong_Check(item) || (!integers && PyFloat_Check(item));
        if (!number)
            unconvertible(value, target);
        numbers[i++] = PyFloat_AsDouble(item);
        // An int too large for a double raises OverflowError. It is cleared so that no Python
        // error is left pending beside the C++ exception.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            unconvertible(value, target);
        }
    }
    return numbers;
}

// `value` as a value of the type `target` that a property or parameter has.
QVariant to_variant(PyObject *value, QMetaType target)
{
    const char *name = target.isValid() ? target.name() : "an unknown type";
    // The rules are stricter than QVariant's own conversions: a str is not parsed as a number and
    // a number does not become text. This keeps overloads apart in call_method, where any
    // successful conversion settles the choice.
    switch (target.id()) {
    case QMetaType::QVariant:
        return natural(value);
    case QMetaType::Bool:
        if (!PyBool_Check(value))
            unconvertible(value, name);
        return QVariant(value == Py_True);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return integer(value, target);
    case QMetaType::Double:
    case QMetaType::Float: {
        // An int is accepted where a float is wanted, as in Python itself.
        if (!PyFloat_Check(value) && !PyLong_Check(value))
            unconvertible(value, name);
        const double number = PyFloat_AsDouble(value);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            unconvertible(value, name);
        }
        QVariant converted(number);
        // Narrows to float when that is the target and leaves a double unchanged.
        converted.convert(target);
        return converted;
    }
    case QMetaType::QString:
        if (!PyUnicode_Check(value))
            unconvertible(value, name);
        return QVariant(text_of(value));
    case QMetaType::QChar: {
        // A QChar is one UTF-16 unit, so a character above U+FFFF, which needs two, is refused.
        // The length test comes first because PyUnicode_ReadChar needs a valid index.
        if (!PyUnicode_Check(value) || PyUnicode_GetLength(value) != 1 ||
            PyUnicode_ReadChar(value, 0) > 0xFFFF)
            unconvertible(value, name);
        return QVariant(QChar(char16_t(PyUnicode_ReadChar(value, 0))));
    }
    case QMetaType::QByteArray:
        if (!is_bytes(value))
            unconvertible(value, name);
        return QVariant(bytes_of(value));
    case QMetaType::QStringList: {
        if (!is_sequence(value))
            unconvertible(value, name);
        QStringList list;
        for (PyObject *item : items_of(value)) {
            if (!PyUnicode_Check(item))
                unconvertible(item, "QString");
            list.append(text_of(item));
        }
        return list;
    }
    case QMetaType::QVariantList:
        // With a list or tuple confirmed, natural is sure to give a QVariantList.
        if (!is_sequence(value))
            unconvertible(value, name);
        return natural(value);
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        if (!PyDict_Check(value))
            unconvertible(value, name);
        // natural builds a QVariantMap for any dict; the conversion makes a hash of it when the
        // target asks for one.
        QVariant map = natural(value);
        map.convert(target);
        return map;
    }
    case QMetaType::QPoint: {
        const auto n = numbers_of(value, 2, true, name);
        return QPoint(int(n[0]), int(n[1]));
    }
    case QMetaType::QPointF: {
        const auto n = numbers_of(value, 2, false, name);
        return QPointF(n[0], n[1]);
    }
    case QMetaType::QSize: {
        const auto n = numbers_of(value, 2, true, name);
        return QSize(int(n[0]), int(n[1]));
    }
    case QMetaType::QSizeF: {
        const auto n = numbers_of(value, 2, false, name);
        return QSizeF(n[0], n[1]);
    }
    case QMetaType::QRect: {
        const auto n = numbers_of(value, 4, true, name);
        return QRect(int(n[0]), int(n[1]), int(n[2]), int(n[3]));
    }
    case QMetaType::QRectF: {
        const auto n = numbers_of(value, 4, false, name);
        return QRectF(n[0], n[1], n[2], n[3]);
    }
    case QMetaType::QColor: {
        // Takes a colour name or a # form. Any other text, and any value that is no str, leaves
        // the colour invalid and is refused below.
        const QColor colour = PyUnicode_Check(value) ? QColor(text_of(value)) : QColor();
        if (!colour.isValid())
            unconvertible(value, name);
        return colour;
    }
    case QMetaType::QUrl:
        if (!PyUnicode_Check(value))
            unconvertible(value, name);
        return QUrl(text_of(value));
    case QMetaType::QPixmap:
    case QMetaType::QImage: {
        // The image format is recognised from the data, so the PNG bytes that png gives can be
        // passed back. Undecodable data gives a null image.
        const QImage image = is_bytes(value) ? QImage::fromData(bytes_of(value)) : QImage();
        if (image.isNull())
            unconvertible(value, name);
        if (target.id() == QMetaType::QImage)
            return image;
        return QPixmap::fromImage(image);
    }
    default:
        break;
    }
    if (target.flags() & QMetaType::IsEnumeration)
        return integer(value, target);
    if (target.flags() & QMetaType::PointerToQObject) {
        // None stands for a null pointer; any other value that is no view is refused.
        QObject *object = view_argument(value);
        if (!object && value != Py_None)
            unconvertible(value, name);
        // The class must be checked here because a variant built from a raw pointer would accept
        // any object, and the method would then use it as a class it is not.
        if (object && !object->metaObject()->inherits(target.metaObject()))
            throw Unconvertible{std::string("cannot convert ") + object->metaObject()->className() +
                                " to " + name};
        // Giving the target type makes the variant hold, say, a QWidget pointer and not a QObject
        // pointer, as the parameter requires. Only the pointer is copied, not the object.
        return QVariant(target, &object);
    }
    unconvertible(value, name);
}

// --- Calls ------------------------------------------------------------------------------------

// The arguments of a call by the parameter names `names`, the first `required` of them needed;
// null for one not given.
std::vector<PyObject *> arguments_of(std::string_view function, const std::vector<PyRef> &args,
                                     const PyRef &kwargs, std::vector<std::string_view> names,
                                     std::size_t required)
{
    // Used in every message below, so that errors read like those of Python's own functions.
    const std::string call = std::string(function) + "()";
    if (args.size() > names.size())
        throw_python(PyExc_TypeError, call + " takes at most " + std::to_string(names.size()) +
                                          " arguments (" + std::to_string(args.size()) + " given)");
    // The entries are borrowed from `args` and `kwargs` and hold only as long as these do. With
    // the names class_name and name, a call with just name="ok" gives null and "ok".
    std::vector<PyObject *> bound(names.size(), nullptr);
    for (std::size_t i = 0; i < args.size(); ++i)
        bound[i] = args[i].get();
    if (kwargs) {
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        while (PyDict_Next(kwargs.get(), &position, &key, &value)) {
            const std::string key_text = rt::utf8_of(key);
            std::size_t i = 0;
            while (i < names.size() && names[i] != key_text)
                ++i;
            if (i == names.size())
                throw_python(PyExc_TypeError,
                             call + " got an unexpected keyword argument '" + key_text + "'");
            // The slot is already filled by a positional argument, since a dict cannot hold the
            // same keyword twice.
            if (bound[i])
                throw_python(PyExc_TypeError,
                             call + " got multiple values for argument '" + key_text + "'");
            bound[i] = value;
        }
    }
    // Only absence counts as missing: an explicit None fills its slot and is left to the
    // argument's own check.
    for (std::size_t i = 0; i < required; ++i)
        if (!bound[i])
            throw_python(PyExc_TypeError,
                         call + " missing required argument '" + std::string(names[i]) + "'");
    return bound;
}

// A text argument, or none when it was not given or is None.
std::optional<QString> text_argument(PyObject *value, std::string_view function,
                                     std::string_view parameter)
{
    // Treats a missing argument and None alike, so optional parameters need no separate test at
    // the caller.
    if (!value || value == Py_None)
        return std::nullopt;
    if (!PyUnicode_Check(value))
        throw_python(PyExc_TypeError, std::string(function) + "() argument '" +
                                          std::string(parameter) + "' must be str, not " +
                                          type_name(value));
    return text_of(value);
}

int int_argument(PyObject *value, std::string_view function, std::string_view parameter)
{
    if (!PyLong_Check(value))
        throw_python(PyExc_TypeError, std::string(function) + "() argument '" +
                                          std::string(parameter) + "' must be int, not " +
                                          type_name(value));
    const long number = PyLong_AsLong(value);
    // -1 signals failure but is also a valid number, so the pending error decides.
    if (number == -1 && PyErr_Occurred())
        throw rt::fetch_error();
    return int(number);
}

template<class Objects>
PyRef views_of(const Objects &objects)
{
    // Starts empty and appends, so the same code takes the object and widget lists of Qt.
    // Appending adds a reference, and the temporary view then drops its own.
    PyRef list = rt::check(PyList_New(0));
    for (QObject *object : objects)
        rt::check_status(PyList_Append(list.get(), view_of(object).get()));
    return list;
}

// Calls `method` of `object` with `values` of its parameter types, the interpreter's lock
// released, and gives its result.
PyRef invoke(QObject *object, const QMetaMethod &method, std::vector<QVariant> &values)
{
    // These entries only point into `values`, which must therefore neither be resized nor
    // destroyed before the call returns. Slots beyond the given arguments stay empty, which ends
    // the list for Qt.
    std::array<QGenericArgument, MAX_CALL_ARGUMENTS> arguments;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const QMetaType type = method.parameterMetaType(int(i));
        // A QVariant parameter gets the variant itself, any other the value inside it.
        arguments[i] = type.id() == QMetaType::QVariant
                           ? QGenericArgument("QVariant", &values[i])
                           : QGenericArgument(type.name(), values[i].constData());
    }
    const QMetaType return_type = method.returnMetaType();
    QVariant result;
    QGenericReturnArgument return_argument;
    // A method that returns a QVariant writes into `result` itself. For other types the variant is
    // first filled with a default value of that type, and the method writes into its storage.
    if (return_type.id() == QMetaType::QVariant) {
        return_argument = QGenericReturnArgument("QVariant", &result);
    } else if (return_type.isValid() && return_type.id() != QMetaType::Void) {
        result = QVariant(return_type);
        return_argument = QGenericReturnArgument(return_type.name(), result.data());
    }
    bool invoked = false;
    {
        // The method may take long, run an event loop or wait for a thread that needs the
        // interpreter, so the lock is released. Nothing in this block may touch a Python object.
        const rt::GilRelease release;
        invoked =
            method.invoke(object, Qt::DirectConnection, return_argument, arguments[0], arguments[1],
                          arguments[2], arguments[3], arguments[4], arguments[5], arguments[6],
                          arguments[7], arguments[8], arguments[9]);
    }
    // The object is not used from here on, since the call may have deleted it; the message draws
    // on the meta-method alone.
    if (!invoked)
        throw pmr_0::RuntimeError("cannot call " +
                                  std::string(method.enclosingMetaObject()->className()) + "." +
                                  method.methodSignature().toStdString());
    // After a void method the variant is still invalid, which becomes None.
    return to_python(result);
}

// Calls one of the meta-methods `name` of `object`: the first, from the most derived class on,
// that takes as many arguments as given and to whose parameter types they convert.
PyRef call_method(QObject *object, const std::string &name, const std::vector<PyRef> &args,
                  const PyRef &kwargs)
{
    const std::string call = name + "()";
    if (kwargs)
        throw_python(PyExc_TypeError, call + " takes no keyword arguments");
    const QMetaObject *meta = object->metaObject();
    // Collects the parameter counts that did not match, for the message when no candidate fits by
    // number.
    std::set<int> counts;
    std::optional<std::string> refusal;
    const ClassInfo &info = class_info(meta);
    const auto methods = info.methods.find(name);
    if (methods == info.methods.end())
        throw_python(PyExc_AttributeError, "'" + std::string(meta->className()) +
                                               "' object has no method '" + name + "'");
    // The first candidate that converts wins, even if a later one would fit more closely. An int
    // also converts to double, so of two overloads for double and int the one listed first is
    // called.
    for (const int index : methods->second) {
        const QMetaMethod method = meta->method(index);
        if (std::size_t(method.parameterCount()) != args.size() ||
            args.size() > MAX_CALL_ARGUMENTS) {
            counts.insert(method.parameterCount());
            continue;
        }
        std::vector<QVariant> values;
        try {
            for (std::size_t i = 0; i < args.size(); ++i)
                values.push_back(to_variant(args[i].get(), method.parameterMetaType(int(i))));
        } catch (const Unconvertible &e) {
            // Only the first refusal is kept, the one of the most derived candidate, as the
            // message can explain just one.
            if (!refusal)
                refusal = e.message;
            continue;
        }

        // Outside the try block, so a failure in the call itself is reported and does not lead to
        // another overload.
        return invoke(object, method, values);
    }
    // A refusal means that some candidate had the right number of arguments, so the type is the
    // more useful thing to report.
    if (refusal)
        throw_python(PyExc_TypeError, call + ": " + *refusal);
    // The set is sorted and free of duplicates: counts of 2, 0 and 2 read as "0 or 2".
    std::string takes;
    for (const int count : counts)
        takes += (takes.empty() ? "" : " or ") + std::to_string(count);
    throw_python(PyExc_TypeError, call + " takes " + takes + " arguments (" +
                                      std::to_string(args.size()) + " given)");
}

// --- Helpers ----------------------------------------------------------------------------------

using HelperBody = PyRef (*)(QObject *object, const std::vector<PyRef> &args, const PyRef &kwargs);

// One function that views offer beside the meta-methods, because Qt does not expose it through the
// meta-object system. Bodies are plain function pointers, so a function object made in attribute
// can copy one freely.
struct Helper
{
    std::string_view name;
    bool application_only;
    HelperBody body;
};

PyRef helper_parent(QObject *object, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    // With no names listed, this call serves only to refuse any argument.
    arguments_of("parent", args, kwargs, {}, 0);
    return view_of(object->parent());
}

PyRef helper_children(QObject *object, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    arguments_of("children", args, kwargs, {}, 0);
    return views_of(object->children());
}

PyRef helper_find_child(QObject *object, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    const auto bound = arguments_of("findChild", args, kwargs, {"name", "class_name"}, 1);
    const std::optional<QString> name = text_argument(bound[0], "findChild", "name");
    const std::optional<QString> class_name = text_argument(bound[1], "findChild", "class_name");
    // Searches the whole tree below the object and stops at the first child that also passes the
    // class filter.
    for (QObject *child : object->findChildren<QObject *>(name.value_or(QString())))
        if (!class_name || child->inherits(class_name->toUtf8().constData()))
            return view_of(child);
    return rt::none();
}

PyRef helper_find_children(QObject *object, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    // The class comes first here, whereas findChild takes the name first; positional calls depend
    // on this order.
    const auto bound = arguments_of("findChildren", args, kwargs, {"class_name", "name"}, 0);
    const std::optional<QString> class_name = text_argument(bound[0], "findChildren", "class_name");
    const std::optional<QString> name = text_argument(bound[1], "findChildren", "name");
    QList<QObject *> found;
    // Without a name Qt's search takes no name filter, so unnamed children are found as well.
    for (QObject *child :
         name ? object->findChildren<QObject *>(*name) : object->findChildren<QObject *>())
        if (!class_name || child->inherits(class_name->toUtf8().constData()))
            found.append(child);
    return views_of(found);
}

PyRef helper_inherits(QObject *object, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    const auto bound = arguments_of("inherits", args, kwargs, {"class_name"}, 1);
    const QString class_name = *text_argument(bound[0], "inherits", "class_name");
    return PyRef::borrow(object->inherits(class_name.toUtf8().constData()) ? Py_True : Py_False);
}

PyRef helper_class_name(QObject *object, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    arguments_of("className", args, kwargs, {}, 0);
    return rt::str_from_utf8(object->metaObject()->className());
}

// The object is ignored, as Qt answers for the whole application. The table below limits such
// helpers to views of the application object.
PyRef helper_top_level_widgets(QObject *, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    arguments_of("topLevelWidgets", args, kwargs, {}, 0);
    return views_of(QApplication::topLevelWidgets());
}

PyRef helper_active_window(QObject *, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    arguments_of("activeWindow", args, kwargs, {}, 0);
    return view_of(QApplication::activeWindow());
}

PyRef helper_focus_widget(QObject *, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    arguments_of("focusWidget", args, kwargs, {}, 0);
    return view_of(QApplication::focusWidget());
}

PyRef helper_widget_at(QObject *, const std::vector<PyRef> &args, const PyRef &kwargs)
{
    const auto bound = arguments_of("widgetAt", args, kwargs, {"x", "y"}, 2);
    // The coordinates are global screen positions. Where no widget of the application lies, the
    // result is None.
    return view_of(QApplication::widgetAt(int_argument(bound[0], "widgetAt", "x"),
                                          int_argument(bound[1], "widgetAt", "y")));
}

// A new helper needs a row here and a matching array size; a size too large would leave an entry
// with a null body. view_dir lists its names from this table as well.
constexpr std::array<Helper, 10> HELPERS = {{
    {"parent", false, &helper_parent},
    {"children", false, &helper_children},
    {"findChild", false, &helper_find_child},
    {"findChildren", false, &helper_find_children},
    {"inherits", false, &helper_inherits},
    {"className", false, &helper_class_name},
    {"topLevelWidgets", true, &helper_top_level_widgets},
    {"activeWindow", true, &helper_active_window},
    {"focusWidget", true, &helper_focus_widget},
    {"widgetAt", true, &helper_widget_at},
}};

// For an application-only helper asked of another object the result is null, so attribute goes on
// to look for a method or property of that name.
const Helper *helper_of(QObject *object, std::string_view name)
{
    for (const Helper &helper : HELPERS)
        if (helper.name == name)
            return !helper.application_only || qobject_cast<QApplication *>(object) ? &helper
                                                                                    : nullptr;
    return nullptr;
}

// --- The view type ----------------------------------------------------------------------------

// Made on first use (view_type()) and kept for the process.
rt::KeptForProcess<PyRef> g_view_type;

ViewObject *as_view(PyObject *value)
{
    // Looks at the type without creating it: before the first view is made, no value can be one.
    const PyRef *type = g_view_type.made();
    return type && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(type->get()))
               ? reinterpret_cast<ViewObject *>(value)
               : nullptr;
}

const Target *target_of(PyObject *value)
{
    const ViewObject *view = as_view(value);
    return view ? &view->target : nullptr;
}

std::string attribute_error(const Target &target, std::string_view name)
{
    return "'" + target.class_name() + "' object has no attribute '" + std::string(name) + "'";
}

PyRef attribute(const ViewObject &view, const char *name)
{
    QObject *object = view.target.usable();
    const std::string_view key(name);
    // The function gets its own copy of the target, so it works after the view is gone. Its body
    // asks usable() again, since the object may be deleted between reading the attribute and
    // calling it.
    const Target target = view.target;
    if (const Helper *helper = helper_of(object, key)) {
        const HelperBody body = helper->body;
        return rt::make_function(
            key, [target, body](const std::vector<PyRef> &args, const PyRef &kwargs) {
                return body(target.usable(), args, kwargs);
            });
    }
    const ClassInfo &info = class_info(object->metaObject());
    if (info.methods.find(key) != info.methods.end()) {
        // The name is copied because `key` points into a Python string that may not outlive this
        // call. The overload is chosen only when the arguments are known.
        return rt::make_function(key, [target, method = std::string(key)](
                                          const std::vector<PyRef> &args, const PyRef &kwargs) {
            return call_method(target.usable(), method, args, kwargs);
        });
    }
    const auto property = info.properties.find(key);
    if (property != info.properties.end())
        return to_python(object->metaObject()->property(property->second).read(object));
    // An invalid variant is Qt's way of saying that no dynamic property has this name.
    const QVariant dynamic = object->property(name);
    if (dynamic.isValid())
        return to_python(dynamic);
    throw_python(PyExc_AttributeError, attribute_error(view.target, key));
}

void set_attribute(const ViewObject &view, const char *name, PyObject *value)
{
    QObject *object = view.target.usable();
    const std::string_view key(name);
    const ClassInfo &info = class_info(object->metaObject());
    // Refused because attribute finds helpers and methods first, so a dynamic property of such a
    // name could never be read back.
    if (helper_of(object, key) || info.methods.find(key) != info.methods.end())
        throw_python(PyExc_AttributeError, "'" + view.target.class_name() + "' object attribute '" +
                                               name + "' is a method");
    const auto property_index = info.properties.find(key);
    if (property_index == info.properties.end()) {
        // A dynamic property: set, or removed by deleting it.
        if (!value && !object->property(name).isValid())
            throw_python(PyExc_AttributeError, attribute_error(view.target, key));
        QVariant dynamic;
        try {
            // None converts to an invalid variant too, and Qt removes a dynamic property that is
            // set to one. Assigning None therefore has the effect of deleting it, but raises no
            // error when it did not exist.
            dynamic = value ? natural(value) : QVariant();
        } catch (const Unconvertible &e) {
            throw_python(PyExc_TypeError, e.message);
        }
        // Setting a dynamic property sends the object an event, whose handlers may run any code,
        // so the lock is given up for it.
        const rt::GilRelease release;
        object->setProperty(name, dynamic);
        return;
    }
    const QMetaProperty property = object->metaObject()->property(property_index->second);
    // A null value is Python's request to delete the attribute, which a declared property does not
    // allow.
    if (!value || !property.isWritable())
        throw_python(PyExc_AttributeError, "property '" + std::string(key) + "' of '" +
                                               view.target.class_name() + "' is " +
                                               (value ? "read-only" : "not removable"));
    QVariant converted;
    try {
        // Converted while the lock is still held, as this reads the Python value; the write below
        // deals only with Qt data.
        converted = to_variant(value, property.metaType());
    } catch (const Unconvertible &e) {
        throw_python(PyExc_TypeError, "property '" + std::string(key) + "': " + e.message);
    }
    bool written = false;
    {
        const rt::GilRelease release;
        written = property.write(object, std::move(converted));
    }
    if (!written)
        throw_python(PyExc_TypeError, "property '" + std::string(key) + "' of '" +
                                          view.target.class_name() + "' was not written");
}

// The UTF-8 form of an attribute name; null, with the error set, for one that Qt cannot name
// (no UTF-8 form, or a NUL inside).
const char *attribute_name(PyObject *name)
{
    Py_ssize_t size = 0;
    // The text is cached inside the name object and must not be freed; it stays valid while that
    // object lives.
    const char *key = PyUnicode_AsUTF8AndSize(name, &size);
    // A NUL inside would cut the name short for Qt, which reads it as a C string, and a different
    // property would be meant.
    if (key && std::strlen(key) != std::size_t(size)) {
        PyErr_SetString(PyExc_AttributeError, "attribute names hold no NUL character");
        return nullptr;
    }
    return key;
}

PyObject *view_getattro(PyObject *self, PyObject *name)
{
    const char *key = attribute_name(name);
    if (!key)
        return nullptr;
    // Double-underscore names such as __class__ and __dir__ belong to Python's own protocol and
    // skip Qt. Reading key[1] stays in bounds, because key[0] is tested first and the text ends
    // with a NUL.
    if (key[0] == '_' && key[1] == '_')
        return PyObject_GenericGetAttr(self, name);
    return rt::guard([&] { return attribute(*as_view(self), key); });
}

int view_setattro(PyObject *self, PyObject *name, PyObject *value)
{
    const char *key = attribute_name(name);
    if (!key)
        return -1;
    if (key[0] == '_' && key[1] == '_')
        return PyObject_GenericSetAttr(self, name, value);
    // C++ exceptions must not pass through the interpreter's C frames. This slot reports failure
    // as -1 with an error set, so it translates them by hand.
    try {
        set_attribute(*as_view(self), key, value);
        return 0;
    } catch (...) {
        rt::set_python_error(std::current_exception());
        return -1;
    }
}

PyObject *view_dir(PyObject *self, PyObject *)
{
    return rt::guard([&] {
        QObject *object = as_view(self)->target.usable();
        // The set merges names that occur in several sources and gives them sorted.
        std::set<std::string> names;
        for (const Helper &helper : HELPERS)
            if (helper_of(object, helper.name))
                names.emplace(helper.name);
        const ClassInfo &info = class_info(object->metaObject());
        for (const auto &[name, indices] : info.methods)
            names.insert(name);
        for (const auto &[name, index] : info.properties)
            names.insert(name);
        for (const QByteArray &name : object->dynamicPropertyNames())
            names.insert(name.toStdString());
        PyRef list = rt::check(PyList_New(0));
        for (const std::string &name : names)
            rt::check_status(PyList_Append(list.get(), rt::str_from_utf8(name).get()));
        return list;
    });
}

PyObject *view_repr(PyObject *self)
{
    return rt::guard([&] {
        const ViewObject &view = *as_view(self);
        // Reads the pointer without usable(), so that a view can still be printed when its object
        // is gone or belongs to another thread.
        const QObject *object = view.target.object.data();
        std::string repr = "<" + std::string(object ? "" : "deleted ") + view.target.class_name();
        // The name only where reading it is safe.
        if (object && object->thread() == QThread::currentThread() &&
            !object->objectName().isEmpty()) {
            const PyRef name = text(object->objectName());
            // Python's repr adds quotes and escapes, giving for example <QPushButton 'ok' at
            // 0x7f10>.
            repr += " " + rt::utf8_of(rt::check(PyObject_Repr(name.get())).get());
        }
        repr += " at 0x" + QByteArray::number(quintptr(view.address), 16).toStdString() + ">";
        return rt::str_from_utf8(repr);
    });
}

Py_hash_t view_hash(PyObject *self)
{
    // Built from the stored address, so the hash stays the same after the object is deleted, as a
    // dict key requires. The lowest four bits are dropped since alignment leaves them mostly zero.
    // Python reserves -1 for errors, hence -2.
    const Py_hash_t hash = Py_hash_t(std::uintptr_t(as_view(self)->address) >> 4);
    return hash == -1 ? -2 : hash;
}

PyObject *view_richcompare(PyObject *self, PyObject *other, int op)
{
    const ViewObject *a = as_view(self);
    const ViewObject *b = as_view(other);
    // Leaves ordering and comparison with other types to Python, which for == and != then falls
    // back on identity.
    if (!a || !b || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    // A deleted object is equal to nothing but itself (its address may be reused).
    const bool alive = a->target.object && b->target.object;
    // view_of makes a new view each time, so two live views are compared by the object they show.
    const bool same = alive ? a->address == b->address : self == other;
    return PyBool_FromLong((op == Py_EQ) == same);
}

void view_dealloc(PyObject *self)
{
    // The type is read before the memory is freed. An instance of a type made at run time holds a
    // reference to that type, which is given back last.
    PyTypeObject *type = Py_TYPE(self);
    // The target was built by placement new in view_of, so its destructor has to be called by
    // hand; this also detaches the QPointer.
    reinterpret_cast<ViewObject *>(self)->target.~Target();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef g_view_methods[] = {
    {"__dir__", &view_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_view_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(&view_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(&view_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(&view_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(&view_richcompare)},
    {Py_tp_getattro, reinterpret_cast<void *>(&view_getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(&view_setattro)},
    {Py_tp_methods, g_view_methods},
    {0, nullptr},
};

// Instantiation from Python is disallowed, since a view without a target would be meaningless;
// view_of allocates directly. No garbage collection is needed, because a view holds no Python
// references of its own beyond its type.
PyType_Spec g_view_spec = {
    "pmr_dui.QObjectView",
    sizeof(ViewObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_view_slots,
};

PyTypeObject *view_type()
{
    return reinterpret_cast<PyTypeObject *>(
        g_view_type.get([] { return rt::check(PyType_FromSpec(&g_view_spec)); }).get());
}

} // namespace

PyRef view_of(QObject *object)
{
    if (!object)
        return rt::none();
    // `object` must be alive here, as its class is read from it just below.
    PyTypeObject *type = view_type();
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        throw rt::fetch_error();
    auto *view = reinterpret_cast<ViewObject *>(self);
    // tp_alloc gives zeroed memory, not constructed C++ members. Nothing between it and this line
    // may drop the view, or view_dealloc would destroy a target that was never built.
    new (&view->target) Target{object, object->metaObject()};
    view->address = object;
    return PyRef::steal(self);
}

QObject *object_of(PyObject *view)
{
    // Gives null for a value that is no view and for a deleted object alike, and does not test the
    // thread; that is left to the caller.
    const Target *target = target_of(view);
    return target ? target->object.data() : nullptr;
}

PyRef screenshot_function()
{
    return rt::make_function("screenshot", [](const std::vector<PyRef> &args, const PyRef &kwargs) {
        const auto bound = arguments_of("screenshot", args, kwargs, {"widget", "path"}, 0);
        QWidget *widget = nullptr;
        if (bound[0] && bound[0] != Py_None) {
            // A view of a deleted object or of one in another thread has already thrown here. What
            // is null afterwards is either no view or a view of something that is no widget.
            widget = qobject_cast<QWidget *>(view_argument(bound[0]));
            if (!widget)
                throw_python(PyExc_TypeError,
                             "screenshot() argument 'widget' must be a view of a "
                             "widget, not " +
                                 (target_of(bound[0]) ? target_of(bound[0])->class_name()
                                                      : type_name(bound[0])));
        } else if (QThread::currentThread() != qApp->thread()) {
            throw pmr_0::RuntimeError("screenshot() without a widget belongs to the GUI thread");
        }
        const std::optional<QString> path = text_argument(bound[1], "screenshot", "path");
        QString written;
        {
            const rt::GilRelease release;
            // Both arguments are Qt values by now, so no Python object is read while the lock is
            // released. A null widget stands for the case where none was given.
            written = pmr_dui::screenshot(widget, path);
        }
        return text(written);
    });
}

} // namespace pmr_dui::python_qt_objects
