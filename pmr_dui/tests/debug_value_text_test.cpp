/*
 * Tests that value_text gives the first 200 characters of a Python value's repr, with "..." added
 * when more was cut off. One test drives a class whose __repr__ can return any text or raise,
 * which covers the cut, the decoding and the failures. The other compares containers, strings and
 * byte types with Python's own repr, then checks that nothing past the cut is visited. Both take
 * the GIL first and evaluate their expressions in a fresh namespace, which must hold the helper
 * classes and imports before any expression uses them.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/debug_value_text.h>

#include <pmr_0/python_runtime.h>

#include "testing/python_code.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace rt = pmr_0::python_runtime;
using pmr_testing::error_of;
using pmr_testing::eval;
using pmr_testing::new_namespace;
using pmr_testing::put;
using pmr_testing::run;
using rt::PyRef;

// The limit counts code points, not bytes, and exactly 200 characters stay without dots.
TEST(ValueText, ReprCutAfterTwoHundredCharacters)
{
    struct Case
    {
        const char *repr; // an expression for the text that __repr__ returns
        std::string text; // the value text; empty `error` then
        // Name of the exception that must escape value_text. A ValueError from __repr__ is turned
        // into text instead, so its row leaves this empty.
        const char *error = "";
    };
    const std::string a200(200, 'a');
    std::string e200;
    // Two bytes per character here and four below, so 200 characters take 400 and 800 bytes. A cut
    // by bytes would fail these rows.
    for (int i = 0; i < 200; ++i)
        e200 += "\xc3\xa9"; // é
    std::string smile200;
    for (int i = 0; i < 200; ++i)
        smile200 += "\xf0\x9f\x98\x80"; // U+1F600
    // A lone surrogate has no UTF-8 form and must come out as U+FFFD. The failure text is cut too:
    // "<repr failed: " takes 14 characters, which leaves room for 186 of the 250 in the long class
    // name.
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
    // Declared before the Python references, so that they are destroyed first, while the lock is
    // still held.
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    // raise_ wraps the raise statement so that it can stand in an expression. Shown keeps its code
    // unevaluated until __repr__ runs, so the error arises inside value_text and not while the
    // object is built.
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
        // When value_text throws, the assignment never happens and text stays empty, as the
        // KeyboardInterrupt row expects.
        EXPECT_EQ(error_of([&] { text = pmr_dui::detail::value_text(value); }), c.error);
        EXPECT_EQ(text, c.text);
    }
}

// Many rows sit close to the limit: the repr of n ones in a list has 3n characters, so 66, 67 and
// 68 items give 198, 201 and 204. Others put a quote after 250 letters, because Python picks the
// opening quote from the whole string: a character far past the cut can change the first one
// shown.
TEST(ValueText, BuiltInContainersStrAndBytesGiveTheTextOfTheirRepr)
{
    // Each value's text equals the cut of its full repr(), however long.
    const char *values[] = {
        "[]",
        "()",
        "{}",
        "set()",
        "frozenset()",
        "(1,)",
        "[1, 'a', b'b', None]",
        "{'k': [1, 2], 2: (3,)}",
        "{1, 2}",
        "frozenset({1})",
        "list(range(100000))",
        "tuple(range(100000))",
        "{i: str(i) for i in range(100000)}",
        "set(range(100000))",
        "frozenset(range(100000))",
        "[[list(range(100))] * 3] * 3",
        "'x' * 100000",
        "\"'\" * 300",
        "'\"' * 300",
        "'a' * 250 + \"'\"",
        "'a' * 250 + \"'\" + '\"'",
        "\"'\" * 250 + '\"'",
        "'\\n\\t\\x00\\u1234\\U0001F600\\udc80' * 100",
        "b'\\x00\\xff' * 1000",
        "b\"'\" * 300",
        "b'a' * 250 + b\"'\"",
        "b\"'\" * 250 + b'\"'",
        "[b'x' * 300]",
        "['a' * 300, 1]",
        "(('y' * 201),)",
        "'a' * 201",
        "'a' * 202",
        "[1] * 66",
        "[1] * 67",
        "[1] * 68",
        "(lambda l: (l.append(l), l)[1])([1])",
        "(lambda d: (d.update(me=d), d)[1])({})",
        "(lambda l: [l, l])([])",
        "bytearray()",
        "bytearray(b'x' * 100000)",
        "bytearray(b\"a'\")",
        "bytearray(b\"'\" * 250 + b'\"')",
        "bytearray(b'a' * 250 + b\"'\")",
        "Bytes(b'\\x01' * 300)",
        "deque()",
        "deque(range(200000))",
        "deque([1, 2], maxlen=5)",
        "(lambda d: (d.append(d), d)[1])(deque())",
        "OrderedDict()",
        "OrderedDict((i, i) for i in range(100000))",
        "OrderedDict(a=1)",
        "defaultdict(list)",
        "defaultdict(None, {i: i for i in range(100000)})",
        "Counter()",
        "Counter({i: i % 7 for i in range(100000)})",
        "Counter('abracadabra')",
        "Counter({'a': 1, 'b': 'x'})",
        "UserList(range(100000))",
        "UserDict(a=1)",
        "UserString('u' * 300)",
        "array('i')",
        "array('i', range(100000))",
        "array('d', [0.5] * 1000)",
        "array('u', 'ab' * 300)",
        "memoryview(b'x' * 100000)",
        "List(range(100000))",
        "Tuple(range(100000))",
        "Dict((i, i) for i in range(100000))",
        "Set(range(100000))",
        "Text('t' * 300)",
        "Tuple()",
        "Set()",
    };
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    run("from collections import deque, OrderedDict, defaultdict, Counter, UserList, UserDict, "
        "UserString\n"
        "from array import array\n"
        "class Bytes(bytearray): pass\n"
        "class List(list): pass\n"
        "class Tuple(tuple): pass\n"
        "class Dict(dict): pass\n"
        "class Set(set): pass\n"
        "class Text(str): pass\n",
        globals);
    for (const char *expression : values) {
        SCOPED_TRACE(expression);
        const PyRef value = eval(expression, globals);
        std::string expected = rt::utf8_lossy_of(rt::check(PyObject_Repr(value.get())).get());
        // Shares the same object with Python, where slicing and len count code points rather than
        // UTF-8 bytes.
        put(globals, "value", value);
        const std::string characters = rt::utf8_of(eval("repr(value)[:200]", globals).get());
        if (rt::utf8_lossy_of(eval("str(len(repr(value)) > 200)", globals).get()) == "True")
            expected = characters + "...";
        EXPECT_EQ(pmr_dui::detail::value_text(value), expected);
    }

    // Only as far as the text goes: an item whose repr fails, past the cut, is never written.
    run("class Late:\n"
        "    def __repr__(self):\n"
        "        raise ValueError\n"
        "late = [Late()]\n",
        globals);
    // The failing item comes last in each container. In the Counter it has the lowest count, 1
    // against 2, because its repr lists the entries by falling count.
    const char *bounded[] = {
        "deque(list(range(1000)) + late)",
        "OrderedDict((i, i) for i in list(range(1000)) + late)",
        "defaultdict(list, {i: i for i in list(range(1000)) + late})",
        "Counter({i: 2 for i in range(1000)} | {late[0]: 1})",
        "UserList(list(range(1000)) + late)",
        "List(list(range(1000)) + late)",
        "Tuple(list(range(1000)) + late)",
        "Dict({i: i for i in list(range(1000)) + late})",
    };
    for (const char *expression : bounded) {
        SCOPED_TRACE(expression);
        const std::string text = pmr_dui::detail::value_text(eval(expression, globals));
        // A failure would give "<repr failed: ValueError>", which doesn't end in dots.
        EXPECT_TRUE(text.ends_with("...")) << text;
    }

    // An item whose repr fails fails the text as repr() does.
    run("class Bad:\n"
        "    def __repr__(self):\n"
        "        raise ValueError\n",
        globals);
    // The failing item lies well before the cut, and the "[1, " ahead of it is dropped from the
    // result.
    EXPECT_EQ(pmr_dui::detail::value_text(eval("[1, Bad()]", globals)),
              "<repr failed: ValueError>");
    // Built in a loop, one wrap at a time, since a full repr() of such nesting hits the recursion
    // limit.
    run("deep = []\n"
        "for _ in range(100000):\n"
        "    deep = [deep]\n",
        globals);
    // Only as deep as the text goes: a nesting too deep for repr() still shows its beginning.
    EXPECT_EQ(pmr_dui::detail::value_text(eval("deep", globals)), std::string(200, '[') + "...");
}

} // namespace
